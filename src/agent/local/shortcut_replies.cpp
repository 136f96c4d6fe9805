// Greetings, thanks, capability and status questions.
#include "agent/local/local_shortcuts.hpp"
#include "agent/routing/request_terms.hpp"

#include "core/activity.hpp"
#include "core/text.hpp"

#include <algorithm>

namespace dz::agent {

namespace {

// Lines 2 and 3 name what this machine runs (bash, python3, apt), as the main prompt does.
constexpr std::string_view CAPABILITY_LINES[] = {
    "我可以直接幫你做這些事：",
    "1. 控制電腦：開關程式、點擊、鍵盤、視窗操作。",
    "2. 執行命令：bash 指令、python3 程式、批次流程。",
    "3. 安裝與修復：pip 套件、apt 程式、環境檢查與修復。",
    "4. 產出文件：Word/PPT/Excel/CSV/Markdown/STL 檔案並驗證存在。",
    "5. 呼叫技能：`lib_*` skills 可直接 `lib_call`，失敗會回報可用函式清單。",
};

constexpr std::string_view CAPABILITY_TERMS[] = {
    "你可以幹嘛", "你可以做什麼", "你可以做甚麼", "你能做什麼",      "你會什麼",   "你會做什麼",
    "你會做甚麼", "能做什麼",     "可以做什麼",   "what can you do", "capability", "capabilities"};

constexpr std::string_view INFORMATIONAL_TERMS[] = {
    "help",           "/help",          "說明",           "使用方式",   "status",
    "你是誰",         "你在做什麼",     "你在幹嘛",       "你再幹嘛",   "你現在在幹嘛",
    "你現在在做甚麼", "你現在在做什麼", "你現在在幹什麼", "你再幹什麼", "你幹嘛"};

// Unlike the term lists, a token here must equal the whole lowered or compacted text rather than
// appear inside it.
constexpr std::string_view GREETING_TOKENS[] = {"安安", "hi", "hey", "hello", "嗨", "你好", "哈啰", "哈囉"};
constexpr std::string_view THANKS_TOKENS[] = {"多謝", "thanks", "thankyou", "感謝", "謝謝"};
constexpr std::string_view STATUS_TOKENS[] = {"現在在做什麼", "what are you doing", "status", "你在做什麼",
                                              "你現在在做什麼"};

// True when a term appears in either the lowered or the compacted form of the words, so a longer
// sentence containing a capability phrase still counts.
bool low_or_compact_contains(std::string_view text, TermList terms) {
    return contains_any(lowered_words(text), terms) || contains_any(compacted_words(text), terms);
}

bool low_or_compact_equals(std::string_view text, TermList tokens) {
    const std::string low = lowered(text);
    const std::string compact = compacted(text);
    return std::any_of(tokens.begin(), tokens.end(),
                       [&](std::string_view t) { return low == t || compact == t; });
}

Json message_action(std::string text) {
    return Json{{"type", "message"}, {"message", std::move(text)}};
}

// Uses a fixed idle line when the activity has no summary. Otherwise it gives the summary alone,
// or the summary and detail joined by a full-width colon.
std::string activity_status_text() {
    const Json activity = get_ai_activity();
    const std::string summary = trim(json_str(activity, "summary"));
    const std::string detail = trim(json_str(activity, "detail"));
    if (summary.empty()) return "目前待命中，準備接下一個任務。";
    return detail.empty() ? summary : summary + "：" + detail;
}

} // namespace

// Lines are joined with newlines and no trailing newline.
std::string capability_message() {
    std::string out;
    for (std::string_view line : CAPABILITY_LINES) {
        if (!out.empty()) out += "\n";
        out += line;
    }
    return out;
}

bool is_capability_request(std::string_view text) {
    return low_or_compact_contains(text, CAPABILITY_TERMS);
}

// Any capability request is also informational.
bool is_informational_request(std::string_view text) {
    return is_capability_request(text) || low_or_compact_contains(text, INFORMATIONAL_TERMS);
}

bool is_friendly_greeting(std::string_view text) {
    return low_or_compact_equals(text, GREETING_TOKENS);
}

// The checks run in order: greeting, thanks, capability, status. Greeting, thanks and status need
// an exact match, while capability only needs containment, so "hi, what can you do" gets the
// capability list. Blank and unmatched text return nothing, so the caller keeps routing.
std::optional<Json> handle_simple_friendly_request(std::string_view text) {
    if (trim(text).empty()) return std::nullopt;
    if (is_friendly_greeting(text)) return message_action("你好，我在。");
    if (low_or_compact_equals(text, THANKS_TOKENS)) return message_action("收到。");
    if (is_capability_request(text)) return message_action(capability_message());
    if (low_or_compact_equals(text, STATUS_TOKENS)) return message_action(activity_status_text());
    return std::nullopt;
}

} // namespace dz::agent
