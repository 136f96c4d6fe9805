/*
 * Runs the built program as a child process through run_dozude, with each test owning its own
 * TempRuntime. document_of checks the single JSON document each command-line run prints, and also
 * requires that the run did not time out and exited with 0 or 1. The tests cover action JSON given
 * as an argument or a file, the output file option, option parsing, nested and malformed input,
 * and clearing leftover temporary files at start. Arguments that select no command-line mode start
 * the agent through AgentProcess instead. That agent is waited on until ready, sent SIGTERM, and
 * must exit with 0 without printing a mode document.
 */
#include "support/agent_process.hpp"
#include "support/binary_runner.hpp"
#include "support/temp_runtime.hpp"

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using dz::Json;
using dz::testing::run_dozude;
using dz::testing::TempRuntime;

namespace {

// Every command-line run prints exactly one JSON document and exits with 0 or 1.
Json document_of(const dz::testing::BinaryRun& run, const std::string& what) {
    // All three checks are non-fatal, so the caller still gets a value. A missing document comes
    // back as null, and the caller's own comparisons then fail.
    EXPECT_FALSE(run.timed_out) << what;
    EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 1) << what << " exit " << run.exit_code << "\n"
                                                          << run.err;
    // Only the first 400 characters of stdout go into the failure message.
    EXPECT_TRUE(run.doc.has_value()) << what << " stdout: " << run.out.substr(0, 400);
    return run.doc.value_or(Json());
}

} // namespace

TEST(CliE2E, ActionJsonInACodeFenceRuns) {
    TempRuntime rt;
    // The action JSON sits inside a fenced block after prose, and is still extracted and run. A
    // message action's result echoes its text.
    auto run = run_dozude(
        rt, {"--cli-action-json", "Here:\n```json\n{\"type\": \"message\", \"message\": \"你好\"}\n```"});
    Json doc = document_of(run, "fenced");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(doc, (Json{{"ok", true},
                         {"mode", "cli_action"},
                         {"actions", {{{"type", "message"}, {"message", "你好"}}}},
                         {"results", {{{"type", "message"}, {"ok", true}, {"result", "你好"}}}}}));
    EXPECT_NE(run.out.find("你好"), std::string::npos); // non-ASCII kept as itself
}

TEST(CliE2E, InvalidJsonIsAnErrorDocument) {
    TempRuntime rt;
    // Prose with no JSON in it gives exit code 1 and an error document.
    auto run = run_dozude(rt, {"--cli-action-json", "please do something"});
    Json doc = document_of(run, "invalid");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(doc, (Json{{"ok", false}, {"mode", "cli_error"}, {"error", "invalid CLI action JSON"}}));
}

TEST(CliE2E, FailingActionsStillAnswerOk) {
    TempRuntime rt;
    // An edit of a document that does not exist fails. "context_memory" survives normalisation (a bare
    // "memory" would become a message) and is not run here.
    auto run = run_dozude(
        rt,
        {"--cli-action-json",
         R"([{"type": "context_memory", "text": "x"}, {"type": "office", "app": "word", "operation": "append_paragraph", "path": "outputs/none.docx", "text": "x"}, 7])"});
    // Three items go in but only two results come out, so the bare 7 produces none.
    Json doc = document_of(run, "failing");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(doc["ok"], true);
    ASSERT_EQ(doc["results"].size(), 2u);
    // A failed or unsupported action still leaves "ok" true and the exit code 0. "ok" describes
    // the run, not each action.
    EXPECT_EQ(doc["results"][0]["result"], "unsupported action in fallback");
    EXPECT_EQ(doc["results"][1]["ok"], false);
}

TEST(CliE2E, OutputFileIsWrittenBesideThePrintedDocument) {
    TempRuntime rt;
    // A relative path is taken from the caller's working folder.
    const std::filesystem::path project = rt.home / "project";
    std::filesystem::create_directories(project);
    // The relative output path resolves against cwd, which is set to the project folder here.
    auto run = run_dozude(rt, {"--cli-action-json", "\"hi\"", "--cli-output", "outputs/run/result.json"},
                          {.cwd = project});
    Json doc = document_of(run, "output");
    EXPECT_EQ(run.exit_code, 0);
    auto expected_path = project / "outputs" / "run" / "result.json";
    EXPECT_EQ(doc["output_path"], expected_path.string());
    Json written = Json::parse(rt.read(expected_path));
    EXPECT_EQ(written["results"], doc["results"]);
    // "output_path" appears only in the printed document, never in the written file.
    EXPECT_FALSE(written.contains("output_path"));

    // A refused output path is reported without changing "ok" or the exit code.
    auto refused = run_dozude(rt, {"--cli-action-json", "\"hi\"", "--cli-output", "/etc/dozude-result.json"});
    Json refused_doc = document_of(refused, "refused output");
    EXPECT_EQ(refused.exit_code, 0);
    EXPECT_EQ(refused_doc["ok"], true);
    EXPECT_EQ(refused_doc["output_write_error"], "path points to a protected system location");
    EXPECT_FALSE(refused_doc.contains("output_path"));

    // An error document is written too.
    auto failed =
        run_dozude(rt, {"--cli-action-json", "nope", "--cli-output", "outputs/err.json"}, {.cwd = project});
    // Called only for its checks. The written file is what this part verifies.
    document_of(failed, "error output");
    EXPECT_EQ(Json::parse(rt.read(project / "outputs" / "err.json"))["mode"], "cli_error");
}

TEST(CliE2E, ActionFileWinsAndIsReadLeniently) {
    TempRuntime rt;
    // A byte-order mark and an undecodable byte around an action, in the caller's working folder (a file of
    // the same name in the program folder is not the one meant).
    const std::filesystem::path project = rt.home / "project";
    // The literal is split because \xFF followed directly by "file" would continue the hex escape
    // with the letter f. The result "from file" shows that both the mark and the undecodable byte
    // are dropped.
    rt.write(project / "actions.json", "\xEF\xBB\xBF[\"from \xFF"
                                       "file\"]");
    rt.write("actions.json", "[\"from the program folder\"]");
    // Both sources are given, and the file wins over the argument.
    auto run = run_dozude(rt, {"--cli-action-json", "\"from json\"", "--cli-action-file", "actions.json"},
                          {.cwd = project});
    Json doc = document_of(run, "file");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(doc["results"][0]["result"], "from file");

    auto missing = run_dozude(rt, {"--cli-action-file", "no_such_file.json"}, {.cwd = project});
    Json missing_doc = document_of(missing, "missing file");
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing_doc["mode"], "cli_error");
    // The error names the path resolved against the caller's working folder.
    EXPECT_EQ(missing_doc["error"], "action file not found: " + (project / "no_such_file.json").string());
}

// Arguments that select no command-line mode start the agent: it serves its console and stops on SIGTERM.
void expect_agent_mode(const TempRuntime& rt, const std::vector<std::string>& args, const std::string& what) {
    // A free loopback port keeps agents from colliding with anything already listening.
    dz::testing::AgentProcess agent(rt, dz::testing::unused_loopback_port(), args);
    EXPECT_TRUE(agent.wait_ready()) << what << agent.output();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(10.0), 0) << what;
    // No "mode" key in the output shows that no command-line document was printed.
    EXPECT_EQ(agent.output().find("\"mode\""), std::string::npos) << what;
}

TEST(CliE2E, OptionSelectionThroughTheBinary) {
    TempRuntime rt;
    struct Case {
        std::vector<std::string> args;
        const char* mode; // empty: no command-line mode (no document)
        const char* error_fragment;
    } cases[] = {
        {{}, "", ""},
        {{"--cli-output", "out.json"}, "", ""},
        {{"-platform", "offscreen"}, "", ""},
        {{"--cli-list-skills", "--cli-action-json", "\"x\""}, "cli_list_skills", ""},
        {{"--cli-skill", "lib_demo", "--cli-prompt", "hi"}, "cli_skill", ""},
        {{"--cli-prompt", "hi"}, "cli_prompt", ""}, // a greeting is answered without a model
        {{"--cli-prompt", "hi", "--cli-action-json", "\"x\""}, "cli_action", ""},
        {{"--cli-provider", "nobody", "--cli-action-json", "\"x\""}, "cli_action", ""},
        // An option that was given asks for command-line mode even when its value is empty, and a misspelt
        // command-line option is an error: neither starts the agent.
        {{"--cli-action-json", ""}, "cli_error", "empty value for --cli-action-json"},
        {{"--cli-prompt", ""}, "cli_error", "empty value for --cli-prompt"},
        {{"--cli-action-file", ""}, "cli_error", "empty value for --cli-action-file"},
        {{"--cli-promt", "hello"}, "cli_error", "unknown option: --cli-promt"},
        {{"--cli-action-jsn={}"}, "cli_error", "unknown option: --cli-action-jsn"},
    };
    for (const auto& c : cases) {
        std::string what = ::testing::PrintToString(c.args);
        // An empty mode means the arguments must start the agent instead of printing a document.
        if (!*c.mode) {
            expect_agent_mode(rt, c.args, what);
            continue;
        }
        auto run = run_dozude(rt, c.args);
        Json doc = document_of(run, what);
        EXPECT_EQ(doc["mode"], c.mode) << what;
        if (*c.error_fragment) {
            EXPECT_NE(doc["error"].get<std::string>().find(c.error_fragment), std::string::npos) << what;
            EXPECT_EQ(run.exit_code, 1) << what;
        }
        // Only error fragments containing "option" (the unknown-option cases) require the usage
        // text on stderr. The "empty value for" fragments do not contain that word.
        if (std::string(c.error_fragment).find("option") != std::string::npos) {
            EXPECT_NE(run.err.find("usage: DozuDE"), std::string::npos) << what << run.err;
        }
    }
    auto help = run_dozude(rt, {"--help"});
    EXPECT_EQ(help.exit_code, 0);
    // Help must list both options and the environment variables the program reads.
    for (const char* listed : {"--cli-action-file", "--headless", "DOZUDE_HOME", "VIVI_WEB_PORT",
                               "VIVI_WEB_BIND_ALL", "VIVI_ALLOW_ENV_PROVIDER_KEYS", "DOZUDE_LOG_PROMPTS"})
        EXPECT_NE(help.out.find(listed), std::string::npos) << listed;
}

TEST(CliE2E, DeepPayloadsAnswerAFailureDocument) {
    TempRuntime rt;
    // 100,000 openers and 100,000 closers make a 200,000-byte file, larger than an argument may
    // be.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    rt.write("deep.json", deep);
    auto from_file = run_dozude(rt, {"--cli-action-file", "deep.json"}, {.cwd = rt.base});
    Json doc = document_of(from_file, "deep file");
    EXPECT_EQ(from_file.exit_code, 1);
    EXPECT_EQ(doc["error"], "invalid CLI action JSON");
    // An argument is at most 128 KiB: 100,000 openers alone.
    auto from_arg = run_dozude(rt, {"--cli-action-json", std::string(100000, '{')});
    EXPECT_EQ(document_of(from_arg, "deep arg")["ok"], false);

    // Nested batches that parse but nest past the executor's bound: failed results, never a crash.
    std::string batches;
    // 120 nested batch objects parse as valid JSON. The run still exits 0 with a single failed
    // result.
    for (int i = 0; i < 120; ++i)
        batches += "{\"type\": \"batch\", \"actions\": [";
    batches += "\"bottom\"";
    for (int i = 0; i < 120; ++i)
        batches += "]}";
    auto nested = run_dozude(rt, {"--cli-action-json", batches});
    Json nested_doc = document_of(nested, "nested batches");
    EXPECT_EQ(nested.exit_code, 0);
    ASSERT_EQ(nested_doc["results"].size(), 1u);
    EXPECT_EQ(nested_doc["results"][0]["ok"], false);
}

TEST(CliE2E, BadInputNeverCrashes) {
    TempRuntime rt;
    struct Case {
        std::vector<std::string> args;
    } cases[] = {
        {{"--cli-action-json"}},
        {{"--cli-action-json", "\xff\xfe{\"type\": \"message\", \"message\": \"\xc3\x28\"}"}},
        {{"--cli-action-json", "{\"type\": 5, \"message\": [1, {\"a\": null}]}"}},
        {{"--cli-action-json", "{\"type\": \"batch\", \"actions\": \"not a list\"}"}},
        {{"--cli-action-json", "[null, true, 1.5e308, -0, \"\", {}]"}},
        {{"--cli-action-json", "null"}},
        {{"--cli-action-json", "{\"type\": \"message\", \"message\": \"" + std::string(50000, 'x') + "\"}"}},
        {{"--cli-action-json", "{\"actions\": [{\"actions\": [{\"actions\": []}]}]}"}},
        {{"--cli-action-json", "{\"lib\": \"lib_demo\", \"name\": \"ping\"}"}},
        {{"--cli-action-json", "{\"type\": \"command\", \"command\": \"python\"}"}},
        {{"--cli-action-file", "/"}},
        {{"--cli-skill", "lib_x", "--cli-function", "f", "--cli-args-json", "{\"a\": 1}", "--cli-kwargs-json",
          "[1]"}},
        {{"--cli-action-json", "\"x\"", "--cli-output", "/"}},
        {{"--cli-action-json", "\"x\"", "--cli-output", "outputs/\x01\xff.json"}},
    };
    for (const auto& c : cases) {
        std::string what = ::testing::PrintToString(c.args).substr(0, 200);
        auto run = run_dozude(rt, c.args);
        // Each case only has to yield an object with "ok" and "mode". The first case gives an
        // option with no value at all.
        Json doc = document_of(run, what);
        EXPECT_TRUE(doc.is_object() && doc.contains("ok") && doc.contains("mode")) << what;
    }
}

TEST(CliE2E, StartRemovesTemporaryFilesThatKilledSavesLeft) {
    // Saves killed between write and rename leave "<file>.<pid>.<hex>.tmp"; every start clears those of
    // processes that have ended, so they do not pile up beside the state files.
    TempRuntime rt;
    std::vector<std::filesystem::path> left;
    // The child exits at once and is reaped, so its pid names a process that has ended.
    pid_t ended = fork();
    if (ended == 0) _exit(0);
    waitpid(ended, nullptr, 0);
    for (const char* name : {"agent_task_state.json", "context_memory.json", "long_term_memory.json"}) {
        auto p =
            rt.data / (std::string(name) + "." + std::to_string(ended) + "." + std::string(32, 'f') + ".tmp");
        rt.write(p, "{\"cut\": ");
        // Index 0 is the access time and index 1 the modification time. Both are set a minute in
        // the past.
        struct timespec old[2] = {{std::time(nullptr) - 60, 0}, {std::time(nullptr) - 60, 0}};
        utimensat(AT_FDCWD, p.c_str(), old, 0);
        left.push_back(p);
    }
    // Any command-line run counts as a start, so a plain action run is enough.
    auto run = run_dozude(rt, {"--cli-action-json", "\"hi\""});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    for (const auto& p : left)
        EXPECT_FALSE(std::filesystem::exists(p)) << p;
}
