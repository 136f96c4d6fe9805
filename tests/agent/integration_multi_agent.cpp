// The multi-agent route against the mock chat provider, scripted by role: planner, skill writers and
// executor, the plan merge with the brief, the quality gate, stops between roles, and the repair role.
#include "agent_test_env.hpp"

#include "actions/dispatch/dispatcher.hpp"
#include "agent/roles/multi_agent_pipeline.hpp"
#include "agent/routing/main_prompt.hpp"
#include "core/context_store.hpp"
#include "core/text.hpp"
#include "security/policy.hpp"

#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace dz::agent::test {
namespace {

namespace fs = std::filesystem;

// The first row has an id and a title but no goal or criteria, and the second row has only a goal
// and criteria. The pipeline's filling of missing fields therefore shows in the plan text checked
// later.
const Json kTwoStepPlan{
    {"summary", "write the result file"},
    {"task_type", "complex"},
    {"plan", Json::array({Json{{"id", "write"}, {"title", "Write the file"}, {"needs_skill", false}},
                          Json{{"goal", "Check the file"}, {"success_criteria", "file not empty"}}})},
    {"notes", "keep it small"},
    {"requires_repairs", false}};

// Counts matching entries among the 1200 most recent web log records; the writer test uses it to
// wait for a completion log.
int count_logs(const std::string& needle) {
    int n = 0;
    for (const auto& rec : get_web_logs(1200))
        if (json_str(rec, "text").find(needle) != std::string::npos) ++n;
    return n;
}

Json simple_command(const std::string& command) {
    return Json{{"type", "command"}, {"command", command}};
}

TEST_F(RoleTest, ComplexRequestReachesPlannerAndExecutorAndTheWorkflowRuns) {
    const fs::path out = rt->root / "out";
    const std::string request = "create outputs/result.txt then write done into it and verify";
    // script_role answers each role's prompt with the given JSON.
    script_role(PLANNER, kTwoStepPlan);
    const Json workflow{
        {"type", "workflow"},
        {"workflow",
         Json{{"name", "result_file"},
              {"plan", Json::array({"write the result file", "verify it"})},
              {"steps",
               Json::array(
                   {Json{{"id", "write"},
                         {"label", "write result"},
                         {"action", simple_command("mkdir -p '" + out.string() + "' && printf done > '" +
                                                   (out / "result.txt").string() + "'")}},
                    Json{{"id", "check"},
                         {"action", simple_command("test -s '" + (out / "result.txt").string() + "'")}}})}}}};
    script_role(EXECUTOR, workflow);

    const Json data{{"message", request}, {"source", "web"}, {"execute", true}};
    OpResult answer = run_multi_agent_pipeline("web_chat", data, bundle("deep_workflow"));
    ASSERT_TRUE(answer.ok) << answer.result.dump();

    // Planner first, executor second; the deep-workflow bonus rides on both budgets (the executor's 2400 is
    // capped by the provider at 2200).
    const auto chats = mock.chat_requests();
    // Exactly two calls, because neither plan row needs a skill, so no writer runs.
    ASSERT_EQ(chats.size(), 2u);
    const std::string planner_prompt = testing::MockChatProvider::request_prompt(chats[0]);
    const std::string executor_prompt = testing::MockChatProvider::request_prompt(chats[1]);
    EXPECT_EQ(planner_prompt.rfind(PLANNER, 0), 0u);
    EXPECT_NE(planner_prompt.find("Original user request:\n" + request), std::string::npos);
    EXPECT_NE(planner_prompt.find("{{\"summary\":\"...\""),
              std::string::npos); // doubled braces sent as written
    // 1700 is the planner budget with the deep_workflow bonus.
    EXPECT_EQ(chats[0].json()->at("max_tokens"), 1700);
    // The executor's prompt begins with the router's main prompt, its event data the request and the plan.
    EXPECT_EQ(executor_prompt.rfind(std::string(main_prompt_template().substr(0, 40)), 0), 0u);
    const std::size_t event_at = executor_prompt.find("- event_type: web_chat\n- event_data: {");
    ASSERT_NE(event_at, std::string::npos);
    EXPECT_NE(executor_prompt.find("\"original_request\": \"" + request + "\"", event_at), std::string::npos);
    EXPECT_NE(executor_prompt.find(std::string("\n\n") + EXECUTOR), std::string::npos);
    EXPECT_NE(executor_prompt.find("Planner summary:\n{\"summary\": \"write the result file\""),
              std::string::npos);
    EXPECT_EQ(chats[1].json()->at("max_tokens"), 2200);

    const Json& payload = answer.result;
    EXPECT_EQ(payload["type"], "workflow");
    const Json task = current_task();
    EXPECT_EQ(payload["agent_task_id"], task["id"]);
    // Each line reads number, title, skill column, goal and verify criterion. Row 1 had no goal,
    // so its title stands in and the criterion defaults. Row 2 had no title, so its goal stands
    // in.
    EXPECT_EQ(payload["agent_plan_text"],
              "1. Write the file | no new skill | Write the file | verify: step output verified\n"
              "2. Check the file | no new skill | Check the file | verify: file not empty");
    EXPECT_EQ(payload["agent_created_skills"], Json::array());
    EXPECT_EQ(task["status"], "done");
    EXPECT_EQ(task["source"], "web");
    EXPECT_EQ(task["original_request"], request);
    EXPECT_EQ(task["plan"].size(), 2u);
    // Rows without an id are numbered by position.
    EXPECT_EQ(task["plan"][1]["id"], "step_2");
    // The stored plan text is prefixed by the brief's mode and by the artifact path taken from the
    // request.
    EXPECT_EQ(json_str(task, "plan_text")
                  .rfind("Codex mode: deep_workflow\nRequested artifacts: outputs/result.txt\n1. ", 0),
              0u);
    std::vector<std::string> summaries;
    for (const auto& t : task["trace"])
        summaries.push_back(json_str(t, "summary"));
    EXPECT_EQ(summaries, (std::vector<std::string>{"任務已進入 Agent 模式", "1. first line", "2. second line",
                                                   "流程表已完成", "可執行動作已就緒"}));
    // The plan is kept as a workspace note named after the task.
    int plan_notes = 0;
    // Exactly one file in workspace_memory must hold the plan; finding none or two fails.
    for (const auto& entry : fs::directory_iterator(rt->data / "workspace_memory"))
        if (testing::read_file(entry.path()).find("1. Write the file | no new skill") != std::string::npos)
            ++plan_notes;
    EXPECT_EQ(plan_notes, 1);

    // The returned workflow runs as the web route would run it, and its first step's printf must
    // leave "done".
    const Json results = actions::execute_actions_for_web(payload, 60.0);
    EXPECT_EQ(testing::read_file(out / "result.txt"), "done") << results.dump();
}

// Both plan rows are malformed, a string and a number, so they are dropped. The plan left empty is
// replaced by the workflow brief's four phases.
TEST_F(RoleTest, EmptyPlanGetsTheBriefsPhases) {
    script_role(PLANNER, Json{{"summary", "s"},
                              {"plan", Json::array({"not a row", 3})},
                              {"notes", Json::array({"  ", "mine"})}});
    script_role(EXECUTOR, simple_command("true"));
    Json b = bundle("workflow");
    b.erase("codex_brief_json"); // the prompts then show the brief object itself
    OpResult answer = run_multi_agent_pipeline("cli_chat", Json{{"text", "run the checks"}}, b);
    ASSERT_TRUE(answer.ok) << answer.result.dump();
    const Json plan = answer.result["agent_plan"];
    ASSERT_EQ(plan.size(), 4u);
    // A phase row gets an id of the form codex_N, a generic title, the brief's goal, and default
    // skill, bridge, modality and criteria fields.
    EXPECT_EQ(plan[0], (Json{{"id", "codex_1"},
                             {"title", "Codex phase 1"},
                             {"goal", "inspect memory first"},
                             {"needs_skill", false},
                             {"skill_name", ""},
                             {"skill_purpose", ""},
                             {"reuse_existing_skill", "none"},
                             {"bridge_strategy", "mixed"},
                             {"modality", Json::array({"command", "run", "file"})},
                             {"success_criteria", "phase completed and verified"}}));
    EXPECT_EQ(plan[3]["goal"], "verify saved files");
    // The planner's budget carries the workflow bonus.
    EXPECT_EQ(requests_for(PLANNER).at(0).json()->at("max_tokens"), 1350);
    EXPECT_NE(testing::MockChatProvider::request_prompt(requests_for(PLANNER).at(0))
                  .find("- codex_brief: {\"mode\": \"workflow\", \"requested_artifacts\""),
              std::string::npos);
    // The source defaults to the event type.
    EXPECT_EQ(current_task()["source"], "cli_chat");
}

// Neither a JSON array nor plain prose is a usable plan. Both fail with the same message, before
// the executor is ever asked.
TEST_F(RoleTest, InvalidPlannerAnswerIsRejected) {
    struct Case {
        std::string answer;
        std::string error;
    } cases[] = {
        {"[1, 2, 3]", "planner returned invalid payload"},
        {"I would rather not plan this.", "planner returned invalid payload"},
    };
    for (const auto& c : cases) {
        // Rules and recorded requests are cleared for each case, so the count below sees only this
        // case's call.
        mock.clear_rules();
        mock.clear_requests();
        // A raw text rule is used so the planner's answer need not be a JSON object.
        mock.script(testing::MockRule{.prompt_contains = PLANNER, .text = c.answer});
        script_role(EXECUTOR, simple_command("true"));
        OpResult answer =
            run_multi_agent_pipeline("web_chat", Json{{"text", "plan something big"}}, bundle("workflow"));
        EXPECT_FALSE(answer.ok) << c.answer;
        EXPECT_EQ(answer.result, c.error) << c.answer;
        EXPECT_EQ(mock.chat_requests().size(), 1u) << "the executor must not run";
        const Json task = current_task();
        EXPECT_EQ(task["stage"], "planning_failed");
        EXPECT_EQ(task["status"], "error");
        EXPECT_EQ(task["trace"].back()["summary"], "Planner 失敗");
    }
}

TEST_F(RoleTest, ExecutorPayloadWithoutStepsIsRejectedWithAReflection) {
    script_role(PLANNER, kTwoStepPlan);
    // An object with only a summary has no action and no workflow step, so the executor's answer
    // is rejected and a reflection is recorded.
    script_role(EXECUTOR, Json{{"summary", "nothing to do"}});
    OpResult answer =
        run_multi_agent_pipeline("web_chat", Json{{"text", "tidy the folder"}}, bundle("direct"));
    ASSERT_FALSE(answer.ok);
    // Wrapping the result in an object lets json_str read it whatever its type, so a non-string
    // error fails the prefix check instead of throwing.
    EXPECT_EQ(json_str(Json{{"e", answer.result}}, "e").rfind("executor payload rejected: ", 0), 0u);
    EXPECT_NE(answer.result.get<std::string>().find("payload has no actionable steps"), std::string::npos);
    const Json task = current_task();
    EXPECT_EQ(task["stage"], "execution_failed");
    EXPECT_EQ(task["reflection"]["status"], "rejected");
    // The reflection keeps the original request text.
    EXPECT_EQ(task["reflection"]["request"], "tidy the folder");
}

// Three writers on a pool of two: the first one's model answer is held until the third has been created, so
// the records come back in completion order; the second's answer lingers a moment so that a third
// concurrent writer would be seen. The skills are created in the runtime's skill library.
TEST_F(RoleTest, ThreeSkillSpecsRunAtMostTwoWritersAtOnceInCompletionOrder) {
    // Three rows each need a differently named skill, so three writer calls follow.
    Json rows = Json::array();
    for (const char* name : {"lib_slow", "lib_fast", "lib_third"})
        rows.push_back(Json{{"id", std::string("make_") + name},
                            {"title", name},
                            {"needs_skill", true},
                            {"skill_name", name}});
    script_role(PLANNER, Json{{"summary", "three skills"}, {"plan", rows}});

    std::mutex mu;
    std::condition_variable cv;
    int in_flight = 0, max_in_flight = 0;
    bool third_done = false;
    // Runs inside each writer's model answer under one lock. It records the peak number of answers
    // in progress, holds lib_slow until lib_third is done, and holds lib_fast until a third writer
    // appears or 800 ms pass.
    auto writer_turn = [&](const std::string& name) {
        std::unique_lock lock(mu);
        max_in_flight = std::max(max_in_flight, ++in_flight);
        cv.notify_all();
        if (name == "lib_slow") {
            // lib_slow keeps its pool slot while waiting, so lib_third can only run in the slot
            // that lib_fast frees.
            cv.wait(lock, [&] { return third_done; });
            // The third writer's records are in once its completion is logged.
            for (int i = 0;
                 i < 1000 && count_logs("[AGENT_SKILL][writer_done] make_lib_third records=1") == 0; ++i)
                cv.wait_for(lock, std::chrono::milliseconds(10));
        }
        if (name == "lib_fast")
            cv.wait_for(lock, std::chrono::milliseconds(800), [&] { return in_flight >= 3; });
        if (name == "lib_third") third_done = true;
        --in_flight;
        cv.notify_all();
    };
    for (const char* name : {"lib_slow", "lib_fast", "lib_third"}) {
        // module_name drops the four-character prefix, so lib_slow becomes slow.
        const Json answer{{"skills", Json::array({Json{{"name", name},
                                                       {"module_name", std::string(name).substr(4)},
                                                       {"readme", "helper"},
                                                       {"python_code", "def run():\n    return 1\n"}}})}};
        // Each rule matches only the writer prompt naming its own skill, so each writer gets its
        // own answer, and the callback runs writer_turn with that skill's name.
        mock.script(testing::MockRule{
            .prompt_contains = std::string("\"name\": \"") + name + "\"",
            .text = answer.dump(),
            .on_answer = [&writer_turn, name](const testing::RecordedRequest&) { writer_turn(name); }});
    }
    script_role(EXECUTOR, simple_command("true"));

    OpResult answer = run_multi_agent_pipeline("web_chat", Json{{"text", "build three reusable tools"}},
                                               bundle("workflow"));
    ASSERT_TRUE(answer.ok) << answer.result.dump();
    // The peak must be exactly two: a lower peak would mean the writers ran one at a time, a
    // higher one that the pool limit was broken.
    EXPECT_EQ(max_in_flight, 2);
    const Json records = answer.result["agent_created_skills"];
    ASSERT_EQ(records.size(), 3u);
    std::vector<std::string> order;
    for (const auto& r : records) {
        order.push_back(json_str(r, "name"));
        EXPECT_TRUE(json_bool(r, "ok")) << r.dump();
        EXPECT_TRUE(fs::is_directory(rt->base / json_str(r, "name"))) << r.dump();
    }
    // Completion order follows the choreography: lib_fast after its 800 ms wait, then lib_third in
    // the freed slot, then lib_slow last.
    EXPECT_EQ(order, (std::vector<std::string>{"lib_fast", "lib_third", "lib_slow"}));
    EXPECT_EQ(current_task()["created_skills"], records);
    EXPECT_EQ(requests_for(WRITER).size(), 3u);
    EXPECT_EQ(requests_for(WRITER).at(0).json()->at("max_tokens"),
              2200); // 2200 + 250, capped by the provider
    // The executor's prompt reports each skill that became ready.
    EXPECT_NE(testing::MockChatProvider::request_prompt(requests_for(EXECUTOR).at(0))
                  .find("skill ready: lib_third"),
              std::string::npos);
}

// Writing a skill is a tool use: only while executing and with the policy's "skill" switch on; the skill is
// then created in the runtime's skill library.
TEST_F(RoleTest, SkillWritingFollowsTheExecuteFlagAndThePolicy) {
    // Every case runs the same one-row plan needing lib_gap; only the execute flag and the
    // policy's skill switch vary.
    struct Case {
        bool execute;
        bool skill_tool;
        std::size_t writer_calls;
        std::string record_result; // empty: no record
        bool created;
    } cases[] = {
        {false, true, 0, "", false},
        {true, false, 0, "skill writing refused: ", false},
        {true, true, 1, "skill ready: lib_gap", true}, // last: a usable lib_gap is no gap for later rows
    };
    for (const auto& c : cases) {
        mock.clear_rules();
        mock.clear_requests();
        // The whole policy is replaced for each case, so the skill permission is the only setting
        // that differs.
        security::set_security_policy(Json{{"tool_permissions", Json{{"skill", c.skill_tool}}}});
        script_role(
            PLANNER,
            Json{{"plan",
                  Json::array({Json{{"id", "s1"}, {"needs_skill", true}, {"skill_name", "lib_gap"}}})}});
        script_role(WRITER,
                    Json{{"skills", Json::array({Json{{"name", "lib_gap"},
                                                      {"python_code", "def run():\n    return 2\n"}}})}});
        script_role(EXECUTOR, simple_command("true"));
        OpResult answer = run_multi_agent_pipeline(
            "web_chat", Json{{"text", "fill the gap"}, {"execute", c.execute}}, bundle("direct"));
        ASSERT_TRUE(answer.ok) << answer.result.dump();
        EXPECT_EQ(requests_for(WRITER).size(), c.writer_calls) << c.execute << c.skill_tool;
        const Json records = answer.result["agent_created_skills"];
        // When not executing, no writer is called and no record is made.
        if (c.record_result.empty()) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(json_bool(records[0], "ok"), c.created) << records[0].dump();
        EXPECT_EQ(records[0]["name"], "lib_gap");
        const Json& result = records[0]["result"];
        // The message sits under result.message when result is an object; otherwise result itself
        // is the text.
        const std::string said =
            result.is_object() ? json_str(result, "message") : json_str(records[0], "result");
        // A prefix match, since the refusal text continues after its colon.
        EXPECT_EQ(said.rfind(c.record_result, 0), 0u) << records[0].dump();
        // The skill directory exists in the runtime's skill base only when creation succeeded.
        EXPECT_EQ(fs::is_directory(rt->base / "lib_gap"), c.created) << records[0].dump();
    }
}

// The stop control is polled between roles: a stop that arrives while the planner answers takes effect at
// the "plan_ready" poll, before any other role runs.
TEST_F(RoleTest, StopDuringThePlannerCallRaisesAtTheNextPoll) {
    // A raw handler answers chat calls. It requests the stop while the planner's request is in
    // flight, then still returns a valid plan, so only the poll can end the run.
    mock.server().on("POST", "/v1/chat/completions", [](const testing::RecordedRequest&) {
        tasks::request_current_task_stop("user_stop");
        const Json wire{
            {"choices",
             Json::array({Json{{"index", 0},
                               {"message", Json{{"role", "assistant"}, {"content", kTwoStepPlan.dump()}}},
                               {"finish_reason", "stop"}}})}};
        return testing::ScriptedAnswer{200, wire.dump()};
    });
    try {
        run_multi_agent_pipeline("web_chat", Json{{"text", "a long job"}}, bundle("workflow"));
        // Returning normally would mean no poll saw the stop.
        FAIL() << "the stop was not raised";
    } catch (const tasks::TaskCancelledError& e) {
        // The exception text names the poll that caught the stop.
        EXPECT_NE(std::string(e.what()).find("plan_ready"), std::string::npos) << e.what();
    }
    // Only the planner call reached the server.
    EXPECT_EQ(mock.server().request_count(), 1u);
    const Json task = current_task();
    // The plan is never stored and the plan-done trace entry is never written, because the stop is
    // raised before either.
    EXPECT_TRUE(task["plan"].empty());
    for (const auto& t : task["trace"])
        EXPECT_NE(t["summary"], "流程表已完成");
}

// After a failed action the repair role is asked once and its payload is executable as it stands.
TEST_F(RoleTest, FailingActionReachesTheRepairRoleOnceAndItsPayloadRuns) {
    const fs::path fixed = rt->root / "fixed.txt";
    // cat of a path that does not exist fails, leaving exactly one failure record for the repair
    // role.
    const Json failed_payload = simple_command("cat '" + (rt->root / "missing.txt").string() + "'");
    Json failures = Json::array();
    for (const auto& r : actions::execute_actions_for_web(failed_payload, 30.0))
        if (!json_bool(r, "ok", true)) failures.push_back(r);
    ASSERT_EQ(failures.size(), 1u);

    // Without failures nothing is asked.
    OpResult none = run_agent_repair_pipeline("read the notes", failed_payload, Json::array());
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.result, "no failures");
    EXPECT_TRUE(mock.chat_requests().empty());

    script_role(REPAIR,
                Json{{"type", "batch"},
                     {"actions", Json::array({simple_command("printf fixed > '" + fixed.string() + "'")})}});
    OpResult answer = run_agent_repair_pipeline("read the notes", failed_payload, failures);
    ASSERT_TRUE(answer.ok) << answer.result.dump();
    const auto asked = requests_for(REPAIR);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(mock.chat_requests().size(), 1u);
    const std::string prompt = testing::MockChatProvider::request_prompt(asked[0]);
    // The failure record, including the missing path, is passed into the repair prompt.
    EXPECT_NE(prompt.find("missing.txt"), std::string::npos);
    // 1400 is the repair role's budget.
    EXPECT_EQ(asked[0].json()->at("max_tokens"), 1400);
    EXPECT_EQ(current_task()["stage"], "repair_ready");

    // The repair's batch, run exactly as returned, must write "fixed".
    const Json results = actions::execute_actions_for_web(answer.result, 30.0);
    EXPECT_EQ(testing::read_file(fixed), "fixed") << results.dump();
}

} // namespace
} // namespace dz::agent::test
