// `--cli-prompt` through the built binary, with the provider file pointing at the mock chat provider.
#include "core/http.hpp"
#include "support/agent_process.hpp"
#include "support/binary_runner.hpp"
#include "support/mock_chat_provider.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>

using dz::Json;
using dz::testing::MockChatProvider;
using dz::testing::MockRule;
using dz::testing::run_dozude;
using dz::testing::TempRuntime;

namespace {

// Each test gets a fresh runtime whose apikey.json makes groq the active provider with one key
// entry built by the mock. Model calls from the binary are then recorded in mock.chat_requests().
class CliPromptE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        rt.write(rt.base / "apikey.json",
                 Json{{"active_provider", "groq"},
                      {"providers", {{"groq", mock.apikey_entry("groq", {"gsk-e2e-0001"})}}}}
                     .dump(2));
    }
    // Runs the binary with --cli-prompt plus the extra arguments, then checks the exit code and
    // that stdout parsed into a document in cli_prompt mode. When nothing parsed it returns an
    // empty object, so later lookups still run.
    Json prompt(const std::vector<std::string>& extra, int expected_exit) {
        std::vector<std::string> args = {"--cli-prompt"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto run = run_dozude(rt, args);
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_code, expected_exit) << run.err.substr(0, 2000);
        EXPECT_TRUE(run.doc.has_value()) << run.out.substr(0, 400);
        Json doc = run.doc.value_or(Json::object());
        EXPECT_EQ(doc["mode"], "cli_prompt");
        return doc;
    }
    // Builds a reply with prose before a json code fence that holds a command action. The test
    // passes only if the pipeline finds the action inside the fence and runs printf, which writes
    // made with no trailing newline.
    std::string fenced_write(const std::string& path) {
        return "Sure.\n```json\n" +
               Json{{"type", "command"}, {"command", "printf made > '" + path + "'"}}.dump() + "\n```";
    }

    TempRuntime rt;
    MockChatProvider mock;
};

TEST_F(CliPromptE2E, ModelAnswerWithAFencedActionWritesTheFile) {
    const std::string target = (rt.work / "made.txt").string();
    mock.set_default_text(fenced_write(target));
    Json doc = prompt({"please create " + target + " now"}, 0);
    EXPECT_EQ(doc["ok"], true) << doc.dump(2);
    EXPECT_EQ(doc["executed"], true);
    EXPECT_EQ(dz::testing::read_file(target), "made");
    // Exactly one chat request was made, and it carried the key from apikey.json.
    EXPECT_EQ(mock.chat_requests().size(), 1u);
    EXPECT_EQ(MockChatProvider::request_key(mock.chat_requests()[0]), "gsk-e2e-0001");
}

TEST_F(CliPromptE2E, NoExecuteWritesNothing) {
    const std::string target = (rt.work / "made.txt").string();
    mock.set_default_text(fenced_write(target));
    // With --cli-no-execute the action is still parsed and returned in response, but the command
    // is not run.
    Json doc = prompt({"please create " + target + " now", "--cli-no-execute"}, 0);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(doc["executed"], false);
    EXPECT_EQ(doc["response"]["type"], "command");
}

TEST_F(CliPromptE2E, GreetingNeedsNoModel) {
    // The greeting is answered without the model, so the mock records no chat request.
    Json doc = prompt({"hi"}, 0);
    EXPECT_EQ(doc["text"], "你好，我在。");
    EXPECT_TRUE(mock.chat_requests().empty());
}

TEST_F(CliPromptE2E, OutOfCreditsAnswersTheFriendlyMessageAndKeyDiagnostics) {
    // A 402 whose error mentions credits is classified as a quota failure. The run exits 1, and
    // its text holds the out-of-credits message and a key summary.
    mock.script(MockRule{.status = 402, .body = R"({"error":"This request requires more credits"})"});
    Json doc = prompt({"write a short poem about the sea for my sister"}, 1);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_GE(doc["failed_count"].get<int>(), 1);
    const std::string text = doc["text"].get<std::string>();
    EXPECT_NE(text.find("out of credits"), std::string::npos) << text;
    EXPECT_NE(text.find("Provider keys: "), std::string::npos) << text;
    EXPECT_EQ(doc["ai_error_summary"]["last_error"]["category"], "quota");
    EXPECT_TRUE(doc["provider_key_diagnostics"].is_array());
}

TEST_F(CliPromptE2E, ProviderOptionSelectsAChatProvider) {
    // A second provider gives the option something to choose. It is asked for as OpenAI and has to
    // select the lowercase openai entry.
    rt.write(rt.base / "apikey.json", Json{{"active_provider", "groq"},
                                           {"providers",
                                            {{"groq", mock.apikey_entry("groq", {"gsk-e2e-0001"})},
                                             {"openai", mock.apikey_entry("openai", {"sk-e2e-0002"})}}}}
                                          .dump(2));
    mock.set_default_text(R"({"type": "message", "message": "from the selected provider"})");
    Json doc = prompt({"write a short poem about the sea for my sister", "--cli-provider", "OpenAI"}, 0);
    EXPECT_EQ(doc["response"]["message"], "from the selected provider");
    ASSERT_FALSE(mock.chat_requests().empty());
    // The first request carries the openai key, so the option overrides the active provider.
    EXPECT_EQ(MockChatProvider::request_key(mock.chat_requests()[0]), "sk-e2e-0002");
}

// The web console's chat route answers through the same pipeline; a failed request is a 400.
TEST_F(CliPromptE2E, WebChatRunsThePipeline) {
    // The agent listens on a free loopback port and uses the same runtime, so its model calls also
    // go to the mock.
    const int port = dz::testing::unused_loopback_port();
    dz::testing::AgentProcess agent(rt, port);
    ASSERT_TRUE(agent.wait_ready()) << agent.output();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/chat";
    auto hello = dz::http::post_json(url, R"({"message": "hi"})",
                                     {{"Origin", "http://127.0.0.1:" + std::to_string(port)}});
    ASSERT_EQ(hello.status, 200) << hello.body;
    Json doc = Json::parse(hello.body);
    EXPECT_EQ(doc["text"], "你好，我在。");
    mock.script(MockRule{.status = 402, .body = R"({"error":"requires more credits"})"});
    auto broke = dz::http::post_json(url, R"({"message": "write a short poem about the sea for my sister"})");
    // A quota failure on the chat route becomes HTTP 400, and the body still carries the key
    // diagnostics.
    EXPECT_EQ(broke.status, 400) << broke.body;
    EXPECT_NE(broke.body.find("Provider keys: "), std::string::npos);
}

// What holds the user's conversations and memories is owner-only, and the full prompt (which carries them)
// reaches standard error only when the debug setting asks for it.
TEST_F(CliPromptE2E, ConversationFilesAreOwnerOnlyAndPromptsStayOffTheConsole) {
    const std::string target = (rt.work / "made.txt").string();
    mock.set_default_text(fenced_write(target));
    auto run = run_dozude(rt, {"--cli-prompt", "please create " + target + " now"});
    ASSERT_EQ(run.exit_code, 0) << run.err.substr(0, 2000);
    // Without the debug variable, neither the log marker nor the prompt's opening words appear on
    // stderr.
    EXPECT_EQ(run.err.find("PROMPT SENT TO AI"), std::string::npos);
    EXPECT_EQ(run.err.find("You are "), std::string::npos) << run.err.substr(0, 2000);

    namespace fs = std::filesystem;
    // Only the permission bits are compared, so file type and special bits do not affect the
    // check.
    auto mode_of = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    std::vector<fs::path> files = {rt.data / "context_memory.json", rt.data / "agent_task_state.json",
                                   rt.data / "long_term_memory.json"};
    // Workspace notes are gathered by extension because their names are not fixed. At least one is
    // expected from this request, which makes four files in all.
    for (const auto& e : fs::directory_iterator(rt.data / "workspace_memory"))
        if (e.path().extension() == ".md") files.push_back(e.path());
    ASSERT_GE(files.size(), 4u); // the outcome note of this request
    for (const auto& f : files) {
        ASSERT_TRUE(fs::exists(f)) << f;
        EXPECT_EQ(mode_of(f), fs::perms::owner_read | fs::perms::owner_write) << f;
    }
    // Files must be 0600 and these folders 0700, so only the owner can list or open what they
    // hold.
    for (const char* folder : {"workspace_memory", "memory", "daily_logs"})
        EXPECT_EQ(mode_of(rt.data / folder), fs::perms::owner_all) << folder;

    // The second run sets DOZUDE_LOG_PROMPTS=1 for the child process only, and the marker must
    // then appear on stderr.
    auto debug = run_dozude(rt, {"--cli-prompt", "please create " + target + " again"},
                            {.env = {{"DOZUDE_LOG_PROMPTS", "1"}}});
    EXPECT_NE(debug.err.find("PROMPT SENT TO AI"), std::string::npos);
}

} // namespace
