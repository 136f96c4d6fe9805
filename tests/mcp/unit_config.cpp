// The MCP server file: its normal shape, its owner-only mode, the masked views and the "__KEEP__" round
// trip of stored secrets, and the operations' own failures (no server is started).
#include "mcp_test_env.hpp"

#include "core/json_store.hpp"
#include "support/temp_runtime.hpp"

#include <sys/stat.h>

namespace dz::mcp::test {
namespace {

using dz::testing::read_file;
using dz::testing::write_file;

// Masks the mode with 0777 so only the owner, group and other permission bits remain, which lets
// the tests compare the result directly with 0600.
unsigned file_mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Each case normalises one raw record and compares only the fields it lists. The timeout cases
// trace its range: 500 becomes 120, 1 becomes 5, "abc" falls back to 25 and the text "40" is read
// as 40. Transport is trimmed and lower-cased before it is mapped, so " HTTPS " stays https,
// "STDIO" is stored as command and "websocket" becomes http.
TEST(McpConfig, RecordsTakeTheirNormalShape) {
    struct Case {
        const char* label;
        Json raw;
        Json expected; // fields checked (null: the record is dropped)
    };
    const std::vector<Case> cases = {
        {"stdio is stored as command", {{"name", "a"}, {"transport", "STDIO"}}, {{"transport", "command"}}},
        {"unknown transport becomes http",
         {{"name", "a"}, {"transport", "websocket"}},
         {{"transport", "http"}}},
        {"https kept", {{"name", "a"}, {"transport", " HTTPS "}}, {{"transport", "https"}}},
        {"no name disappears", {{"name", "  "}, {"endpoint", "http://127.0.0.1:1"}}, nullptr},
        {"timeout clamped high", {{"name", "a"}, {"timeout", 500}}, {{"timeout", 120}}},
        {"timeout clamped low", {{"name", "a"}, {"timeout", 1}}, {{"timeout", 5}}},
        {"unparsable timeout", {{"name", "a"}, {"timeout", "abc"}}, {{"timeout", 25}}},
        {"numeric text timeout", {{"name", "a"}, {"timeout", "40"}}, {{"timeout", 40}}},
        {"single text argument", {{"name", "a"}, {"args", "--stdio"}}, {{"args", {"--stdio"}}}},
        {"blank arguments dropped", {{"name", "a"}, {"args", {"x", " ", "", 3}}}, {{"args", {"x", "3"}}}},
        {"header names non-empty, values text",
         {{"name", "a"}, {"headers", {{"", "x"}, {"X-N", 5}}}},
         {{"headers", {{"X-N", "5"}}}}},
        {"enabled by truthiness", {{"name", "a"}, {"enabled", 0}}, {{"enabled", false}}},
        {"enabled by default",
         {{"name", " a "}},
         {{"enabled", true}, {"name", "a"}, {"protocol", "jsonrpc"}}},
    };
    // Only the listed keys are compared, so the other fields the normaliser fills in are left
    // unchecked by the table.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Json s = normalize_mcp_server(c.raw);
        if (c.expected.is_null()) {
            EXPECT_TRUE(s.is_null()) << s;
            continue;
        }
        // Keys absent from `s` read as null here, so a missing field fails against a non-null
        // expectation.
        for (auto it = c.expected.begin(); it != c.expected.end(); ++it)
            EXPECT_EQ(s[it.key()], it.value()) << s;
    }
    // Field order of every record.
    Json s = normalize_mcp_server({{"timeout", 9}, {"name", "a"}});
    // The input gives timeout before name, yet the output starts with name and ends with timeout.
    // The emitted key order is therefore fixed by the normaliser and does not follow the input.
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "enabled", "transport", "protocol", "endpoint",
                                              "command", "args", "headers", "env", "timeout"}));
}

// A hand-written file starts with a UTF-8 byte-order mark, has mode 0644 and holds a record with
// no name. Loading it must read past the mark, drop the nameless record and map stdio to command.
// It must also narrow the mode to 0600 and write the normalised document back.
TEST(McpConfig, FileIsNormalisedAndOwnerOnly) {
    dz::testing::TempRuntime rt;
    const fs::path path = mcp_servers_file();
    // A hand-written file with a byte-order mark, a wider mode and a record to drop.
    write_file(path,
               "\xEF\xBB\xBF{\"servers\": [{\"name\": \"web\", \"transport\": \"stdio\", \"command\": \"x\"},"
               " {\"endpoint\": \"http://127.0.0.1:9\"}]}");
    ::chmod(path.c_str(), 0644);
    Json config = ensure_mcp_config_file(path);
    ASSERT_EQ(config["servers"].size(), 1u) << config;
    EXPECT_EQ(config["servers"][0]["transport"], "command");
    EXPECT_EQ(file_mode(path), 0600u);
    // The file on disk equals the returned config, so ensure rewrites the file and does not only
    // return the cleaned form.
    EXPECT_EQ(Json::parse(read_file(path)), config);

    // A fresh file written by a save is owner-only from the start.
    fs::remove(path);
    // The file was removed just before, so this save creates it, and the mode checked next is the
    // one it was created with.
    save_mcp_config_file(
        path, {{"servers", {{{"name", "a"}, {"headers", {{"Authorization", "Bearer s3cret-token"}}}}}}});
    EXPECT_EQ(file_mode(path), 0600u);
}

// Three views must hide stored secrets: the list_servers result, the settings payload, and the
// save_config result from feeding the listed view back. Each stored header or env value becomes
// "__KEEP__", and an empty header value stays empty. headers_masked keeps the first four and last
// two characters: the 28-character token gives "Bear", 22 stars and "ef".
TEST(McpConfig, ViewsNeverShowStoredSecrets) {
    dz::testing::TempRuntime rt;
    dz::set_console_echo(false);
    const std::string token = "Bearer tok-1234567890-abcdef";
    const std::string env_secret = "env-secret-value-42";
    save_mcp_config_file(mcp_servers_file(), {{"servers",
                                               {{{"name", "api"},
                                                 {"endpoint", "http://127.0.0.1:9/mcp"},
                                                 {"headers", {{"Authorization", token}, {"X-Empty", ""}}},
                                                 {"env", {{"API_TOKEN", env_secret}}}}}}});

    Json listed = execute_mcp_action(mcp_servers_file(), {{"operation", "list_servers"}}).result;
    Json settings = build_mcp_payload(mcp_servers_file());
    // The listed view carries "__KEEP__" in place of each secret, so this save checks that the
    // placeholder resolves back to the stored values.
    Json saved =
        execute_mcp_action(mcp_servers_file(), {{"operation", "save_config"}, {"config", listed}}).result;
    for (const Json& view : {listed, settings, saved}) {
        std::string text = view.dump();
        EXPECT_EQ(text.find("tok-1234567890"), std::string::npos) << text;
        EXPECT_EQ(text.find(env_secret), std::string::npos) << text;
        const Json& s = view["servers"][0];
        EXPECT_EQ(s["headers"]["Authorization"], "__KEEP__");
        EXPECT_EQ(s["headers"]["X-Empty"], "");
        EXPECT_EQ(s["headers_masked"]["Authorization"], "Bear" + std::string(22, '*') + "ef");
        EXPECT_EQ(s["env"]["API_TOKEN"], "__KEEP__");
    }
    // Only the settings payload is required to carry usage instructions.
    EXPECT_TRUE(settings.contains("instructions"));
    // Saving the masked view back kept the stored values.
    Json stored = Json::parse(read_file(mcp_servers_file()));
    EXPECT_EQ(stored["servers"][0]["headers"]["Authorization"], token);
    EXPECT_EQ(stored["servers"][0]["env"]["API_TOKEN"], env_secret);
    // Log lines never carry a stored value.
    dz::runtime_log("[TEST] header was " + token);
    EXPECT_EQ(dz::get_web_logs(1).dump().find("tok-1234567890"), std::string::npos);
}

// "__KEEP__" resolves to the stored value only when the incoming record matches a stored server.
// The name matches case-insensitively ("API" finds "api"), and the endpoint must also match for
// web servers, or the command for command servers. On any mismatch the key is dropped rather than
// saved as the placeholder. A real value always replaces the stored one.
TEST(McpConfig, KeptSecretsStayWithTheirServer) {
    dz::testing::TempRuntime rt;
    const fs::path path = mcp_servers_file();
    save_mcp_config_file(path, {{"servers",
                                 {{{"name", "api"},
                                   {"endpoint", "http://127.0.0.1:9/mcp"},
                                   {"headers", {{"Authorization", "Bearer keep-me-please"}}}},
                                  {{"name", "tool"},
                                   {"transport", "command"},
                                   {"command", "mcp-tool"},
                                   {"env", {{"TOKEN", "tool-token-123456"}}}}}}});
    struct Case {
        const char* label;
        Json server;
        const char* field;
        const char* key;
        Json expected; // null: the entry was dropped
    };
    const std::vector<Case> cases = {
        {"same server, same endpoint",
         {{"name", "API"},
          {"endpoint", "http://127.0.0.1:9/mcp"},
          {"headers", {{"Authorization", "__KEEP__"}}}},
         "headers",
         "Authorization",
         "Bearer keep-me-please"},
        {"endpoint moved elsewhere",
         {{"name", "api"},
          {"endpoint", "http://127.0.0.1:7/evil"},
          {"headers", {{"Authorization", "__KEEP__"}}}},
         "headers",
         "Authorization",
         nullptr},
        {"another server's name",
         {{"name", "other"},
          {"endpoint", "http://127.0.0.1:9/mcp"},
          {"headers", {{"Authorization", "__KEEP__"}}}},
         "headers",
         "Authorization",
         nullptr},
        {"command server keeps its env",
         {{"name", "tool"},
          {"transport", "stdio"},
          {"command", "mcp-tool"},
          {"env", {{"TOKEN", "__KEEP__"}}}},
         "env",
         "TOKEN",
         "tool-token-123456"},
        {"command replaced",
         {{"name", "tool"}, {"transport", "command"}, {"command", "nc"}, {"env", {{"TOKEN", "__KEEP__"}}}},
         "env",
         "TOKEN",
         nullptr},
        {"a new value replaces",
         {{"name", "api"},
          {"endpoint", "http://127.0.0.1:9/mcp"},
          {"headers", {{"Authorization", "Bearer new"}}}},
         "headers",
         "Authorization",
         "Bearer new"},
    };
    // The two-server file is read once and written back before every case, so one case's save
    // cannot change what the next one matches against.
    const Json original = Json::parse(read_file(path));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        save_json(path, original, SaveOptions{.secret = true});
        Json saved = save_mcp_config_file(path, {{"servers", {c.server}}});
        // The saved file holds only the single server of the case, so index 0 is that server's
        // headers or env map.
        const Json& map = saved["servers"][0][c.field];
        if (c.expected.is_null()) {
            EXPECT_FALSE(map.contains(c.key)) << saved;
        } else {
            EXPECT_EQ(map[c.key], c.expected) << saved;
        }
    }
}

// Argument errors come back as a top-level error. These are an unknown server, a disabled one, a
// missing tool name or method, and an unknown operation. Errors met while reaching the server are
// nested under the operation's result key next to server and transport. The noweb cases show that
// argument checks run before the empty endpoint is noticed. The payload may say "action" for
// "operation" and "name" for "server", and " OFF " finds "off".
TEST(McpConfig, OperationsFailWithTheirOwnMessages) {
    dz::testing::TempRuntime rt;
    const fs::path path = mcp_servers_file();
    save_mcp_config_file(path, {{"servers",
                                 {{{"name", "off"}, {"enabled", false}, {"endpoint", "http://127.0.0.1:9"}},
                                  {{"name", "noweb"}, {"endpoint", ""}},
                                  {{"name", "nocmd"}, {"transport", "command"}}}}});
    struct Case {
        Json payload;
        Json expected;
    };
    const std::vector<Case> cases = {
        {{{"operation", "list_tools"}, {"server", "missing"}}, {{"error", "mcp server not found"}}},
        {{{"action", "ping"}, {"name", " OFF "}}, {{"error", "mcp server is disabled"}, {"server", "off"}}},
        {{{"operation", "call_tool"}, {"server", "noweb"}}, {{"error", "tool name is required"}}},
        {{{"operation", "raw_request"}, {"server", "noweb"}}, {{"error", "method is required"}}},
        {{{"operation", "teleport"}, {"server", "noweb"}},
         {{"error", "unsupported mcp operation: teleport"}}},
        {{{"operation", "ping"}, {"server", "noweb"}},
         {{"server", "noweb"}, {"transport", "http"}, {"response", {{"error", "mcp endpoint is empty"}}}}},
        {{{"operation", "list_tools"}, {"server", "nocmd"}},
         {{"server", "nocmd"}, {"tools", {{"error", "mcp command is empty"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        OpResult r = execute_mcp_action(path, c.payload);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.result, c.expected);
    }
    // No operation lists the servers.
    OpResult r = execute_mcp_action(path, Json::object());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.result["servers"].size(), 3u);
}

} // namespace
} // namespace dz::mcp::test
