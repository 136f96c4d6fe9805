// The user-facing reply: short answers pass unchanged, everything else becomes the three-section report.
#include "agent/routing/reply_composer.hpp"

#include <gtest/gtest.h>

namespace dz::agent {
namespace {

// The conclusion used while unresolved failures remain, whatever the base text says.
constexpr const char* kUnfinished =
    "這輪任務還沒完全成功，但 DozuDE 已經先停下危險或失敗的步驟，並保留上下文準備下一輪修正。";

// A short base text is returned as it is, and a 100-character one is turned into a report. A
// dashboard stage replaces "completed" only when the current task's trimmed original_request
// equals this request. Trace entries whose summary is empty are left out of the progress section.
TEST(ReplyComposer, ExampleReplies) {
    const std::string hundred = std::string(100, 'a');
    const Json failed_command{{"type", "command"}, {"ok", false}, {"result", "bash: foo: command not found"}};
    const Json saved{{"type", "python"}, {"ok", true}, {"result", "saved"}};
    struct Case {
        const char* name;
        ReplyInputs in;
        Json dashboard;
        std::string expected;
    } cases[] = {
        {"short text passes", ReplyInputs{.request = "hi", .base_text = "你好，我在。"}, Json::object(),
         "你好，我在。"},
        {"long text becomes a report", ReplyInputs{.request = "q", .base_text = hundred}, Json::object(),
         "結論\n- " + hundred + "\n\n進度\n- 目前階段：completed"},
        {"stage of this request's task", ReplyInputs{.request = "q", .base_text = hundred},
         Json{{"current",
               {{"original_request", " q "}, {"stage", "response_ready"}, {"trace", Json::array()}}}},
         "結論\n- " + hundred + "\n\n進度\n- 目前階段：response_ready"},
        {"failed command",
         ReplyInputs{.request = "run foo",
                     .base_text = "",
                     .main_results = Json::array({failed_command}),
                     .unresolved_failures = Json::array({failed_command}),
                     .artifact_status =
                         Json{{"ok", true}, {"requested", Json::array()}, {"existing", Json::array()}},
                     .execution_error = "exit 127"},
         Json::object(),
         std::string("結論\n- ") + kUnfinished +
             "\n\n進度\n- 目前階段：completed_with_issues\n- command：失敗（bash: foo: command not found）"
             "\n\n技術細節\n- 執行補救：exit 127\n- 待修正步驟：command"},
        {"requested artifact exists",
         ReplyInputs{.request = "save out/a.txt",
                     .base_text = "done",
                     .main_results = Json::array({saved}),
                     .artifact_status =
                         Json{{"ok", true}, {"requested", {"out/a.txt"}}, {"existing", {"out/a.txt"}}}},
         Json{{"current",
               {{"original_request", "save out/a.txt"},
                {"stage", "completed"},
                {"trace",
                 {{{"summary", "收到新任務"}, {"detail", "save out/a.txt"}},
                  {{"summary", ""}, {"detail", ""}}}}}}},
         "結論\n- 任務已完成，產物已建立。 已確認：out/a.txt\n\n進度\n- 收到新任務 - save out/a.txt\n- "
         "python：完成（saved）"
         "\n\n技術細節\n- 要求產物：out/a.txt\n- 已確認產物：out/a.txt"},
        // Results without requested files never claim that artifacts were built.
        {"results without files",
         ReplyInputs{.request = "x",
                     .base_text = "ok",
                     .main_results = Json::array({saved}),
                     .artifact_status =
                         Json{{"ok", true}, {"requested", Json::array()}, {"existing", Json::array()}}},
         Json::object(),
         "結論\n- 任務大致完成，執行結果已整理如下。\n\n進度\n- 目前階段：completed\n- "
         "python：完成（saved）"},
        {"report text kept", ReplyInputs{.request = "x", .base_text = "結論\n- 已完成\n\n進度\n- a"},
         Json::object(), "結論\n- 已完成\n\n進度\n- a"},
        // Done only when every reported step succeeded and every requested file is there.
        {"requested file missing",
         ReplyInputs{.request = "save out/a.txt and out/b.txt",
                     .base_text = "done",
                     .main_results = Json::array({saved}),
                     .artifact_status = Json{{"ok", false},
                                             {"requested", {"out/a.txt", "out/b.txt"}},
                                             {"existing", {"out/a.txt"}},
                                             {"missing", {"out/b.txt"}}}},
         Json::object(),
         "結論\n- 這輪任務還沒完成，要求的檔案沒有建立：out/b.txt。\n\n進度\n- 目前階段：completed\n- "
         "python：完成（saved）\n\n技術細節\n- 要求產物：out/a.txt, out/b.txt\n- 已確認產物：out/a.txt"},
        {"failed step settled by a later one",
         ReplyInputs{.request = "run foo",
                     .base_text = "",
                     .main_results = Json::array({failed_command}),
                     .repair_results = Json::array({saved}),
                     .artifact_status =
                         Json{{"ok", true}, {"requested", Json::array()}, {"existing", Json::array()}}},
         Json::object(),
         "結論\n- 有步驟失敗：command，已由後續步驟補上；執行結果已整理如下。\n\n進度\n- "
         "目前階段：completed\n- "
         "command：失敗（bash: foo: command not found）\n- python：完成（saved）"},
        {"files there but a step failed",
         ReplyInputs{.request = "save out/a.txt",
                     .base_text = "",
                     .main_results = Json::array({failed_command, saved}),
                     .artifact_status =
                         Json{{"ok", true}, {"requested", {"out/a.txt"}}, {"existing", {"out/a.txt"}}}},
         Json::object(),
         "結論\n- 產物已建立，但有步驟失敗：command。 已確認：out/a.txt\n\n進度\n- 目前階段：completed\n- "
         "command：失敗（bash: foo: command not found）\n- python：完成（saved）\n\n技術細節\n- "
         "要求產物：out/a.txt\n- "
         "已確認產物：out/a.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The dashboard is passed separately from the inputs because it only supplies the stage
        // and trace of the task currently shown.
        EXPECT_EQ(build_user_facing_reply(c.in, c.dashboard), c.expected);
    }
}

// Step types are deduplicated, so "file" appears once. The "action" key is used when "type" is
// absent, and a non-object becomes "step". At most four names are listed, an empty list reads
// "task steps", and a blank note adds nothing.
TEST(ReplyComposer, FriendlyRepairMessage) {
    const Json failures = Json::array({{{"type", "file"}}, {{"type", "command"}}, {{"type", "file"}}});
    EXPECT_EQ(friendly_repair_message("r", failures, " "),
              "DozuDE 目前還沒完成這些步驟：file / "
              "command。系統已停止這一輪、保留上下文，並避免重複同一個卡住的動作。");
    const Json many =
        Json::array({{{"type", "a"}}, {{"action", "b"}}, Json(3), {{"type", "d"}}, {{"type", "e"}}});
    EXPECT_EQ(friendly_repair_message("r", many, "retry later"),
              "DozuDE 目前還沒完成這些步驟：a / b / step / "
              "d。系統已停止這一輪、保留上下文，並避免重複同一個卡住的動作。"
              " 最近修復說明：retry later");
    EXPECT_EQ(friendly_repair_message("r", Json::array(), ""),
              "DozuDE 目前還沒完成這些步驟：task "
              "steps。系統已停止這一輪、保留上下文，並避免重複同一個卡住的動作。");
}

TEST(ReplyComposer, ResultAndTraceLines) {
    const Json results = Json::array(
        {{{"type", "run"}, {"ok", true}}, Json("skip"), {{"ok", false}, {"result", std::string(150, 'x')}}});
    // Non-object results are skipped. A missing type reads "action", and a long result is cut to
    // 100 characters with "...(truncated)" added.
    auto lines = summarize_action_results_for_user(results);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "run：完成");
    EXPECT_EQ(lines[1], "action：失敗（" + std::string(100, 'x') + "...(truncated)）");
    const Json trace =
        Json::array({{{"summary", "a"}}, {{"summary", "b"}, {"detail", "d"}}, {{"summary", "c"}}});
    // Only the last two trace entries are kept, each written as "summary - detail" when a detail
    // is present.
    EXPECT_EQ(user_visible_trace_lines(trace, 2), (std::vector<std::string>{"b - d", "c"}));
}

} // namespace
} // namespace dz::agent
