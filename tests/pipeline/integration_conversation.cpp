// The conversation pipeline in process with the program's wiring: real bash for the actions, the mock chat
// provider answering the router and the planner, executor and repair roles.
#include "pipeline_test_env.hpp"

#include "agent/local/local_shortcuts.hpp"
#include "core/context_store.hpp"
#include "pipeline/conversation.hpp"
#include "pipeline/recovery_queue.hpp"

namespace dz::pipeline::test {
namespace {

// Every key the pipeline's reply document carries, whatever route the request took; a route that
// leaves one out fails expect_every_field.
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

// Each missing key is reported through its own EXPECT, so one bad reply lists every absent field
// instead of stopping at the first.
void expect_every_field(const Json& doc) {
    for (const char* f : kReplyFields)
        EXPECT_TRUE(doc.contains(f)) << "missing " << f;
}

// The history holds each task once, and the current record is terminal.
void expect_one_terminal_task(const std::string& status) {
    // The store's current record is the task the last request used, and its id is what the history
    // count below looks for.
    Json store = tasks::load_agent_task_store();
    const std::string id = store["current"]["id"].get<std::string>();
    EXPECT_EQ(store["current"]["status"], status);
    // Counting the history entries that carry the current id catches a record archived twice as
    // well as one never archived.
    int seen = 0;
    for (const auto& h : store["history"])
        if (h["id"] == id) ++seen;
    EXPECT_EQ(seen, 1);
}

// The default text answers every role, so the router's choice reaches a fenced command that real
// bash runs; the reply must report one clean round and the file must hold exactly what printf
// wrote.
TEST_F(PipelineTest, FencedCommandWritesTheRequestedFile) {
    const std::string target = (rt->work / "notes" / "done.txt").string();
    // The shell redirection does not create parent folders, so without this directory the command
    // would fail and the test would go down the repair path instead.
    std::filesystem::create_directories(rt->work / "notes");
    mock.set_default_text(fenced(Json{{"type", "command"}, {"command", "printf done > '" + target + "'"}}));
    // The planner's answer is no plan (the default text), so the executor works from the brief's phases.
    Json doc = process_remote_chat_message("please create " + target + " containing done", "cli", "cli_chat");
    // One executor request means the command was neither asked for again nor sent to repair.
    EXPECT_EQ(requests_for(EXECUTOR).size(), 1u);
    expect_every_field(doc);
    EXPECT_EQ(doc["ok"], true) << doc.dump(2);
    EXPECT_EQ(doc["executed"], true);
    EXPECT_EQ(doc["failed_count"], 0);
    EXPECT_EQ(dz::testing::read_file(target), "done");
    EXPECT_EQ(doc["response"]["type"], "command");
    // With no repair, follow-up or fallback round, the combined results are just the first
    // round's.
    EXPECT_EQ(doc["all_execution_results"], doc["execution_results"]);
    const std::string text = doc["text"].get<std::string>();
    // rfind(prefix, 0) == 0 is a starts-with test: the text must open with the completion
    // conclusion followed by the confirmed target path.
    EXPECT_EQ(text.rfind("結論\n- 任務已完成，產物已建立。 已確認：" + target, 0), 0u) << text;
    expect_one_terminal_task("done");
    EXPECT_EQ(tasks::load_agent_task_store()["current"]["reflection"]["status"], "done");
    // The user's message is logged exactly once under the CLI_CHAT tag, so a second logging path
    // would show up here.
    EXPECT_EQ(count_logs("[CLI_CHAT][user] please create"), 1);
}

// A greeting is answered locally, yet it still produces the full reply shape and a finished task
// record.
TEST_F(PipelineTest, GreetingNeedsNoModel) {
    Json doc = process_remote_chat_message("你好", "web", "web_chat");
    EXPECT_EQ(doc["ok"], true);
    EXPECT_EQ(doc["text"], "你好，我在。");
    EXPECT_EQ(doc["executed"], false);
    expect_every_field(doc);
    EXPECT_TRUE(mock.chat_requests().empty());
    expect_one_terminal_task("done");
    // A whitespace-only message gets only ok and error, none of the reply fields, so
    // expect_every_field does not apply to it.
    EXPECT_EQ(process_remote_chat_message("  ", "web", "web_chat"),
              (Json{{"ok", false}, {"error", "empty message"}}));
}

// An informational question is answered with the capability summary: no model is asked and nothing runs,
// even when the model would have answered with a command.
TEST_F(PipelineTest, InformationalQuestionRunsNothingAndAsksNoModel) {
    // The default text would write this file, so its absence later proves the command was never
    // run.
    const std::string target = (rt->work / "never.txt").string();
    mock.set_default_text(fenced(Json{{"type", "command"}, {"command", "printf x > '" + target + "'"}}));
    Json doc = process_remote_chat_message("please show the help for the file commands", "web", "web_chat");
    expect_every_field(doc);
    // The response must be exactly the capability summary, not the model's command.
    EXPECT_EQ(doc["response"], (Json{{"type", "message"}, {"message", agent::capability_message()}}));
    EXPECT_EQ(doc["executed"], false);
    EXPECT_EQ(doc["execution_results"], Json::array());
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(mock.chat_requests().empty());
    // The informational branch marks itself in the trace; requiring exactly one such summary also
    // catches the branch being taken twice.
    const Json summaries = trace_summaries();
    EXPECT_EQ(std::count(summaries.begin(), summaries.end(), Json("資訊型問題直接回覆")), 1)
        << summaries.dump();
    expect_one_terminal_task("done");
}

// The part of a role prompt between two of its headings, read back as JSON.
Json prompt_section(const std::string& prompt, const std::string& heading, const std::string& next) {
    // The heading must be followed by a newline, and the end is the blank line before the next
    // heading, searched from the heading onward. For "Current plan:\n{...}\n\nCodex execution
    // brief:" the text parsed is "{...}". A missing heading gives a null Json, and text that is
    // not JSON parses without throwing, so the caller's assertions fail rather than the test
    // aborting.
    const auto from = prompt.find(heading + "\n");
    const auto to = prompt.find("\n\n" + next, from);
    if (from == std::string::npos || to == std::string::npos) return Json();
    return Json::parse(prompt.substr(from + heading.size() + 1, to - from - heading.size() - 1), nullptr,
                       false);
}

// The first command exits 3, the repair role answers with a command that writes the file, and the
// test checks both what the repair prompt contained and that the fixed round clears the failure.
TEST_F(PipelineTest, FailingActionGetsOneRepairRoundThatFixesIt) {
    const std::string fixed = (rt->work / "fixed.txt").string();
    mock.set_default_text(fenced(Json{{"type", "command"}, {"command", "exit 3"}}));
    // The post-task follow-up prompt carries the task_completed event; answering it with "none"
    // adds no actions, which is why followup_response stays null below.
    mock.script(dz::testing::MockRule{.prompt_contains = "- event_type: task_completed",
                                      .text = R"({"type": "none"})"});
    script_role(REPAIR, Json{{"type", "command"}, {"command", "printf fixed > '" + fixed + "'"}}.dump());
    Json doc = process_remote_chat_message("run the nightly cleanup job", "cli", "cli_chat");
    const auto asked = requests_for(REPAIR);
    // ASSERT rather than EXPECT, because asked[0] is read next.
    ASSERT_EQ(asked.size(), 1u);
    // The repair role is told the request, the payload that failed and the failed step.
    const std::string prompt = dz::testing::MockChatProvider::request_prompt(asked[0]);
    EXPECT_NE(prompt.find("Original request:\nrun the nightly cleanup job\n"), std::string::npos) << prompt;
    // The plan section shows the payload that failed as source_payload.
    EXPECT_EQ(prompt_section(prompt, "Current plan:", "Codex execution brief:")["source_payload"]["type"],
              "command")
        << prompt;
    const Json seen_failures = prompt_section(prompt, "Failed execution report:", "Available libs:");
    // Exactly one failed step is reported: the single failing command.
    ASSERT_EQ(seen_failures.size(), 1u) << prompt;
    EXPECT_EQ(seen_failures[0]["type"], "command");
    EXPECT_EQ(doc["repair_attempted"], true);
    EXPECT_EQ(doc["repair_results"].size(), 1u);
    EXPECT_EQ(doc["followup_response"], nullptr);
    EXPECT_EQ(dz::testing::read_file(fixed), "fixed");
    EXPECT_EQ(doc["ok"], true) << doc.dump(2);
    // The failure that the repair fixed no longer counts once the repaired step succeeds.
    EXPECT_EQ(doc["failed_count"], 0);
    // The repair round is also recorded on the task record, with status "executed".
    Json repairs = tasks::load_agent_task_store()["current"]["repairs"];
    ASSERT_EQ(repairs.size(), 1u);
    EXPECT_EQ(repairs[0]["status"], "executed");
    expect_one_terminal_task("done");
}

// Here the repaired command also fails, so no file exists to mark success, and the reply, the
// ticket and the task record must all show the failure.
TEST_F(PipelineTest, FailureWithoutFilesIsNeverReportedAsSuccess) {
    script_role(REPAIR, Json{{"type", "command"}, {"command", "exit 4"}}.dump());
    mock.set_default_text(fenced(Json{{"type", "command"}, {"command", "exit 3"}}));
    mock.script(dz::testing::MockRule{.prompt_contains = "- event_type: task_completed",
                                      .text = R"({"type": "none"})"});
    Json doc = process_remote_chat_message("run the nightly cleanup job", "cli", "cli_chat");
    EXPECT_EQ(requests_for(REPAIR).size(), 1u); // one round, even though the repaired step failed again
    EXPECT_EQ(doc["ok"], false);
    // Two failures: the original "exit 3" and the repaired "exit 4" both count.
    EXPECT_EQ(doc["failed_count"], 2);
    const std::string text = doc["text"].get<std::string>();
    EXPECT_EQ(text.rfind("結論\n- 這輪任務還沒完全成功", 0), 0u) << text;
    // The list of steps still to fix names both failed commands by type.
    EXPECT_NE(text.find("待修正步驟：command, command"), std::string::npos) << text;
    EXPECT_EQ(text.find("產物已建立"), std::string::npos);
    // The ticket is in the recovery queue, and the reply carries it.
    const Json pending = recovery_queue_snapshot()["pending"];
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(doc["recovery_ticket"], pending[0]);
    // The reason is built from the failure count; the ticket's payload is the last command tried
    // (the repair's), and the request is the user's original text.
    EXPECT_EQ(pending[0]["reason"], "failures=2");
    EXPECT_EQ(pending[0]["action_payload"]["command"], "exit 4");
    EXPECT_EQ(pending[0]["request_text"], "run the nightly cleanup job");
    // The task ends in status "error" while its stage records that it completed with issues.
    expect_one_terminal_task("error");
    EXPECT_EQ(tasks::load_agent_task_store()["current"]["stage"], "completed_with_issues");
}

// A repair that only answers (a message, or nothing to do) fixes nothing: the failed command stays
// unresolved and the request is not reported as done.
TEST_F(PipelineTest, RepairThatOnlyAnswersLeavesTheFailureOpen) {
    // Both kinds of answer that change nothing are run through the same checks.
    const Json answers[] = {Json{{"type", "message"}, {"message", "I fixed it"}}, Json{{"type", "none"}}};
    for (const Json& repair_answer : answers) {
        SCOPED_TRACE(repair_answer.dump());
        // Rules and recorded requests are cleared every pass, so the repair count is this pass's
        // alone and the previous repair script cannot match.
        mock.clear_rules();
        mock.clear_requests();
        script_role(REPAIR, repair_answer.dump());
        mock.set_default_text(fenced(Json{{"type", "command"}, {"command", "false"}}));
        mock.script(dz::testing::MockRule{.prompt_contains = "- event_type: task_completed",
                                          .text = R"({"type": "none"})"});
        Json doc =
            process_remote_chat_message("please write the summary to outputs/missing.txt", "web", "web_chat");
        EXPECT_EQ(requests_for(REPAIR).size(), 1u);
        EXPECT_EQ(doc["repair_attempted"], true);
        EXPECT_EQ(doc["repair_payload"], repair_answer);
        EXPECT_EQ(doc["ok"], false) << doc.dump(2);
        EXPECT_EQ(doc["failed_count"], 1);
        // The text must not claim the task was mostly done.
        EXPECT_EQ(doc["text"].get<std::string>().find("任務大致完成"), std::string::npos) << doc["text"];
        // Neither the failing command nor the repair answer wrote the requested file.
        EXPECT_FALSE(std::filesystem::exists(rt->work / "outputs" / "missing.txt"));
        expect_one_terminal_task("error");
    }
}

// The fourth argument turns execution off, so the reply only previews what would run.
TEST_F(PipelineTest, NoExecutePreviewsAndRunsNothing) {
    const std::string target = (rt->work / "never.txt").string();
    mock.set_default_text(fenced(Json{{"type", "command"}, {"command", "printf x > '" + target + "'"}}));
    Json doc =
        process_remote_chat_message("please create " + target + " with an x", "cli", "cli_chat", false);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(doc["executed"], false);
    EXPECT_EQ(doc["execution_results"], Json::array());
    // The preview names the planned control by its type.
    EXPECT_NE(doc["text"].get<std::string>().find("已規劃可執行控制：command"), std::string::npos)
        << doc["text"];
}

// A stop that arrives while the planner role answers ends the request at the planner's poll.
TEST_F(PipelineTest, StopDuringTheRouterEndsOnlyThisRequest) {
    // A one-step plan, returned as the content of every chat answer.
    const Json plan{
        {"summary", "compare"}, {"task_type", "simple"}, {"plan", Json::array({Json{{"id", "s1"}}})}};
    // Each chat completion requests a stop of the current task before answering, so the stop is
    // already set when the planner's answer comes back.
    mock.server().on("POST", "/openai/v1/chat/completions", [&](const dz::testing::RecordedRequest&) {
        tasks::request_current_task_stop("user_stop");
        // An OpenAI-style completion body whose assistant content is the plan JSON.
        const Json wire{
            {"choices", Json::array({Json{{"index", 0},
                                          {"message", Json{{"role", "assistant"}, {"content", plan.dump()}}},
                                          {"finish_reason", "stop"}}})}};
        return dz::testing::ScriptedAnswer{200, wire.dump()};
    });
    // This multi-step request is routed to the planner role, which is the first and only model
    // call.
    Json doc = process_remote_chat_message(
        "先整理資料，然後輸出一份報告並存檔，最後再比較兩個版本的差異與流程", "web", "web_chat");
    EXPECT_EQ(doc["ok"], true);
    // A stopped request still replies ok, with the stop message as its text.
    EXPECT_EQ(doc["text"], "已停止目前任務。");
    // Only the planner was asked; no executor request follows the stop.
    ASSERT_EQ(mock.chat_requests().size(), 1u);
    EXPECT_EQ(requests_for(PLANNER).size(), 1u);
    expect_one_terminal_task("stopped");
    // The next request starts fresh.
    Json next = process_remote_chat_message("hi", "web", "web_chat");
    EXPECT_EQ(next["text"], "你好，我在。");
    expect_one_terminal_task("done");
}

// A complex request runs the multi-agent pipeline, which adopts the request's task record.
TEST_F(PipelineTest, MultiAgentRouteKeepsOneTaskRecord) {
    const std::string target = (rt->work / "list.txt").string();
    const std::string request =
        "先整理資料，然後輸出一份清單並存檔到 " + target + "，最後再比較兩個版本的差異與流程";
    // The mock matches each role by the opening words of its prompt: the planner gets a one-step
    // plan and the executor a command that writes the target.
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
    // Both the new-task marker and the switch into agent mode appear in the trace.
    EXPECT_NE(std::find(summaries.begin(), summaries.end(), Json("收到新任務")), summaries.end());
    EXPECT_NE(std::find(summaries.begin(), summaries.end(), Json("任務已進入 Agent 模式")), summaries.end());
    // Exactly one history record with this request text shows the multi-agent route reused the
    // request's task record instead of starting one of its own.
    int records = 0;
    const Json store = tasks::load_agent_task_store();
    for (const auto& h : store["history"])
        if (h["original_request"] == request) ++records;
    EXPECT_EQ(records, 1);
    expect_one_terminal_task("done");
}

} // namespace
} // namespace dz::pipeline::test
