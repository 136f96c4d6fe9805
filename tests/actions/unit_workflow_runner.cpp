// The workflow runner against a fake executor: step kinds, limits, run state and results.
#include "actions/workflow/workflow_runner.hpp"
#include "core/text.hpp"
#include "workflow_fakes.hpp"

#include <gtest/gtest.h>

using dz::Json;
using dz::actions::AgentDecisionLayer;
using dz::testing::FakeExecutor;
using dz::testing::FakeHooks;

namespace {

// Holds one case's fake executor, shared hooks and run result, so the check can inspect all three.
struct RunCase {
    FakeExecutor exec;
    std::shared_ptr<FakeHooks> hooks = std::make_shared<FakeHooks>();
    Json result;
};

// When setup is set it runs before the runner is built, so a case can install its own
// exec.respond. check then inspects the filled RunCase.
struct Case {
    const char* name;
    const char* action;
    std::function<void(RunCase&)> check;
    std::function<void(RunCase&)> setup = nullptr;
};

// Each case gets a fresh RunCase and runner, so recorded actions, traces and snapshot counts never
// carry over between cases. SCOPED_TRACE puts the case name on any failure.
void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunCase r;
        if (c.setup) c.setup(r);
        AgentDecisionLayer runner(r.exec, r.hooks);
        r.result = runner.run(Json::parse(c.action));
        c.check(r);
    }
}

// Returns the type of every action the executor received, in order, with ? for an action without a
// type.
std::vector<std::string> types_sent(const RunCase& r) {
    std::vector<std::string> out;
    for (const auto& a : r.exec.actions)
        out.push_back(a.value("type", std::string("?")));
    return out;
}

// Returns the status column of the plan table, one entry per row, skipped rows included.
std::vector<std::string> statuses(const RunCase& r) {
    std::vector<std::string> out;
    for (const auto& row : r.result["plan_table"])
        out.push_back(row["status"].get<std::string>());
    return out;
}

using V = std::vector<std::string>;

} // namespace

// Each case pins how one step shape becomes executor actions and how its result becomes visible to
// later steps.
TEST(WorkflowRunner, StepKinds) {
    run_cases({
        {"steps given as an object run in key order with their keys as ids",
         R"({"type": "workflow", "workflow": {"steps": {
              "first": {"type": "command", "command": "echo 1", "reply_data": {"v": 1}},
              "second": {"type": "message", "message": "v={{first.data.v}}"}}}})",
         [](RunCase& r) {
             // Object steps keep their key order and each key becomes an id. That is why second
             // can read first.data.v and why both keys appear in named.
             EXPECT_EQ(types_sent(r), (V{"command", "message"}));
             EXPECT_EQ(r.exec.actions[1]["message"], "v=1");
             EXPECT_TRUE(r.result["named"].contains("first"));
             EXPECT_TRUE(r.result["named"].contains("second"));
             // The fake records one flag per executed action, and both flags are false here.
             EXPECT_EQ(r.exec.notify_flags, (std::vector<bool>{false, false}));
         }},
        {"a body with plan lines only runs each line as a message; the preview drops blank lines",
         R"({"type": "workflow", "workflow": {"name": "p", "plan": ["open the page", " ", "save it"]}})",
         [](RunCase& r) {
             // Each plan line, the blank one included, is sent as a message and counted in
             // executed. The plan preview drops the blank line, so 3 actions are sent but 2 lines
             // are listed.
             EXPECT_EQ(types_sent(r), (V{"message", "message", "message"}));
             EXPECT_EQ(r.exec.actions[2]["message"], "save it");
             EXPECT_EQ(r.result["plan"], Json::parse(R"(["open the page", "save it"])"));
             EXPECT_EQ(r.result["name"], "p");
             EXPECT_EQ(r.result["executed"], 3);
         }},
        {"a text step holding a dict literal runs that object; JSON words keep it a message",
         R"({"type": "multi_skill", "steps": ["{'type': 'command', 'command': 'ls', 'id': 'c', 'flag': True}",
                                              "{'type': 'command', 'ok': true}"]})",
         [](RunCase& r) {
             // The first text parses as a dict literal, with True becoming true, and its id c
             // lands in named. The second text contains the JSON word true, so it is sent as a
             // message carrying the text unchanged.
             ASSERT_EQ(r.exec.actions.size(), 2u);
             EXPECT_EQ(r.exec.actions[0],
                       Json::parse(R"({"type": "command", "command": "ls", "id": "c", "flag": true})"));
             EXPECT_EQ(r.exec.actions[1],
                       Json::parse(R"({"type": "message", "message": "{'type': 'command', 'ok': true}"})"));
             EXPECT_EQ(r.result["name"], "multi_skill");
             EXPECT_TRUE(r.result["named"].contains("c"));
         }},
        {"an action given by name takes its parameters and its own object",
         R"({"type": "multi_skill", "actions": [{"id": "f", "action": "file", "parameters": {"op": "read", "path": "a.txt"},
              "file": {"op": "exists"}}]})",
         [](RunCase& r) {
             // parameters are merged into the top level, and the step's own file object is kept
             // alongside. The plan title takes its op from that object, exists, not from
             // parameters' read.
             EXPECT_EQ(
                 r.exec.actions.at(0),
                 Json::parse(R"({"type": "file", "op": "read", "path": "a.txt", "file": {"op": "exists"}})"));
             EXPECT_EQ(r.result["plan_table"][0]["step"], "file:exists");
         }},
        {"a step's action object is what runs; the step keeps id and title",
         R"({"type": "workflow", "workflow": {"steps": [{"id": "s", "label": "Say", "action": {"type": "message", "message": "m"}}]}})",
         [](RunCase& r) {
             // Only the inner action object is sent. id and label stay with the step: label titles
             // its row and the current step, and the result is stored under s.
             EXPECT_EQ(r.exec.actions.at(0), Json::parse(R"({"type": "message", "message": "m"})"));
             EXPECT_EQ(r.result["plan_table"][0]["step"], "Say");
             EXPECT_EQ(r.hooks->current_steps, V{"Say"});
             EXPECT_EQ(r.result["named"]["s"]["result"], "ran");
         }},
        {"conditional picks then or else against the reference context",
         R"({"type": "workflow", "workflow": {"steps": [
              {"id": "a", "type": "command", "command": "x", "reply_data": {"n": 3}},
              {"if": {"path": "workflow.named.a.data.n", "op": ">", "value": 2},
               "then": [{"type": "message", "message": "big"}], "else": [{"type": "message", "message": "small"}]},
              {"if": {"path": "last.data.missing", "op": "exists"}, "if_true": ["yes"], "otherwise": ["no"]}]}})",
         [](RunCase& r) {
             // The executor receives step a, then big because n is 3, then no because
             // last.data.missing does not exist.
             ASSERT_EQ(r.exec.actions.size(), 3u);
             EXPECT_EQ(r.exec.actions[1]["message"], "big");
             EXPECT_EQ(r.exec.actions[2]["message"], "no");
             // Each action writes a start trace and an end trace, so the branch traces fall at
             // indices 2 and 5. Indices 0 and 1 belong to a, 2 is the first branch, 3 and 4 belong
             // to big, and 5 is the second branch.
             int branch_traces = 0;
             for (const auto& t : r.hooks->traces)
                 if (t.kind == "workflow") {
                     ++branch_traces;
                     EXPECT_EQ(t.detail, "conditional branch");
                     EXPECT_EQ(t.task_id, "task_1");
                 }
             EXPECT_EQ(branch_traces, 2);
             EXPECT_EQ(r.hooks->traces[2].summary, "條件分支：then");
             EXPECT_EQ(r.hooks->traces[5].summary, "條件分支：else");
         }},
        {"a loop runs while its condition holds and reads results of earlier rounds",
         R"({"type": "workflow", "workflow": {"steps": [
              {"loop": {"while": {"path": "workflow.results", "op": "not_exists"}, "steps": ["round"]}},
              {"while": {"left": 1, "op": "==", "value": 1}, "max_iter": 2, "do": ["again"]},
              {"loop": {"condition": false, "steps": ["never"]}}]}})",
         [](RunCase& r) {
             // workflow.results always exists (possibly empty), so the first loop never runs.
             EXPECT_EQ(r.exec.actions.size(), 2u);
             // The second loop's max_iter of 2 stops an always-true condition after two rounds.
             // The third loop's false condition runs nothing.
             for (const auto& a : r.exec.actions)
                 EXPECT_EQ(a["message"], "again");
         }},
        {"a sequence step runs its steps as a nested list",
         R"({"type": "workflow", "workflow": {"steps": [{"type": "sequence", "steps": ["a", "b"]}, {"steps": ["c"]}]}})",
         [](RunCase& r) { EXPECT_EQ(r.exec.actions.size(), 3u); }},
        {"a step without id leaves no alias but becomes workflow.last",
         R"({"type": "workflow", "workflow": {"steps": [
              {"type": "download", "url": "u", "reply_data": {"path": "/tmp/p.png"}},
              {"type": "message", "message": "{{last.data.path}}|{{workflow.last_result.type}}"}]}})",
         [](RunCase& r) {
             // last and last_result both reach the download's result even though the step has no
             // alias, and named stays empty.
             EXPECT_EQ(r.exec.actions.at(1)["message"], "/tmp/p.png|download");
             EXPECT_TRUE(r.result["named"].empty());
         }},
        {"several results are stored as a list; no result leaves last unchanged and succeeds",
         R"({"type": "workflow", "workflow": {"steps": [
              {"id": "b", "type": "batch", "actions": ["x", "y"]},
              {"id": "n", "type": "none"},
              {"type": "message", "message": "{{last.1.result}} {{b.0.type}}"}]}})",
         [](RunCase& r) {
             // The batch's list is stored with its null dropped, so index 1 is two. The none step
             // returns null, is not stored under n, leaves last on the batch list and shows ok in
             // its row. results holds the two batch entries plus the message's one, 3 in all.
             ASSERT_EQ(r.exec.actions.size(), 3u);
             EXPECT_EQ(r.exec.actions[2]["message"], "two message");
             EXPECT_TRUE(r.result["named"]["b"].is_array());
             EXPECT_FALSE(r.result["named"].contains("n"));
             EXPECT_EQ(r.result["plan_table"][1]["result"], "\"ok\"");
             EXPECT_EQ(r.result["results"].size(), 3u);
         },
         [](RunCase& r) {
             // Batch returns three entries including a null, none returns null, and every other
             // type succeeds with result r.
             r.exec.respond = [](const Json& a) -> Json {
                 if (a["type"] == "batch")
                     return Json::parse(R"([{"type": "message", "ok": true, "result": "one"}, null,
                                            {"type": "message", "ok": true, "result": "two"}])");
                 if (a["type"] == "none") return nullptr;
                 return Json{{"type", a["type"]}, {"ok", true}, {"result", "r"}};
             };
         }},
    });
}

// Failures halt every enclosing list unless the step tolerates them. max_steps, loop_limit,
// max_iter and nesting depth are clamped, and reaching any of them ends the work quietly with ok
// and a skipped row.
TEST(WorkflowRunner, FailuresAndLimits) {
    run_cases({
        {"a failing step halts the run and the rest does not run",
         R"({"type": "workflow", "workflow": {"steps": [{"type": "command", "command": "a", "fail": true}, "after"]}})",
         [](RunCase& r) {
             // The error text and the halted flag tell a failure stop apart from a limit stop,
             // which keeps ok true.
             EXPECT_EQ(r.result["ok"], false);
             EXPECT_EQ(r.result["halted"], true);
             EXPECT_EQ(r.result["error"], "workflow stopped because a step failed");
             EXPECT_EQ(r.exec.actions.size(), 1u);
             EXPECT_EQ(statuses(r), V{"failed"});
             // The last trace is the failure entry, with status error.
             EXPECT_EQ(r.hooks->traces.back().summary, "步驟失敗");
             EXPECT_EQ(r.hooks->traces.back().status, "error");
         }},
        {"a failure inside a branch halts the enclosing lists",
         R"({"type": "workflow", "workflow": {"steps": [{"if": true, "then": [{"steps": [{"type": "x", "fail": true}]}]}, "after"]}})",
         [](RunCase& r) {
             // A failure two lists deep inside then still stops after, so a halt travels up
             // through every enclosing list.
             EXPECT_EQ(r.result["halted"], true);
             EXPECT_EQ(r.exec.actions.size(), 1u);
         }},
        {"optional, allow_failure and continue_on_error let the run go on",
         R"({"type": "workflow", "workflow": {"steps": [
              {"type": "a", "fail": true, "optional": true},
              {"action": {"type": "b", "fail": true}, "allow_failure": 1},
              {"type": "c", "fail": true, "continue_on_error": true}, "end"]}})",
         [](RunCase& r) {
             // All three spellings let the run go on, and allow_failure accepts 1 as true. The
             // rows still say failed and ok false, but the run itself is ok with no error.
             EXPECT_EQ(r.result["ok"], true);
             EXPECT_EQ(r.result["halted"], false);
             EXPECT_EQ(r.result["error"], "");
             EXPECT_EQ(statuses(r), (V{"failed", "failed", "failed", "done"}));
             EXPECT_EQ(r.result["plan_table"][0]["ok"], false);
         }},
        {"max_steps cuts the run quietly with ok, and a skipped row says what was not run",
         R"({"type": "workflow", "workflow": {"max_steps": 2, "steps": ["a", "b", {"label": "third", "type": "message", "message": "c"}]}})",
         [](RunCase& r) {
             // With max_steps 2, a and b run. The labelled third step gets a skipped row whose
             // result counts the steps not run.
             EXPECT_EQ(r.result["ok"], true);
             EXPECT_EQ(r.result["executed"], 2);
             EXPECT_EQ(r.result["max_steps"], 2);
             EXPECT_EQ(r.exec.actions.size(), 2u);
             EXPECT_EQ(statuses(r), (V{"done", "done", "skipped"}));
             EXPECT_EQ(r.result["plan_table"][2]["step"], "third");
             EXPECT_EQ(r.result["plan_table"][2]["result"], "max_steps 2 reached: 1 step(s) not run");
         }},
        {"max_steps also bounds loop rounds",
         R"({"type": "workflow", "workflow": {"max_steps": 3, "steps": [{"loop": {"steps": ["a", "b"], "max_iter": 5}}]}})",
         [](RunCase& r) {
             // Each loop round's actions count toward max_steps. After a, b and a again reach 3,
             // the loop stops despite max_iter 5.
             EXPECT_EQ(r.exec.actions.size(), 3u);
             EXPECT_EQ(r.result["ok"], true);
         }},
        {"max_iter is clamped to the loop limit",
         R"({"type": "workflow", "workflow": {"loop_limit": 3, "steps": [{"loop": {"steps": ["a"], "max_iter": 50}}]}})",
         [](RunCase& r) { EXPECT_EQ(r.exec.actions.size(), 3u); }},
        {"the default loop limit is 6",
         R"({"type": "workflow", "workflow": {"steps": [{"loop": {"while": true, "steps": ["a"], "max_iter": 50}}]}})",
         [](RunCase& r) { EXPECT_EQ(r.exec.actions.size(), 6u); }},
        {"a loop limit above 20 is clamped",
         R"({"type": "workflow", "workflow": {"loop_limit": 99, "steps": [{"while": null, "steps": ["a"]}]}})",
         [](RunCase& r) { EXPECT_EQ(r.exec.actions.size(), 20u); }},
        {"max_steps that is not a number is 30; too large is 120",
         R"({"type": "workflow", "workflow": {"max_steps": "lots", "steps": ["a"]}})",
         [](RunCase& r) { EXPECT_EQ(r.result["max_steps"], 30); }},
        {"max_steps above the cap",
         R"({"type": "workflow", "workflow": {"max_steps": 500.9, "steps": ["a"]}})",
         [](RunCase& r) { EXPECT_EQ(r.result["max_steps"], 120); }},
        {"max_steps below one", R"({"type": "workflow", "workflow": {"max_steps": 0, "steps": ["a", "b"]}})",
         [](RunCase& r) {
             // 0 is raised to 1, so only a runs. The rows above show the other clamps: a
             // non-number gives 30, 500.9 is capped at 120, loop_limit defaults to 6 and is capped
             // at 20, and max_iter may not exceed it.
             EXPECT_EQ(r.result["max_steps"], 1);
             EXPECT_EQ(r.exec.actions.size(), 1u);
         }},
        {"the depth limit skips deeper lists, keeps the run ok and notes it",
         R"({"type": "workflow", "workflow": {"steps": [{"steps": [{"steps": [{"steps": [{"steps": [{"steps": [{"steps": [{"steps": [{"steps": ["depth8", {"steps": ["depth9"]}]}]}]}]}]}]}]}]}, "after"]}})",
         [](RunCase& r) {
             // Eight nested lists still run, so depth8 is sent. The ninth list becomes a skipped
             // row naming the limit, and after still runs because the depth limit does not halt
             // the run.
             EXPECT_EQ(r.result["ok"], true);
             ASSERT_EQ(r.exec.actions.size(), 2u);
             EXPECT_EQ(r.exec.actions[0]["message"], "depth8");
             EXPECT_EQ(r.exec.actions[1]["message"], "after");
             EXPECT_EQ(statuses(r), (V{"done", "skipped", "done"}));
             EXPECT_EQ(r.result["plan_table"][1]["result"], "depth limit 8 reached: 1 step(s) not run");
         }},
        {"an invalid body", R"({"type": "workflow", "workflow": "just text"})",
         [](RunCase& r) {
             // A text body gets this exact four-key result, and no step runs.
             EXPECT_EQ(
                 r.result,
                 Json::parse(
                     R"({"ok": false, "error": "invalid workflow payload", "executed": 0, "results": []})"));
         }},
        {"an error escaping the run gives the error result",
         R"({"type": "workflow", "name": "w", "workflow": {"steps": ["a"]}})",
         [](RunCase& r) {
             // An ordinary exception from the executor is caught and returned as an error result.
             // The result has the run's name and the default max_steps of 30, executed stays 0,
             // and there are no plan, table or named fields.
             EXPECT_EQ(
                 r.result,
                 Json::parse(R"({"ok": false, "name": "w", "executed": 0, "max_steps": 30, "results": [],
                                                "error": "executor exploded"})"));
         },
         [](RunCase& r) {
             // Every executor call throws, so the run fails on its first step.
             r.exec.respond = [](const Json&) -> Json { throw std::runtime_error("executor exploded"); };
         }},
    });
}

// Decisions choose among branches against a state snapshot. Each case shows which branch's steps
// reach the executor.
TEST(WorkflowRunner, Decisions) {
    run_cases({
        {"branches are chosen against the snapshot itself: time.hour and state.time.hour both work",
         R"({"type": "agent_decision", "decision": {"branches": [
              {"if": {"path": "time.hour", "op": "<", "value": 6}, "then": ["early"]},
              {"when": {"path": "state.time.hour", "op": ">=", "value": 18}, "do": ["evening"]},
              {"then": ["always"]}]}})",
         [](RunCase& r) {
             // The fake snapshot's hour is 20, so the first branch fails, the evening branch
             // matches and runs, and the default branch after it does not. One snapshot serves
             // every condition.
             ASSERT_EQ(r.exec.actions.size(), 1u);
             EXPECT_EQ(r.exec.actions[0]["message"], "evening");
             EXPECT_EQ(r.result["name"], "agent_decision");
             EXPECT_EQ(r.hooks->snapshot_calls, 1);
         }},
        {"no branch matches and there is no default: nothing runs, ok",
         R"({"type": "agent_decision", "decision": {"name": "d", "branches": [{"if": false, "then": ["x"]}]}})",
         [](RunCase& r) {
             // With no match and no default, nothing runs. The run is ok, and its name comes from
             // the decision object.
             EXPECT_TRUE(r.exec.actions.empty());
             EXPECT_EQ(r.result["ok"], true);
             EXPECT_EQ(r.result["executed"], 0);
             EXPECT_EQ(r.result["name"], "d");
         }},
        {"no branch matches: the default runs",
         R"({"type": "agent_decision", "branches": [{"if": "time.missing", "then": ["x"]}], "else": ["fallback"]})",
         [](RunCase& r) { EXPECT_EQ(r.exec.actions.at(0)["message"], "fallback"); }},
        {"single-condition form: a conditional step against the reference context",
         R"({"type": "agent_decision", "decision": {"when": "state.time.is_night", "if_true": ["night"], "if_false": ["day"],
             "max_steps": 5}})",
         [](RunCase& r) {
             // is_night is true in the fake snapshot, so night runs. max_steps is read from inside
             // the decision object.
             EXPECT_EQ(r.exec.actions.at(0)["message"], "night");
             EXPECT_EQ(r.result["max_steps"], 5);
         }},
        {"single-condition form without a condition takes the true side",
         R"({"type": "agent_decision", "then": ["yes"], "else": ["no"]})",
         [](RunCase& r) { EXPECT_EQ(r.exec.actions.at(0)["message"], "yes"); }},
        {"in a workflow, state.time.hour reads the snapshot but time.hour does not",
         R"({"type": "workflow", "workflow": {"steps": [
              {"if": {"path": "state.time.hour", "op": ">=", "value": 18}, "then": ["A"], "else": ["B"]},
              {"if": {"path": "time.hour", "op": ">=", "value": 18}, "then": ["C"], "else": ["D"]}]}})",
         [](RunCase& r) {
             // In a workflow only the state. prefix reaches the snapshot, so time.hour resolves to
             // nothing and the second condition takes else.
             ASSERT_EQ(r.exec.actions.size(), 2u);
             EXPECT_EQ(r.exec.actions[0]["message"], "A");
             EXPECT_EQ(r.exec.actions[1]["message"], "D");
         }},
        {"a decision step with only branches runs as an agent_decision action keeping id, label and "
         "tolerance",
         R"({"type": "workflow", "workflow": {"steps": [
              {"id": "pick", "label": "Choose", "continue_on_error": true,
               "decision": {"branches": [{"if": "time.is_night", "then": ["{{x.y}}"]}]}}, "after"]}})",
         [](RunCase& r) {
             // A decision with only branches is sent as one agent_decision action carrying the
             // step's id, label and continue_on_error, with its templates left as written. The
             // setup makes that action fail, so its row is failed, but after still runs and the
             // run stays ok.
             ASSERT_EQ(r.exec.actions.size(), 2u);
             EXPECT_EQ(
                 r.exec.actions[0],
                 Json::parse(R"({"type": "agent_decision", "decision": {"branches": [{"if": "time.is_night",
                           "then": ["{{x.y}}"]}]}, "id": "pick", "label": "Choose", "continue_on_error": true})"));
             EXPECT_EQ(r.result["ok"], true); // the inner failure is tolerated
             EXPECT_EQ(statuses(r), (V{"failed", "done"}));
             EXPECT_TRUE(r.result["named"].contains("pick"));
         },
         [](RunCase& r) {
             // Every action succeeds except agent_decision ones.
             r.exec.respond = [](const Json& a) {
                 return Json{{"type", a["type"]}, {"ok", a["type"] != "agent_decision"}, {"result", "r"}};
             };
         }},
        {"a decision step with if reads as a conditional",
         R"({"type": "workflow", "workflow": {"steps": [{"decision": {"if": false, "then": ["t"], "else": ["e"]}}]}})",
         [](RunCase& r) { EXPECT_EQ(r.exec.actions.at(0)["message"], "e"); }},
    });
}

// Titles come from each step's type and key fields. Defaults apply, such as list_servers for mcp
// and read for file, and shell is shown as command. The final {"x": 1} step adds no title, so 13
// steps give 12 titles, and the same list appears as plan in the run result.
TEST(WorkflowRunner, ResultShapeTitlesAndTrace) {
    FakeExecutor exec;
    auto hooks = std::make_shared<FakeHooks>();
    AgentDecisionLayer runner(exec, hooks);
    Json action = Json::parse(R"({"type": "workflow", "workflow": {"name": "report", "steps": [
        {"id": "img", "type": "image_search", "image_search": {"query": "cats"}},
        {"type": "command", "cmd": "ls -la"},
        {"type": "office", "app": "word", "operation": "build_document"},
        {"type": "skill", "operation": "create", "skill_name": "lib_demo"},
        {"type": "notify", "channel": ["telegram"]},
        {"type": "mcp", "server": "fs"},
        {"type": "file"},
        {"type": "shell", "command": "pwd"},
        {"type": "custom_thing"},
        {"label": "A labelled step that is long enough to be cut at eighty characters when it is shown", "type": "x"},
        {"if": true}, {"loop": {"max_iter": 1}}, {"x": 1}]}})");
    Json preview = runner.preview_plan(action);
    Json expected = Json::parse(R"(["image_search:cats", "command:ls -la", "office:word:build_document",
        "skill:create:lib_demo", "notify:[\"telegram\"]", "mcp:fs:list_servers", "file:read", "command:pwd",
        "custom_thing", "LABEL", "conditional branch", "loop"])");
    // short_text cuts the label to 80 characters and appends the truncated marker, which the next
    // line confirms.
    expected[9] = dz::short_text(action["workflow"]["steps"][9]["label"].get<std::string>(), 80);
    EXPECT_NE(expected[9].get<std::string>().find("...(truncated)"), std::string::npos);
    EXPECT_EQ(preview, expected);

    Json result = runner.run(action);
    EXPECT_EQ(result["plan"], expected);
    for (const char* key :
         {"ok", "name", "executed", "max_steps", "plan", "plan_table", "halted", "error", "named", "results"})
        EXPECT_TRUE(result.contains(key)) << key;
    EXPECT_EQ(result["executed"], 11);
    // A row's result is the executor's reply dumped as JSON text with ", " separators. The fake
    // replies with result ran and null data.
    EXPECT_EQ(result["plan_table"][0],
              Json::parse(R"({"step": "image_search:cats", "status": "done", "ok": true,
                  "result": "{\"type\": \"image_search\", \"ok\": true, \"result\": \"ran\", \"data\": null}"})"));
    // Start and end trace entries per action step, with the step title and the result text.
    ASSERT_GE(hooks->traces.size(), 2u);
    // Each action step adds a start trace with its title and an end trace. The end trace joins the
    // title and the result with | and is marked executing and running.
    EXPECT_EQ(hooks->traces[0].kind, "step");
    EXPECT_EQ(hooks->traces[0].summary, "開始執行步驟");
    EXPECT_EQ(hooks->traces[0].detail, "image_search:cats");
    EXPECT_EQ(hooks->traces[1].summary, "步驟完成");
    EXPECT_EQ(hooks->traces[1].stage, "executing");
    EXPECT_EQ(hooks->traces[1].status, "running");
    EXPECT_EQ(hooks->traces[1].detail, "image_search:cats | {\"type\": \"image_search\", \"ok\": true, "
                                       "\"result\": \"ran\", \"data\": null}");
    EXPECT_EQ(hooks->current_steps.front(), "image_search:cats");
}

// Twenty batch steps each return eight results. The 160 entries are cut to the first 120, and the
// 15 plan lines to 12, while the plan table keeps one row per step, 20 in all.
TEST(WorkflowRunner, PlanAndResultListsAreCapped) {
    FakeExecutor exec;
    auto hooks = std::make_shared<FakeHooks>();
    AgentDecisionLayer runner(exec, hooks);
    Json steps = Json::array();
    for (int i = 0; i < 20; ++i)
        steps.push_back(Json{{"type", "batch"}, {"n", i}});
    exec.respond = [](const Json& a) {
        Json out = Json::array();
        for (int k = 0; k < 8; ++k)
            out.push_back(Json{{"type", "message"}, {"ok", true}, {"result", a["n"]}});
        return out;
    };
    Json plan = Json::array();
    for (int i = 0; i < 15; ++i)
        plan.push_back("line " + std::to_string(i));
    Json result = runner.run(Json{{"type", "workflow"}, {"workflow", {{"steps", steps}, {"plan", plan}}}});
    EXPECT_EQ(result["results"].size(), 120u); // the first 120 of 160
    EXPECT_EQ(result["results"][0]["result"], 0);
    EXPECT_EQ(result["plan"].size(), 12u);
    EXPECT_EQ(result["plan_table"].size(), 20u);
}

// workflow_web_result wraps a run. Its result is "executed N step(s)" when the run is ok. A
// message overrides that text, and an error replaces it and is cut to 320 characters. data holds
// the run unchanged.
TEST(WorkflowRunner, WebResultText) {
    struct Case {
        Json run;
        bool ok;
        std::string text;
    } cases[] = {
        {Json::parse(R"({"ok": true, "executed": 3, "error": ""})"), true, "executed 3 step(s)"},
        {Json::parse(R"({"ok": false, "executed": 1, "error": "workflow stopped because a step failed"})"),
         false, "workflow stopped because a step failed"},
        {Json::parse(R"({"ok": true, "executed": 0, "error": "", "message": "nothing to do"})"), true,
         "nothing to do"},
        {Json{{"ok", false}, {"error", std::string(400, 'e')}}, false,
         std::string(320, 'e') + "...(truncated)"},
    };
    for (const auto& c : cases) {
        // The second argument becomes the wrapper's type.
        Json r = dz::actions::workflow_web_result(c.run, "multi_skill");
        EXPECT_EQ(r["type"], "multi_skill");
        EXPECT_EQ(r["ok"], c.ok);
        EXPECT_EQ(r["result"], c.text);
        EXPECT_EQ(r["data"], c.run);
    }
}
