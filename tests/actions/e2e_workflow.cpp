// Workflows through the built binary's command-line action mode.
#include "support/binary_runner.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>

using dz::Json;
using dz::testing::run_dozude;
using dz::testing::TempRuntime;

namespace {

// Failures are recorded as non-fatal expectations and an empty object is returned, so the caller's
// ASSERT on "results" fails cleanly instead of throwing on a missing document.
Json document_of(const dz::testing::BinaryRun& run) {
    EXPECT_FALSE(run.timed_out);
    EXPECT_TRUE(run.doc.has_value()) << run.out << "\n" << run.err;
    return run.doc.value_or(Json::object());
}

} // namespace

// The first step prints "hello", which satisfies the condition, so the then-branch runs. The run
// reports two executed steps, and the second result is the branch's expanded output.
TEST(WorkflowE2E, StepsFeedLaterStepsAndTheRunIsTheResultData) {
    TempRuntime rt;
    auto run =
        run_dozude(rt, {"--cli-action-json", R"({"type": "workflow", "workflow": {"name": "greet", "steps": [
        {"id": "hi", "type": "command", "command": "printf hello"},
        {"if": {"path": "workflow.named.hi.data.output", "op": "==", "value": "hello"},
         "then": [{"type": "command", "command": "printf 'said: %s' {{hi.data.output}}"}],
         "else": [{"type": "command", "command": "printf silent"}]}]}})"});
    Json doc = document_of(run);
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(doc["results"].size(), 1u) << doc.dump();
    const Json& r = doc["results"][0];
    EXPECT_EQ(r["type"], "workflow");
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["result"], "executed 2 step(s)");
    EXPECT_EQ(r["data"]["name"], "greet");
    EXPECT_EQ(r["data"]["results"][1]["data"]["output"], "said: hello");
}

// "exit 3" fails the first step, so the second never runs. The result counts one executed step and
// marks the first plan row failed.
TEST(WorkflowE2E, AFailingStepHaltsAndReportsTheFixedError) {
    TempRuntime rt;
    auto run = run_dozude(rt, {"--cli-action-json", R"({"type": "multi_skill", "steps": [
        {"type": "command", "command": "exit 3"}, {"type": "command", "command": "printf never"}]})"});
    Json doc = document_of(run);
    ASSERT_EQ(doc["results"].size(), 1u) << doc.dump();
    const Json& r = doc["results"][0];
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["result"], "workflow stopped because a step failed");
    EXPECT_EQ(r["data"]["executed"], 1);
    EXPECT_EQ(r["data"]["plan_table"][0]["status"], "failed");
}

// Values from step "a" are fed into later Python code and shell commands. The test expects them to
// arrive as plain data: the code-like title comes back unchanged whether it is quoted or bare.
TEST(WorkflowE2E, PythonResultsFeedLaterStepsAsDataOnly) {
    TempRuntime rt;
    std::string work = rt.work.string();
    // Step "a" returns a number and two hostile texts; later steps use them in code and in a command.
    Json action = Json::parse(R"J({"type": "workflow", "workflow": {"steps": [
        {"id": "a", "type": "python", "code": "result = {'n': 1, 'title': \"x'); import os; os.system('id') #\", 'name': 'ok.txt; touch PWNED'}"},
        {"id": "b", "type": "python",
         "code": "result = {'n2': {{workflow.named.a.data.n}} + 1, 'label': 'count={{a.data.n}}', 'title': '{{a.data.title}}', 'bare': {{a.data.title}}}"},
        {"if": {"path": "workflow.named.b.data.n2", "op": "==", "value": 2},
         "then": [{"id": "c", "type": "command", "command": "printf '%s' '{{b.data.label}}'"}]},
        {"id": "d", "type": "command", "command": "touch WORK/{{a.data.name}}", "optional": true},
        {"id": "e", "type": "command", "command": "touch 'WORK/{{a.data.n}}.txt'"}]}})J");
    std::string text = action.dump();
    // The placeholder is replaced after dumping, so the work path is spliced into JSON text. The
    // loop repeats until no "WORK" is left.
    for (std::size_t p; (p = text.find("WORK")) != std::string::npos;)
        text.replace(p, 4, work);
    auto run = run_dozude(rt, {"--cli-action-json", text});
    Json doc = document_of(run);
    ASSERT_EQ(doc["results"].size(), 1u) << doc.dump();
    const Json& r = doc["results"][0];
    EXPECT_EQ(r["ok"], true) << r.dump();
    const Json& named = r["data"]["named"];
    EXPECT_EQ(named["b"]["data"]["n2"], 2);
    EXPECT_EQ(named["b"]["data"]["label"], "count=1");
    EXPECT_EQ(named["b"]["data"]["title"], "x'); import os; os.system('id') #");
    EXPECT_EQ(named["b"]["data"]["bare"], "x'); import os; os.system('id') #");
    EXPECT_EQ(named["c"]["data"]["output"], "count=1");
    // The name holding ";" makes step d refused, and because d is optional the workflow still
    // succeeds.
    EXPECT_EQ(named["d"]["ok"], false);
    EXPECT_NE(named["d"]["result"].get<std::string>().find("refused to run"), std::string::npos);
    EXPECT_EQ(named["e"]["ok"], true);
    // Step e used n = 1, so only "1.txt" exists; neither the name from a nor the touched file came
    // into being.
    EXPECT_TRUE(std::filesystem::exists(rt.work / "1.txt"));
    EXPECT_FALSE(std::filesystem::exists(rt.work / "ok.txt"));
    EXPECT_FALSE(std::filesystem::exists(rt.work / "PWNED"));
    // All five steps are counted as executed, including the refused optional step d.
    EXPECT_EQ(r["data"]["executed"], 5);
}
