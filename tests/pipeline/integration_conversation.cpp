// The conversation pipeline in process: real bash for the actions, the mock chat provider for the model,
// a fake repair role installed through the agent hooks.
#include "pipeline_test_env.hpp"

#include "agent/multi_agent_register.hpp"
#include "core/context_store.hpp"
#include "pipeline/conversation.hpp"

namespace dz::pipeline::test {
namespace {

const char* const kReplyFields[] = {"ok",
                                    "response",
                                    "text",
                                    "executed",
                                    "failed_count",
                                    "execution_results",
                                    "execution_error",
                                    "agent_plan_text",
                                    "agent_state",
                                    "repair_attempted",
                                    "repair_payload",
                                    "repair_results",
                                    "repair_error",
                                    "followup_response",
                                    "followup_execution_results",
                                    "local_fallback_payload",
                                    "local_fallback_results",
                                    "local_fallback_error",
                                    "recovery_ticket",
                                    "all_execution_results",
                                    "ai_error_summary",
                                    "provider_key_diagnostics"};

void expect_every_field(const Json& doc) {
    for (const char* f : kReplyFields)
        EXPECT_TRUE(doc.contains(f)) << "missing " << f;
}

// The history holds each task once, and the current record is terminal.
void expect_one_terminal_task(const std::string& status) {
    Json store = tasks::load_agent_task_store();
    const std::string id = store["current"]["id"].get<std::string>();
    EXPECT_EQ(store["current"]["status"], status);
    int seen = 0;
    for (const auto& h : store["history"])
        if (h["id"] == id) ++seen;
    EXPECT_EQ(seen, 1);
}

TEST_F(PipelineTest, FencedCommandWritesTheRequestedFile) {
    const std::string target = (rt->work / "notes" / "done.txt").string();
    std::filesystem::create_directories(rt->work / "notes");
    mock.set_default_text(fenced(Json{{"type", "command"}, {"command", "printf done > '" + target + "'"}}));
    Json doc = process_remote_chat_message("please create " + target + " containing the word done", "cli",
                                           "cli_chat");
    expect_every_field(doc);
    EXPECT_EQ(doc["ok"], true) << doc.dump(2);
    EXPECT_EQ(doc["executed"], true);
    EXPECT_EQ(doc["failed_count"], 0);
    EXPECT_EQ(dz::testing::read_file(target), "done");
    EXPECT_EQ(doc["response"]["type"], "command");
    EXPECT_EQ(doc["all_execution_results"], doc["execution_results"]);
    const std::string text = doc["text"].get<std::string>();
    EXPECT_EQ(text.rfind("結論\n- 任務已完成，產物已建立。 已確認：" + target, 0), 0u) << text;
    expect_one_terminal_task("done");
    EXPECT_EQ(tasks::load_agent_task_store()["current"]["reflection"]["status"], "done");
    EXPECT_EQ(count_logs("[CLI_CHAT][user] please create"), 1);
}

TEST_F(PipelineTest, GreetingNeedsNoModel) {
    Json doc = process_remote_chat_message("你好", "web", "web_chat");
    EXPECT_EQ(doc["ok"], true);
    EXPECT_EQ(doc["text"], "你好，我在。");
    EXPECT_EQ(doc["executed"], false);
    expect_every_field(doc);
    EXPECT_TRUE(mock.chat_requests().empty());
    expect_one_terminal_task("done");
    EXPECT_EQ(process_remote_chat_message("  ", "web", "web_chat"),
              (Json{{"ok", false}, {"error", "empty message"}}));
}

TEST_F(PipelineTest, FailingActionGetsOneRepairRoundThatFixesIt) {
    const std::string fixed = (rt->work / "fixed.txt").string();
    int repair_calls = 0;
    Json seen_failures;
    agent::set_repair_runner([&](std::string_view request, const Json& failed_payload, const Json& failures) {
        ++repair_calls;
        EXPECT_EQ(request, "run the nightly cleanup job");
        EXPECT_EQ(failed_payload["type"], "command");
        seen_failures = failures;
        return OpResult::success(Json{{"type", "command"}, {"command", "printf fixed > '" + fixed + "'"}});
    });
    mock.set_default_text(fenced(Json{{"type", "command"}, {"command", "exit 3"}}));
    mock.script(dz::testing::MockRule{.prompt_contains = "- event_type: task_completed",
                                      .text = R"({"type": "none"})"});
    Json doc = process_remote_chat_message("run the nightly cleanup job", "cli", "cli_chat");
    EXPECT_EQ(repair_calls, 1);
    ASSERT_EQ(seen_failures.size(), 1u);
    EXPECT_EQ(seen_failures[0]["type"], "command");
    EXPECT_EQ(doc["repair_attempted"], true);
    EXPECT_EQ(doc["repair_results"].size(), 1u);
    EXPECT_EQ(doc["followup_response"], nullptr);
    EXPECT_EQ(dz::testing::read_file(fixed), "fixed");
    EXPECT_EQ(doc["ok"], true) << doc.dump(2);
    EXPECT_EQ(doc["failed_count"], 0);
    Json repairs = tasks::load_agent_task_store()["current"]["repairs"];
    ASSERT_EQ(repairs.size(), 1u);
    EXPECT_EQ(repairs[0]["status"], "executed");
    expect_one_terminal_task("done");
}

TEST_F(PipelineTest, FailureWithoutFilesIsNeverReportedAsSuccess) {
    int repair_calls = 0;
    agent::set_repair_runner([&](std::string_view, const Json&, const Json&) {
        ++repair_calls;
        return OpResult::success(Json{{"type", "command"}, {"command", "exit 4"}});
    });
    Json filed;
    set_recovery_enqueuer([&](const Json& request) {
        filed = request;
        return OpResult::success(Json{{"id", "ticket-1"}});
    });
    mock.set_default_text(fenced(Json{{"type", "command"}, {"command", "exit 3"}}));
    mock.script(dz::testing::MockRule{.prompt_contains = "- event_type: task_completed",
                                      .text = R"({"type": "none"})"});
    Json doc = process_remote_chat_message("run the nightly cleanup job", "cli", "cli_chat");
    EXPECT_EQ(repair_calls, 1); // one round, even though the repaired step failed again
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["failed_count"], 2);
    const std::string text = doc["text"].get<std::string>();
    EXPECT_EQ(text.rfind("結論\n- 這輪任務還沒完全成功", 0), 0u) << text;
    EXPECT_NE(text.find("待修正步驟：command, command"), std::string::npos) << text;
    EXPECT_EQ(text.find("產物已建立"), std::string::npos);
    EXPECT_EQ(doc["recovery_ticket"], (Json{{"id", "ticket-1"}}));
    EXPECT_EQ(filed["reason"], "failures=2");
    EXPECT_EQ(filed["payload"]["command"], "exit 4");
    expect_one_terminal_task("error");
    EXPECT_EQ(tasks::load_agent_task_store()["current"]["stage"], "completed_with_issues");
}

// A repair that only answers (a message, or nothing to do) fixes nothing: the failed command stays
// unresolved and the request is not reported as done.
TEST_F(PipelineTest, RepairThatOnlyAnswersLeavesTheFailureOpen) {
    const Json answers[] = {Json{{"type", "message"}, {"message", "I fixed it"}}, Json{{"type", "none"}}};
    for (const Json& repair_answer : answers) {
        SCOPED_TRACE(repair_answer.dump());
        agent::set_repair_runner(
            [&](std::string_view, const Json&, const Json&) { return OpResult::success(repair_answer); });
        mock.set_default_text(fenced(Json{{"type", "command"}, {"command", "false"}}));
        mock.script(dz::testing::MockRule{.prompt_contains = "- event_type: task_completed",
                                          .text = R"({"type": "none"})"});
        Json doc =
            process_remote_chat_message("please write the summary to outputs/missing.txt", "web", "web_chat");
        EXPECT_EQ(doc["repair_attempted"], true);
        EXPECT_EQ(doc["ok"], false) << doc.dump(2);
        EXPECT_EQ(doc["failed_count"], 1);
        EXPECT_EQ(doc["text"].get<std::string>().find("任務大致完成"), std::string::npos) << doc["text"];
        EXPECT_FALSE(std::filesystem::exists(rt->work / "outputs" / "missing.txt"));
        expect_one_terminal_task("error");
    }
}

TEST_F(PipelineTest, NoExecutePreviewsAndRunsNothing) {
    const std::string target = (rt->work / "never.txt").string();
    mock.set_default_text(fenced(Json{{"type", "command"}, {"command", "printf x > '" + target + "'"}}));
    Json doc =
        process_remote_chat_message("please create " + target + " with an x", "cli", "cli_chat", false);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(doc["executed"], false);
    EXPECT_EQ(doc["execution_results"], Json::array());
    EXPECT_NE(doc["text"].get<std::string>().find("已規劃可執行控制：command"), std::string::npos)
        << doc["text"];
}

TEST_F(PipelineTest, StopDuringTheRouterEndsOnlyThisRequest) {
    agent::set_multi_agent_runner([](std::string_view, const Json&, const Json&) -> OpResult {
        tasks::request_current_task_stop("user_stop");
        tasks::raise_if_task_stopped(tasks::current_task_id(), "planning");
        return OpResult::failure("unreachable");
    });
    Json doc = process_remote_chat_message(
        "先整理資料，然後輸出一份報告並存檔，最後再比較兩個版本的差異與流程", "web", "web_chat");
    EXPECT_EQ(doc["ok"], true);
    EXPECT_EQ(doc["text"], "已停止目前任務。");
    expect_one_terminal_task("stopped");
    agent::set_multi_agent_runner(nullptr);
    // The next request starts fresh.
    Json next = process_remote_chat_message("hi", "web", "web_chat");
    EXPECT_EQ(next["text"], "你好，我在。");
    expect_one_terminal_task("done");
}

// A complex request runs the installed multi-agent pipeline, which adopts the request's task record.
TEST_F(PipelineTest, MultiAgentRouteKeepsOneTaskRecord) {
    agent::register_multi_agent();
    const std::string target = (rt->work / "list.txt").string();
    const std::string request =
        "先整理資料，然後輸出一份清單並存檔到 " + target + "，最後再比較兩個版本的差異與流程";
    mock.script(dz::testing::MockRule{
        .prompt_contains = "You are the planning AI",
        .text =
            R"({"summary": "write the report", "task_type": "simple", "plan": [{"id": "s1", "title": "Write"}]})"});
    mock.script(dz::testing::MockRule{
        .prompt_contains = "You are the executor AI",
        .text = fenced(Json{{"type", "command"}, {"command", "printf report > '" + target + "'"}})});
    Json doc = process_remote_chat_message(request, "web", "web_chat");
    EXPECT_EQ(doc["ok"], true) << doc.dump(2);
    EXPECT_EQ(dz::testing::read_file(target), "report");
    EXPECT_FALSE(doc["agent_plan_text"].get<std::string>().empty());
    Json summaries = trace_summaries();
    EXPECT_NE(std::find(summaries.begin(), summaries.end(), Json("收到新任務")), summaries.end());
    EXPECT_NE(std::find(summaries.begin(), summaries.end(), Json("任務已進入 Agent 模式")), summaries.end());
    int records = 0;
    const Json store = tasks::load_agent_task_store();
    for (const auto& h : store["history"])
        if (h["original_request"] == request) ++records;
    EXPECT_EQ(records, 1);
    expect_one_terminal_task("done");
}

} // namespace
} // namespace dz::pipeline::test
