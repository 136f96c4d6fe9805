// The channels file, sending to each channel, the notify fan-out and the secret test, against a recording
// HTTP server on the loopback interface.
#include "core/json_store.hpp"
#include "core/log.hpp"
#include "remote/outgoing_url.hpp"
#include "remote/remote_channels.hpp"
#include "remote/telegram_settings.hpp"
#include "support/http_server.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using dz::Json;
using dz::OpResult;
using dz::testing::HttpServer;
using dz::testing::ScriptedAnswer;
using dz::testing::TempRuntime;
namespace remote = dz::remote;

namespace {

// String results are returned as they are and anything else as its JSON dump, so a refusal message
// and a status line like "discord http 204" can both be compared as plain text.
std::string text_of(const OpResult& r) {
    return r.result.is_string() ? r.result.get<std::string>() : r.result.dump();
}

// If stat fails, st_mode stays zero from the value-initialised struct, so the check sees mode 0
// instead of crashing. Masking keeps only the permission bits, e.g. a regular file 0100600 gives
// 0600.
mode_t file_mode(const std::filesystem::path& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Every channel enabled and pointed at the recording server.
Json all_channels(const HttpServer& peer) {
    // The order discord, slack, line, webhook is the file order that the notify fan-out test
    // expects. Line is given an api_base rather than a full address, so its request lands on
    // /v2/bot/message/push of the same peer.
    return Json{{"channels",
                 {{"discord", {{"enabled", true}, {"webhook_url", peer.url("/discord/hook-secret")}}},
                  {"slack", {{"enabled", true}, {"webhook_url", peer.url("/slack/T0/B0/xyz")}}},
                  {"line",
                   {{"enabled", true},
                    {"channel_access_token", "line-token-1234"},
                    {"to", "U123"},
                    {"api_base", peer.url()}}},
                  {"webhook", {{"enabled", true}, {"outgoing_url", peer.url("/generic")}}}}}};
}

// The result text is "<channel> http <status>", and ok follows the status, so the webhook's 500 is
// reported with ok false. Only line sends a bearer Authorization header, and every channel posts
// JSON.
TEST(RemoteChannels, EachChannelSendsItsBodyShape) {
    TempRuntime rt;
    HttpServer peer;
    peer.on("POST", "/discord/*", ScriptedAnswer{204, ""});
    peer.on("POST", "/slack/*", ScriptedAnswer{200, "ok"});
    peer.on("POST", "/v2/bot/message/push", ScriptedAnswer{200, "{}"});
    peer.on("POST", "/generic", ScriptedAnswer{500, "boom"});
    remote::save_remote_channels_config(all_channels(peer));
    // Longer than line's limit: the expected line body carries only the first 5000 characters.
    const std::string long_text(6000, 'x');

    // The " Slack " case shows that channel names are trimmed and matched without regard to case.
    // The webhook case checks that quotes and markup go through the JSON body unchanged.
    struct Case {
        const char* channel;
        std::string text;
        bool ok;
        const char* result;
        const char* path;
        Json body;
    } cases[] = {
        {"discord", "hello", true, "discord http 204", "/discord/hook-secret", Json{{"content", "hello"}}},
        {" Slack ", "hi", true, "slack http 200", "/slack/T0/B0/xyz", Json{{"text", "hi"}}},
        {"line", long_text, true, "line http 200", "/v2/bot/message/push",
         Json{{"to", "U123"}, {"messages", {{{"type", "text"}, {"text", std::string(5000, 'x')}}}}}},
        {"webhook", "\"quoted\" & <b>", false, "webhook http 500", "/generic",
         Json{{"text", "\"quoted\" & <b>"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        // Cleared before each send so that the request list holds only this case's request.
        peer.clear_requests();
        OpResult r = remote::send_remote_channel_message(c.channel, c.text);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(text_of(r), c.result);
        auto reqs = peer.requests();
        // ASSERT ends this case before reqs[0] is read when no request arrived.
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].path, c.path);
        EXPECT_EQ(reqs[0].json(), c.body);
        EXPECT_NE(reqs[0].header("content-type").find("application/json"), std::string::npos);
        // Compares the raw case name, so " Slack " counts as a non-line channel and expects no
        // Authorization header.
        const std::string expected_auth = std::string(c.channel) == "line" ? "Bearer line-token-1234" : "";
        EXPECT_EQ(reqs[0].header("authorization"), expected_auth);
    }
}

// The catch-all route answers any request, so a request sent past a refusal would show up in the
// final count of zero. That count proves each check runs before any network call.
TEST(RemoteChannels, RefusalsSendNothing) {
    TempRuntime rt;
    HttpServer peer;
    peer.on("*", "*", ScriptedAnswer{200, "{}"});
    Json doc = all_channels(peer);
    doc["channels"]["slack"]["enabled"] = false;
    doc["channels"]["discord"]["webhook_url"] = "";
    doc["channels"]["line"]["to"] = "";
    doc["channels"]["webhook"]["outgoing_url"] = "http://192.0.2.10/hook"; // clear text to another host
    remote::save_remote_channels_config(doc);
    // Enables Telegram remote control with no token or chat id set, so the telegram case fails on
    // missing credentials rather than on being disabled.
    remote::set_remote_control_config(Json{{"enabled", true}});

    // An unknown name such as "icq" is reported as disabled. The whitespace-only message to
    // discord is refused as empty even though its webhook_url is also missing, which shows the
    // empty-message check comes first.
    struct Case {
        const char* channel;
        const char* text;
        const char* result;
    } cases[] = {
        {"slack", "hi", "slack channel disabled"},
        {"icq", "hi", "icq channel disabled"},
        {"discord", "   ", "message is empty"},
        {"discord", "hi", "discord webhook_url missing"},
        {"line", "hi", "line channel_access_token or to missing"},
        {"telegram", "hi", "telegram bot token or chat id missing"},
        {"webhook", "hi", "webhook address must be https (or http on this machine)"},
    };
    for (const auto& c : cases) {
        OpResult r = remote::send_remote_channel_message(c.channel, c.text);
        EXPECT_FALSE(r.ok) << c.channel;
        EXPECT_EQ(text_of(r), c.result) << c.channel;
    }
    EXPECT_EQ(peer.request_count(), 0u);
}

TEST(RemoteChannels, NotifyFansOutInOrder) {
    TempRuntime rt;
    HttpServer peer;
    // Slack requests get 403 and every other POST gets 200, as the expected results below show.
    peer.on("POST", "*", ScriptedAnswer{200, "{}"});
    peer.on("POST", "/slack/*", ScriptedAnswer{403, "no"});
    remote::save_remote_channels_config(all_channels(peer));

    // Named as one string with blanks: both, in the order given; one failure does not spoil the other.
    OpResult r = remote::execute_notify_runtime(Json{{"channels", "slack, discord"}, {"message", "m1"}});
    // The call still succeeds with slack failing, and each channel's own outcome is kept in
    // results.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.result, (Json{{"message", "m1"},
                              {"results",
                               {{{"channel", "slack"}, {"ok", false}, {"result", "slack http 403"}},
                                {{"channel", "discord"}, {"ok", true}, {"result", "discord http 200"}}}}}));
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/slack/T0/B0/xyz");
    EXPECT_EQ(reqs[1].path, "/discord/hook-secret");

    // No channels named: every enabled channel, in file order; `text` and `channel` are read too.
    peer.clear_requests();
    // "text" is accepted in place of "message".
    r = remote::execute_notify_runtime(Json{{"text", "m2"}});
    std::vector<std::string> names;
    for (const auto& item : r.result["results"])
        names.push_back(item["channel"]);
    // The results list every enabled channel in file order, and each one made exactly one request.
    EXPECT_EQ(names, (std::vector<std::string>{"discord", "slack", "line", "webhook"}));
    EXPECT_EQ(peer.request_count(), 4u);
    // "channel" with an array is accepted like "channels", and the upper-case name is reported in
    // lower case.
    r = remote::execute_notify_runtime(Json{{"channel", Json::array({"WEBHOOK"})}, {"text", "m3"}});
    ASSERT_EQ(r.result["results"].size(), 1u);
    EXPECT_EQ(r.result["results"][0]["channel"], "webhook");

    // Nothing enabled: a failure with no results.
    remote::set_remote_channels_config(Json{{"discord", {{"enabled", false}}},
                                            {"slack", {{"enabled", false}}},
                                            {"line", {{"enabled", false}}},
                                            {"webhook", {{"enabled", false}}}});
    // With no channel enabled, the message is still echoed but results are empty and ok is false.
    r = remote::execute_notify_runtime(Json{{"message", "m4"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result, (Json{{"message", "m4"}, {"results", Json::array()}}));
}

// The legacy file uses "yes" for enabled, padded strings and a "secret" key, and it names the
// unknown channel "icq". Loading turns these into a bool, trimmed values and incoming_secret,
// drops icq, adds the missing channels and puts telegram first.
TEST(RemoteChannels, FileShapeAliasesAndOwnerOnlyMode) {
    TempRuntime rt;
    rt.write(rt.data / "remote_channels.json",
             R"({"discord": {"enabled": "yes", "webhook_url": "  https://d.example/x  ", "secret": " s1 "},
                 "icq": {"enabled": true},
                 "telegram": {"token": "ignored-here", "enabled": true}})");
    rt.write(rt.data / "telegram_remote.json",
             R"({"token": "123:abc", "chat_id": 42, "last_update_id": "17"})");
    Json doc = remote::ensure_remote_channels_file();
    const Json& ch = doc["channels"];
    std::vector<std::string> names;
    for (const auto& [name, entry] : ch.items())
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"telegram", "discord", "slack", "line", "webhook"}));
    // Discord gets execute_actions false by default, while telegram below shows true.
    EXPECT_EQ(ch["discord"], (Json{{"enabled", true},
                                   {"webhook_url", "https://d.example/x"},
                                   {"incoming_secret", "s1"},
                                   {"execute_actions", false}}));
    // The Telegram file is the master copy.
    EXPECT_EQ(ch["telegram"], (Json{{"enabled", false},
                                    {"bot_token", "123:abc"},
                                    {"allowed_chat_id", "42"},
                                    {"execute_actions", true}}));
    // The normalised document is written back, and the Telegram offset "17" is rewritten as the
    // number 17.
    EXPECT_EQ(dz::load_json(rt.data / "remote_channels.json"), doc);
    Json tg = dz::load_json(rt.data / "telegram_remote.json");
    EXPECT_EQ(tg["last_update_id"], 17);
    // Both files are left readable and writable only by their owner.
    EXPECT_EQ(file_mode(rt.data / "remote_channels.json"), 0600u);
    EXPECT_EQ(file_mode(rt.data / "telegram_remote.json"), 0600u);
}

TEST(RemoteChannels, OffsetStaysUnlessTheTokenChanges) {
    TempRuntime rt;
    remote::save_telegram_remote_config(
        Json{{"bot_token", "111:aaa"}, {"last_update_id", 40}, {"enabled", true}});
    struct Step {
        Json change;
        long long offset;
        const char* message;
    } steps[] = {
        {Json{{"execute_actions", false}}, 40, "Telegram remote enabled, chat_id=unbound"},
        {Json{{"allowed_chat_id", "77"}}, 40, "Telegram remote enabled, chat_id=77"},
        {Json{{"bot_token", "222:bbb"}}, 0, "Telegram remote enabled, chat_id=77"},
        {Json{{"enabled", false}}, 0, "Telegram remote disabled, chat_id=77"},
    };
    // Changing execute_actions or the chat id keeps offset 40. A new bot token resets it to 0, and
    // disabling keeps that 0. Until a chat id is set, the status message reports chat_id=unbound.
    for (const auto& s : steps) {
        OpResult r = remote::set_remote_control_config(s.change);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(text_of(r), s.message);
        Json tg = dz::load_json(rt.data / "telegram_remote.json");
        EXPECT_EQ(tg["last_update_id"], s.offset) << s.change.dump();
        // After every change both files hold the same bot token.
        EXPECT_EQ(dz::load_json(rt.data / "remote_channels.json")["channels"]["telegram"]["bot_token"],
                  tg["bot_token"]);
    }
    // A channels save with the same token keeps the offset too.
    remote::store_telegram_update_offset("222:bbb", 9);
    remote::set_remote_channels_config(Json{{"channels", {{"slack", {{"enabled", true}}}}}});
    EXPECT_EQ(dz::load_json(rt.data / "telegram_remote.json")["last_update_id"], 9);
    // An offset from a round that still used the old token is dropped.
    remote::store_telegram_update_offset("111:aaa", 50);
    EXPECT_EQ(dz::load_json(rt.data / "telegram_remote.json")["last_update_id"], 9);
}

// A configured secret is compared after trimming both sides, so " s3cret\n" matches and prefixes,
// longer strings or an empty value fail even with the flag set. With no secret configured, an
// empty value passes with the flag true and fails with it false, and a supplied value with the
// flag false fails.
TEST(RemoteChannels, SecretTest) {
    const Json with_secret = {{"incoming_secret", " s3cret "}};
    const Json without = {{"incoming_secret", ""}};
    // entry is a reference, which is valid because both Json objects outlive the cases array.
    struct Case {
        const Json& entry;
        const char* provided;
        bool access;
        bool ok;
    } cases[] = {
        {with_secret, "s3cret", false, true}, {with_secret, " s3cret\n", false, true},
        {with_secret, "s3cre", true, false},  {with_secret, "s3cret2", true, false},
        {with_secret, "", true, false},       {without, "", true, true},
        {without, "anything", false, false},  {without, "", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(remote::remote_channel_secret_ok(c.entry, c.provided, c.access), c.ok)
            << c.entry.dump() << " " << c.provided << " " << c.access;
}

TEST(RemoteChannels, OutgoingAddresses) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://discord.com/api/webhooks/1/x", true},
        {"HTTPS://hooks.slack.com/services/T/B/C", true},
        {"http://127.0.0.1:8080/hook", true},
        {"http://localhost/hook", true},
        {"http://[::1]:9/x", true},
        {"http://hooks.example.com/x", false},
        {"http://127.0.0.1.evil.example/x", false},
        {"http://user@127.0.0.1@evil.example/x", false},
        {"ftp://127.0.0.1/x", false},
        {"https://", false},
        {"javascript:alert(1)", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(remote::outgoing_url_allowed(c.url), c.allowed) << c.url;
}

} // namespace
