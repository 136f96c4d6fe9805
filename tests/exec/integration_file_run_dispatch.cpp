/*
 * Runs the file and run actions through the dispatcher's web entry point with the file handlers
 * registered. File results carry their record as data, even when an existence check fails, so a
 * later workflow step can read that record. Run actions that look like placeholders are refused
 * before any opener starts, while a real URL goes to a recording opener. A run with a command or
 * Python code goes to the shell or interpreter instead, and TearDown clears the opener so the
 * recording program does not stay set.
 */
#include "actions/dispatch/dispatcher.hpp"
#include "actions/dispatch/registry.hpp"
#include "actions/workflow/workflow_register.hpp"
#include "core/text.hpp"
#include "exec/files_register.hpp"
#include "platform/opener.hpp"
#include "platform/recording_program.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using dz::Json;

namespace {

// The two actions as the web console, the pipeline and the command line reach them.
class FileRunDispatch : public ::testing::Test {
  protected:
    void SetUp() override { dz::exec::register_files(); }
    void TearDown() override { dz::platform::set_opener_program(""); }
    dz::testing::TempRuntime rt;
};

TEST_F(FileRunDispatch, FileActionsAnswerTheirRecordAsData) {
    Json r = dz::actions::execute_web_action(
        {{"type", "file"}, {"file", {{"op", "write"}, {"path", "outputs/a.txt"}, {"content", "hi"}}}});
    ASSERT_TRUE(r.is_object()) << r;
    EXPECT_EQ(r["type"], "file");
    EXPECT_EQ(r["ok"], true);
    const std::string path = (rt.work / "outputs/a.txt").string();
    EXPECT_EQ(r["data"]["message"], "written: " + path);
    // bytes counts what was written: 2 for "hi".
    EXPECT_EQ(r["data"]["bytes"], 2);
    EXPECT_EQ(dz::testing::read_file(path), "hi");

    // Flat fields work the same, and a failure is a failed result carrying the message.
    r = dz::actions::execute_web_action({{"type", "file"}, {"op", "read"}, {"path", "outputs/none.txt"}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["result"], "file not found");

    // A failed existence check still carries its record for the steps that read it.
    r = dz::actions::execute_web_action({{"type", "file"}, {"op", "exists"}, {"path", "outputs/none.txt"}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["data"]["path"], (rt.work / "outputs/none.txt").string()) << r;
    EXPECT_EQ(r["data"]["exists"], false);
    EXPECT_EQ(r["data"]["message"], "missing: " + (rt.work / "outputs/none.txt").string());

    // A workflow step that tolerates the missing file reads the checked path from the step's record.
    dz::actions::register_workflow_runner();
    // continue_on_error lets the workflow go past the failed check. The template reads data.path
    // from the record of the step with id "check", so executed is 2 and the note holds the checked
    // absolute path.
    r = dz::actions::execute_web_action(Json::parse(R"({"type": "workflow", "workflow": {"steps": [
        {"id": "check", "type": "file", "op": "exists", "path": "outputs/none.txt", "continue_on_error": true},
        {"type": "file", "op": "write", "path": "outputs/note.txt",
         "content": "checked {{workflow.named.check.data.path}}"}]}})"));
    EXPECT_EQ(r["data"]["executed"], 2) << r;
    EXPECT_EQ(dz::testing::read_file(rt.work / "outputs/note.txt"),
              "checked " + (rt.work / "outputs/none.txt").string());
}

TEST_F(FileRunDispatch, PlaceholderRunsAreBlockedAndRealOnesOpen) {
    dz::testing::RecordingProgram opener(rt.root / "bin", "opener");
    dz::platform::set_opener_program(opener.path.string());

    struct Case {
        Json action;
        std::string result;
    };
    // Refused shapes: a bare interpreter name, a /path/to target and a your_file URL. The reason
    // names both the command and the target, with "-" for the one that is absent.
    const std::vector<Case> blocked = {
        {{{"type", "run"}, {"command", "python"}}, "blocked placeholder run action: command=python target=-"},
        {{{"type", "run"}, {"run", {{"target", "/path/to/app.exe"}}}},
         "blocked placeholder run action: command=- target=/path/to/app.exe"},
        {{{"type", "run_app"}, {"url", "https://example.org/your_file"}},
         "blocked placeholder run action: command=- target=https://example.org/your_file"},
    };
    for (const auto& c : blocked) {
        SCOPED_TRACE(c.action.dump());
        Json r = dz::actions::execute_web_action(c.action);
        EXPECT_EQ(r["ok"], false);
        EXPECT_EQ(r["result"], c.result);
    }
    // No refused action reached the opener program.
    EXPECT_FALSE(opener.started());

    Json r = dz::actions::execute_web_action({{"type", "run"}, {"run", {{"url", "https://example.org/"}}}});
    EXPECT_EQ(r["type"], "run");
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["data"]["output"], "opened url: https://example.org/");
    auto got = opener.wait();
    ASSERT_TRUE(got);
    // The URL arrives at the opener as its single argument.
    EXPECT_EQ(got->args, std::vector<std::string>{"https://example.org/"});
}

TEST_F(FileRunDispatch, RunHandsCommandsAndCodeToTheShellAndPython) {
    dz::testing::RecordingProgram opener(rt.root / "bin", "opener");
    dz::platform::set_opener_program(opener.path.string());

    // The command wins over the target, and its answer is the command result record.
    Json r = dz::actions::execute_web_action(
        {{"type", "run"}, {"command", "printf '%s' \"$((6*7))\""}, {"target", "https://example.org/"}});
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["data"]["stdout"], "42");
    EXPECT_FALSE(opener.started());

    // python_code under "run" goes to the interpreter; the record gives the result 6 * 7 as the
    // text "42" under output.
    r = dz::actions::execute_web_action({{"type", "run"}, {"run", {{"python_code", "result = 6 * 7"}}}});
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["data"], Json({{"operation", "python"}, {"ok", true}, {"output", "42"}}));
}

} // namespace
