// The quality summary: flags payloads that cannot run or do not match what the request asks for.
#include "actions/dispatch/dispatcher.hpp"
#include "actions/normalize/action_types.hpp"
#include "actions/normalize/normalize.hpp"
#include "actions/normalize/normalize_detail.hpp"

#include "core/regex.hpp"
#include "core/text.hpp"

#include <algorithm>

namespace dz::actions {

using namespace detail;

namespace {

// True when any wanted type appears in types.
bool has_any_type(const std::vector<std::string>& types, std::initializer_list<std::string_view> wanted) {
    for (std::string_view w : wanted)
        if (std::find(types.begin(), types.end(), w) != types.end()) return true;
    return false;
}

// Latin words match as whole words ("help" is not in "helpers"); Chinese phrases also match with the
// blanks removed.
bool contains_in(std::string_view lowered, std::string_view compact,
                 std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
        if (dz::contains_term(lowered, w)) return true;
        // A word whose first byte is 0x80 or above (the non-Latin phrases) is also looked for as a
        // plain substring of the blank-free text, so a phrase typed with spaces between characters
        // still matches.
        if (static_cast<unsigned char>(w.front()) >= 0x80 && compact.find(w) != std::string_view::npos)
            return true;
    }
    return false;
}

} // namespace

// Informational means asking about capabilities, help, status or what the agent is doing. Text
// that is empty after request_words and trimming never is.
bool is_informational_request_text(std::string_view text) {
    static const Regex blanks("\\s+");
    std::string lowered = lower(trim(request_words(sanitize_utf8(text))));
    if (lowered.empty()) return false;
    // Removes all whitespace so phrases can match regardless of spacing.
    std::string compact = blanks.replace(lowered, "");
    if (contains_in(lowered, compact,
                    {"你可以幹嘛", "你可以做什麼", "你可以做甚麼", "你能做什麼", "你會什麼", "你會做什麼",
                     "你會做甚麼", "能做什麼", "可以做什麼", "what can you do", "capability",
                     "capabilities"}))
        return true;
    return contains_in(lowered, compact,
                       {"help", "/help", "說明", "使用方式", "status", "你是誰", "你在做什麼", "你在幹嘛",
                        "你再幹嘛", "你現在在幹嘛", "你現在在做甚麼", "你現在在做什麼", "你現在在幹什麼",
                        "你再幹什麼", "你幹嘛"});
}

// Returns {"ok", "issues", "types"}: ok is true only when no check added an issue, and types is
// the sorted type list. Each check adds at most one message.
Json payload_quality_summary(std::string_view request_text, const Json& payload) {
    // The request's words (paths and URLs out), Latin terms matched as whole words: "~/Documents/a.txt"
    // asks for no document, "excellent" for no spreadsheet.
    const std::string request = lower(request_words(sanitize_utf8(request_text)));
    const std::vector<std::string> types = collect_action_types(payload);
    // Two JSON text forms of the payload, made with limits 2400 and 3000, are what the string
    // checks below scan.
    const std::string text2400 = safe_json_text(payload, 2400);
    const std::string lower2400 = lower(text2400);
    const std::string lower3000 = lower(safe_json_text(payload, 3000));
    Json issues = Json::array();

    if (!payload_has_executable_steps(payload)) issues.push_back("payload has no actionable steps");
    // Only these two exact spacings of an empty lib_call are recognised.
    if (payload.is_object() && (contains(text2400, R"("type": "lib_call", "lib": "", "function": "")") ||
                                contains(text2400, R"("type":"lib_call","lib":"","function":"")")))
        issues.push_back("blank lib_call placeholder detected");
    // Backslashes are doubled in JSON text, so a Windows-style sample path is looked for in that form too.
    if (is_placeholder_path(lower3000) || contains(lower3000, R"(\\path\\to\\)"))
        issues.push_back("placeholder path detected in payload");
    if (contains_any(lower3000, {"/path/to/", R"(\path\to\)", R"(\\path\\to\\)"}))
        issues.push_back("generic sample path detected in payload");
    if (contains_any(lower3000, {R"("command": "python")", R"("command":"python")"}))
        issues.push_back("bare python command detected without script");
    // For an informational request, any type other than ui, the UI code synonym, none, memory or
    // message is flagged.
    if (is_informational_request_text(request_text) &&
        std::any_of(types.begin(), types.end(), [](const std::string& t) {
            return t != "ui" && t != UI_CODE_SYNONYM && t != "none" && t != "memory" && t != "message";
        }))
        issues.push_back("informational request should not execute runtime actions");
    // A document request is satisfied by an office action or by ".docx" in the payload text.
    // Presentations need an office action, and spreadsheets need office or table.
    if (has_term(request, {"word", "docx", "document", "report", "報告", "文件", "文檔"}) &&
        !has_any_type(types, {"office"}) && !contains(lower2400, ".docx"))
        issues.push_back("word/report request missing word office action");
    if (has_term(request, {"powerpoint", "ppt", "pptx", "presentation", "簡報"}) &&
        !has_any_type(types, {"office"}))
        issues.push_back("presentation request missing office action");
    if (has_term(request, {"excel", "xlsx", "spreadsheet", "試算表", "表格"}) &&
        !has_any_type(types, {"office", "table"}))
        issues.push_back("spreadsheet request missing office/table action");
    // Web wording is satisfied by any one of download, browser_task or image_search.
    if (has_term(request, {"website", "web", "browser", "網站", "網頁", "查詢"}) &&
        !has_any_type(types, {"download", "browser_task", "image_search"}))
        issues.push_back("web request missing browser/data collection action");

    Json summary = Json::object();
    summary["ok"] = issues.empty();
    summary["issues"] = std::move(issues);
    summary["types"] = types;
    return summary;
}

} // namespace dz::actions
