/*
 * Checks the one-line public summaries built from actions. Each table row feeds an action, given
 * as text, a number or a typed object, to public_action_summary and compares the exact text. The
 * second test pins how an esp action picks its device label. Long text is cut with a truncated
 * marker, and typed objects get a per-type prefix. Types with no summary rule, and objects with no
 * type, fall back to their dumped JSON.
 */
#include "actions/dispatch/dispatcher.hpp"

#include <gtest/gtest.h>

using dz::Json;
using dz::actions::public_action_summary;

namespace {
// Builds prefix, then n copies of c, then suffix, so long expected texts need not be spelled out.
// For example, repeated("", 120, 'a', "...(truncated)") is what the 130-letter input becomes.
std::string repeated(const char* prefix, std::size_t n, char c, const char* suffix) {
    std::string out(prefix);
    out.append(n, c);
    out.append(suffix);
    return out;
}
} // namespace

// Plain text is capped at 120 characters, and a command body at 90, as the 100-character row
// shows. Nested objects such as computer, office, esp and alarm supply operation, device and label
// fields, and each field has a default when it is missing: computer, sequence, edit, and browser
// task.
TEST(PublicSummary, Table) {
    struct Case {
        Json action;
        std::string expected;
    } cases[] = {
        {"just text", "just text"},
        {std::string(130, 'a'), repeated("", 120, 'a', "...(truncated)")},
        {42, "42"},
        {Json{{"type", "shell"}, {"cmd", "ls -la"}}, "命令：ls -la"},
        {Json{{"type", "command"}, {"command", std::string(100, 'c')}},
         repeated("命令：", 90, 'c', "...(truncated)")},
        {Json{{"type", "python"}, {"code", "x"}}, "Python 執行"},
        {Json{{"type", "python"}, {"code", "x"}, {"session_id", "s1"}}, "Python 執行 / session=s1"},
        {Json{{"type", "computer"}, {"computer", {{"operation", "click"}}}}, "桌面控制：click"},
        {Json{{"type", "computer"}}, "桌面控制：computer"},
        {Json{{"type", "gui_agent"}}, "GUI Agent：sequence"},
        {Json{{"type", "office"}, {"app", "word"}}, "Office：word / edit"},
        {Json{{"type", "office"}, {"office", {{"operation", "create"}}}}, "Office：office / create"},
        {Json{{"type", "esp"}, {"esp", {{"device", "lamp"}, {"action", "on"}}}}, "ESP：lamp / on"},
        {Json{{"type", "alarm"}, {"time", "07:00"}}, "AI 鬧鐘：07:00 / 時間到了"},
        {Json{{"type", "alarm"}, {"alarm", {{"time_label", "明天 7 點"}, {"message", "起床"}}}},
         "AI 鬧鐘：明天 7 點 / 起床"},
        {Json{{"type", "browser_task"}, {"plan", {"open site", "click"}}}, "Browser Task：open site"},
        {Json{{"type", "browser_task"}}, "Browser Task：browser task"},
        {Json{{"type", "run"}, {"run", {{"program", "gedit"}}}}, "啟動：gedit"},
        {Json{{"type", "run"}, {"url", "https://example.org"}}, "啟動：https://example.org"},
        {Json{{"type", "message"}, {"message", "你好"}}, "訊息：你好"},
        {Json{{"type", "file"}, {"op", "read"}}, "file：{\"type\": \"file\", \"op\": \"read\"}"},
        {Json{{"zzz", 1}}, "action：{\"zzz\": 1}"},
    };
    // The dumped action is streamed on failure so the failing row can be identified.
    for (const auto& c : cases)
        EXPECT_EQ(public_action_summary(c.action), c.expected) << c.action.dump();
}

// Label order for an esp action: the trimmed device comes first, then name when device is blank,
// then device_id only when it is a string. A numeric 7 therefore leaves the label empty, and the
// action part defaults to write.
TEST(PublicSummary, DeviceNamesComeFromThePayload) {
    struct Case {
        Json action;
        const char* expected;
    } cases[] = {
        {Json{{"type", "esp"}, {"device", " lamp "}, {"name", "n"}, {"device_id", "7"}}, "ESP：lamp / write"},
        {Json{{"type", "esp"}, {"device", " "}, {"name", "porch"}, {"device_id", "7"}}, "ESP：porch / write"},
        {Json{{"type", "esp"}, {"device_id", "7"}, {"action", "off"}}, "ESP：7 / off"},
        {Json{{"type", "esp"}, {"device_id", 7}}, "ESP： / write"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(public_action_summary(c.action), c.expected) << c.action.dump();
}
