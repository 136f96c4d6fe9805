// What a request's reply and recovery ticket say about the files it asked for and the steps that ran: real
// bash writes the files, the mock chat provider answers as the model.
#include "pipeline_test_env.hpp"

#include "actions/dispatch/registry.hpp"
#include "pipeline/conversation.hpp"
#include "pipeline/recovery_queue.hpp"

namespace dz::pipeline::test {
namespace {

// A requested file is looked for where the step put it: "~" is the home folder, and a relative path is
// found both where a command writes it (the program directory) and where the file action places it. A
// ticket is filed only for a file that is in none of these places, and the reply then names it.
TEST_F(PipelineTest, TicketOnlyForARequestedFileThatIsReallyMissing) {
    struct Case {
        const char* request;
        std::string command; // what the model answers
        fs::path written;    // where the file lands; empty: nowhere
        bool ticket;
    } cases[] = {
        {"write hello to ~/Desktop/from_ai.txt", "mkdir -p ~/Desktop && printf hello > ~/Desktop/from_ai.txt",
         rt->home / "Desktop" / "from_ai.txt", false},
        {"write hello to outputs/hello.txt", "mkdir -p outputs && printf hello > outputs/hello.txt",
         rt->base / "outputs" / "hello.txt", false},
        {"write hello to outputs/placed.txt",
         "printf hello > '" + (rt->work / "outputs" / "placed.txt").string() + "'",
         rt->work / "outputs" / "placed.txt", false},
        {"write hello to outputs/never.txt", "true", "", true},
    };
    std::filesystem::create_directories(rt->work / "outputs");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto tickets_before = recovery_queue_snapshot(40)["pending"].size();
        mock.set_default_text(fenced(Json{{"type", "command"}, {"command", c.command}}));
        Json doc = process_remote_chat_message(c.request, "cli", "cli_chat");
        if (!c.written.empty()) {
            EXPECT_EQ(dz::testing::read_file(c.written), "hello");
        }
        const std::string text = doc["text"].get<std::string>();
        const Json pending = recovery_queue_snapshot(40)["pending"];
        if (c.ticket) {
            ASSERT_EQ(pending.size(), tickets_before + 1);
            EXPECT_EQ(doc["recovery_ticket"], pending.back());
            EXPECT_EQ(pending.back()["reason"], "artifact_gap");
            EXPECT_EQ(text.rfind("結論\n- 這輪任務還沒完成，要求的檔案沒有建立：outputs/never.txt。", 0), 0u)
                << text;
        } else {
            EXPECT_EQ(doc["recovery_ticket"], nullptr) << pending.dump();
            EXPECT_EQ(pending.size(), tickets_before);
            EXPECT_EQ(text.rfind("結論\n- 任務已完成，產物已建立。", 0), 0u) << text;
        }
        EXPECT_EQ(text.find("大致完成"), std::string::npos) << text;
    }
}

// The alarm shortcut confirms an alarm only when the alarm action set it.
TEST_F(PipelineTest, AlarmShortcutConfirmsOnlyAnAlarmThatWasSet) {
    struct Case {
        const char* name;
        bool alarm_ok;
    } cases[] = {{"alarm store refuses", false}, {"alarm set", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mock.clear_requests();
        int alarm_calls = 0;
        actions::register_action_handler("alarm", [&](const actions::HandlerCall& call) {
            ++alarm_calls;
            EXPECT_EQ(json_str(call.payload, "message"), "關火");
            return c.alarm_ok ? OpResult::success(Json{{"id", "a1"}, {"message", "關火"}})
                              : OpResult::failure("alarm store is read-only");
        });
        Json doc = process_remote_chat_message("10分鐘後提醒我關火", "cli", "cli_chat");
        actions::unregister_action_handler("alarm");
        EXPECT_EQ(alarm_calls, 1);
        // A shortcut: the router asks no model. Only a refused alarm brings in the repair role and its
        // follow-up.
        for (const auto& r : mock.chat_requests()) {
            const std::string prompt = dz::testing::MockChatProvider::request_prompt(r);
            EXPECT_TRUE(prompt.rfind(REPAIR, 0) == 0 ||
                        prompt.find("- event_type: task_completed\n") != std::string::npos)
                << prompt;
        }
        if (c.alarm_ok) {
            EXPECT_TRUE(mock.chat_requests().empty());
        }
        EXPECT_EQ(doc["ok"], c.alarm_ok) << doc.dump(2);
        const std::string shown = doc["text"].get<std::string>() + doc["all_execution_results"].dump();
        EXPECT_EQ(shown.find("已設定 AI 鬧鐘") != std::string::npos, c.alarm_ok) << shown;
    }
}

} // namespace
} // namespace dz::pipeline::test
