// Workflows through the built binary's command-line action mode.
#include "support/binary_runner.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>

using dz::Json;
using dz::testing::run_dozude;
using dz::testing::TempRuntime;

namespace {

Json document_of(const dz::testing::BinaryRun& run) {
    EXPECT_FALSE(run.timed_out);
    EXPECT_TRUE(run.doc.has_value()) << run.out << "\n" << run.err;
    return run.doc.value_or(Json::object());
}

} // namespace

TEST(WorkflowE2E, StepsFeedLaterStepsAndTheRunIsTheResultData) {
    TempRuntime rt;
    auto run =
        run_dozude(rt, {"--cli-action-json", R"({"type": "workflow", "workflow": {"name": "greet", "steps": [
        {"id": "hi", "type": "message", "message": "hello"},
        {"if": {"path": "workflow.named.hi.ok", "op": "==", "value": true},
         "then": [{"type": "message", "message": "said: {{hi.result}}"}],
         "else": [{"type": "message", "message": "silent"}]}]}})"});
    Json doc = document_of(run);
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(doc["results"].size(), 1u) << doc.dump();
    const Json& r = doc["results"][0];
    EXPECT_EQ(r["type"], "workflow");
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["result"], "executed 2 step(s)");
    EXPECT_EQ(r["data"]["name"], "greet");
    EXPECT_EQ(r["data"]["results"][1]["result"], "said: hello");
}

TEST(WorkflowE2E, AFailingStepHaltsAndReportsTheFixedError) {
    TempRuntime rt;
    auto run = run_dozude(rt, {"--cli-action-json", R"({"type": "multi_skill", "steps": [
        {"type": "memory"}, {"type": "message", "message": "never"}]})"});
    Json doc = document_of(run);
    ASSERT_EQ(doc["results"].size(), 1u) << doc.dump();
    const Json& r = doc["results"][0];
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["result"], "workflow stopped because a step failed");
    EXPECT_EQ(r["data"]["executed"], 1);
    EXPECT_EQ(r["data"]["plan_table"][0]["status"], "failed");
}
