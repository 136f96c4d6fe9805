/*
 * Derives a planning brief for a request from keyword tables over its lowered words. The rules
 * pick candidate tool types, verification checks and an effort mode of "direct", "workflow" or
 * "deep_workflow". build_codex_brief combines these with memory-hit counts and titles, optionally
 * detected local chat providers, runtime counters, and fixed guidance lists copied unchanged.
 * codex_brief_mode recomputes only the mode from the same inputs. build_codex_reflection later
 * grades a run from its action results, unresolved failures and artifact status. All term tests go
 * through has_any.
 */
#include "agent/routing/codex_brief.hpp"

#include "agent/local/local_shortcuts.hpp"
#include "agent/routing/request_terms.hpp"
#include "core/text.hpp"
#include "providers/local_detection.hpp"

#include <algorithm>
#include <set>

namespace dz::agent {

namespace {

using Terms = std::vector<std::string_view>;

// Latin words match whole (the shared rule); "lib_" names a prefix and matches inside "lib_call".
bool has_any(std::string_view lower, const Terms& terms) {
    // A term ending in "_" is tested as a plain substring, so "lib_" hits "lib_weather". Every
    // other term goes through contains_term.
    for (auto t : terms) {
        if (t.ends_with('_') ? lower.find(t) != std::string_view::npos : contains_term(lower, t)) return true;
    }
    return false;
}

// When any `when` term matches, all of the rule's `types` become candidates.
struct ToolRule {
    Terms when;
    Terms types;
};

// The table is built once. Rule order decides candidate order, which matters because duplicates
// keep their first position and the list is cut at ten.
const std::vector<ToolRule>& tool_rules() {
    static const std::vector<ToolRule> rules = {
        {{"open", "close", "click", "type", "keyboard", "mouse", "window", "app", "desktop", "開啟", "關閉",
          "點擊", "輸入", "快捷鍵", "桌面"},
         {"command", "gui_agent", "computer", "run"}},
        {{"ppt", "pptx", "powerpoint", "word", "docx", "excel", "xlsx"}, {"office", "file"}},
        {{"image", "picture", "photo", "圖", "圖片", "圖像"}, {"image_generate", "image_search", "download"}},
        {{"browser", "web", "website", "search", "docs", "documentation", "網頁", "網站", "查詢"},
         {"browser_task", "download"}},
        {{"cmd", "command", "terminal", "shell", "powershell", "命令"}, {"command", "run"}},
        {{"python"}, {"python", "skill"}},
        {{"mouse", "keyboard", "click", "window", "桌面", "滑鼠", "鍵盤", "視窗", "ocr"},
         {"gui_agent", "computer", "run"}},
        {{"skill", "lib_", "bridge", "automation helper", "擴充", "技能", "橋接"}, {"skill", "lib_call"}},
        {{"remember", "memory", "note", "workspace", "long-term", "記憶", "筆記"}, {"workspace_memory"}},
        {{"install", "dependency", "package", "pip", "module", "環境", "套件"}, {"environment", "command"}},
        {{"mcp", "model context protocol", "tool server", "工具伺服器", "對連"}, {"mcp", "skill"}},
        {{"telegram", "discord", "slack", "line", "webhook", "通訊", "通知"}, {"notify"}},
        {{"alarm", "reminder", "remind", "鬧鐘", "提醒"}, {"alarm", "schedule"}},
        {{"csv", "xlsx", "spreadsheet", "table", "markdown", "報表", "表格"}, {"table", "file"}},
        {{"esp", "gpio", "pin", "device", "裝置"}, {"esp", "file"}},
    };
    return rules;
}

// These lists repeat some rules' trigger words so the verification checks fire on the same
// requests as the matching tool rules.
const Terms kImageTerms = {"image", "picture", "photo", "圖", "圖片", "圖像"};
const Terms kWebTerms = {"browser",       "web",  "website", "search", "docs",
                         "documentation", "網頁", "網站",    "查詢"};
const Terms kCommandTerms = {"cmd", "command", "terminal", "shell", "powershell", "命令"};
// A single match adds one mode marker.
const Terms kPlanWords = {"workflow", "plan", "repair", "analyze", "compare", "報告", "流程", "分析", "整理"};

// This list and the two below go into every brief verbatim, whatever the request.
const std::vector<std::string> kReusePriority = {"reuse active lib_* skills first",
                                                 "restore archived skills second",
                                                 "create one new reusable bridge/helper only for real gaps"};

const std::vector<std::string> kLogicOverview = {
    "1. 先判斷這是不是簡單任務；簡單任務直接做，不進規劃。",
    "2. 如果是桌面任務，先選 command / gui_agent / computer / run，再考慮 browser。",
    "3. 需要產物時先鎖定輸出路徑與驗證條件，再執行。",
    "4. 如果缺能力，先重用既有 skill；真的不夠再補 skill 或環境。",
    "5. 每一步都要回報目前在做什麼，並保留停止與修復能力。"};

const std::vector<std::string> kExecutionContract = {
    "inspect memory, existing skills, and user-requested artifact paths first",
    "prefer command/gui/computer/run paths before browser when the task is local desktop automation",
    "prefer the smallest direct tool chain that can produce the final artifact",
    "verify saved files or window/app state before declaring success",
    "if a capability gap remains, create or repair one reusable skill instead of repeating raw steps"};

// Copies at most n items; a shorter list is copied whole.
Json first_n(const std::vector<std::string>& items, std::size_t n) {
    Json out = Json::array();
    for (std::size_t i = 0; i < items.size() && i < n; ++i)
        out.push_back(items[i]);
    return out;
}

// Looks only at the first three results; blank or missing titles are dropped, so there can be
// fewer than three titles.
Json hit_titles(const Json& hits) {
    Json titles = Json::array();
    if (!hits.is_object()) return titles;
    const Json* results = json_get(hits, "results");
    if (!results || !results->is_array()) return titles;
    for (std::size_t i = 0; i < results->size() && i < 3; ++i) {
        std::string title = trim(json_str((*results)[i], "title"));
        if (!title.empty()) titles.push_back(title);
    }
    return titles;
}

// A missing, non-numeric or non-object input counts as 0.
Json hit_count(const Json& hits) {
    if (!hits.is_object()) return 0;
    const Json* count = json_get(hits, "count");
    return count && count->is_number() ? *count : Json(0);
}

struct ModeInputs {
    std::size_t length = 0;
    std::size_t paths = 0;
    std::size_t tools = 0;
    std::size_t checks = 0;
};

// Eleven yes/no markers are summed. For example, a 150-code-point request has the two length
// markers, and one path adds a third, giving at least 3 and so "workflow". A plan word adds a
// fourth, making it "deep_workflow".
std::string mode_of(std::string_view lower, const ModeInputs& in) {
    const std::size_t seq = matched_terms(lower, COMPLEX_SEQUENCE_TERMS).size();
    const std::size_t deep = matched_terms(lower, DEEP_THINK_TERMS).size();
    int markers = 0;
    markers += in.length >= 80;
    markers += in.length >= 140;
    markers += in.paths >= 1;
    markers += in.paths >= 2;
    markers += seq >= 1;
    markers += seq >= 2;
    markers += contains_any(lower, COMPLEX_ARTIFACT_TERMS);
    markers += in.tools >= 4;
    markers += in.checks >= 3;
    markers += deep >= 2;
    markers += has_any(lower, kPlanWords);
    std::string mode = "direct";
    // The second test runs after the first and can override it. A request with two paths and three
    // tools is "deep_workflow" even with few markers.
    if (markers >= 2 || (in.paths >= 1 && in.tools >= 2)) mode = "workflow";
    if (markers >= 4 || (in.paths >= 2 && in.tools >= 3)) mode = "deep_workflow";
    return mode;
}

} // namespace

// Example: "open the excel file" matches the first rule ("open") and the second ("excel"), giving
// command, gui_agent, computer, run, office, file in that order.
std::vector<std::string> infer_codex_tool_candidates(std::string_view request) {
    const std::string lower = lowered_words(request);
    std::vector<std::string> out;
    for (const auto& rule : tool_rules()) {
        if (!has_any(lower, rule.when)) continue;
        for (auto type : rule.types)
            if (std::find(out.begin(), out.end(), type) == out.end()) out.emplace_back(type);
    }
    if (out.size() > 10) out.resize(10);
    // The list is never empty; with no match the only candidate is "message".
    if (out.empty()) out.emplace_back("message");
    return out;
}

std::vector<std::string> brief_requested_paths(std::string_view request) {
    return extract_requested_paths(request, BRIEF_ARTIFACT_EXTENSIONS);
}

// Requested paths are added first, so they win places under the cap of eight. A (kind, target)
// pair is recorded only once.
Json build_codex_verification_checks(std::string_view request) {
    const std::string lower = lowered_words(request);
    Json checks = Json::array();
    std::set<std::pair<std::string, std::string>> seen;
    auto add = [&](std::string kind, std::string target, std::string reason) {
        // The cap is tested before recording, so once eight checks exist every later one is
        // dropped.
        if (checks.size() >= 8 || !seen.emplace(kind, target).second) return;
        checks.push_back(
            Json{{"kind", std::move(kind)}, {"target", std::move(target)}, {"reason", std::move(reason)}});
    };
    for (const auto& path : brief_requested_paths(request))
        add("artifact_exists", path, "user requested this saved output path");
    if (has_any(lower, kImageTerms))
        add("artifact_type", "image_file", "confirm a real image file was generated or downloaded");
    if (has_any(lower, {"word", "docx"}))
        add("artifact_type", "word_document", "confirm the report/document was saved");
    if (has_any(lower, {"excel", "xlsx", "chart", "spreadsheet"}))
        add("artifact_type", "excel_workbook", "confirm the spreadsheet or chart workbook was saved");
    if (has_any(lower, {"powerpoint", "ppt", "pptx", "presentation"}))
        add("artifact_type", "powerpoint_presentation", "confirm the presentation file was saved");
    if (has_any(lower, kWebTerms))
        add("state", "web_result_saved", "confirm fetched or researched web content was captured");
    if (has_any(lower, kCommandTerms))
        add("state", "command_completed", "confirm command output completed without blocking");
    if (has_any(lower, {"python", "skill", "bridge", "automation", "自動化", "技能"}))
        add("state", "reusable_capability_ready", "confirm the new helper or runtime path can be reused");
    return checks;
}

// Uses the same inputs as build_codex_brief's "mode", so both give the same mode for the same
// request.
std::string codex_brief_mode(std::string_view request) {
    const std::string text = trim(request);
    return mode_of(lowered_words(text), ModeInputs{cp_len(text), brief_requested_paths(text).size(),
                                                   infer_codex_tool_candidates(text).size(),
                                                   build_codex_verification_checks(text).size()});
}

Json build_codex_brief(std::string_view request_in, const BriefInputs& in) {
    const std::string request = trim(request_in);
    const std::string lower = lowered_words(request);
    const std::vector<std::string> paths = brief_requested_paths(request);
    const std::vector<std::string> tools = infer_codex_tool_candidates(request);
    const Json checks = build_codex_verification_checks(request);

    // The goal falls back from the request to the trimmed event type, then to "task", and is cut
    // to 240 code points below.
    std::string goal = request;
    if (goal.empty()) goal = trim(in.event_type);
    if (goal.empty()) goal = "task";

    // Without object event data the direct-intent test sees only {"text": request}.
    const Json direct_data = in.event_data.is_object() ? in.event_data : Json{{"text", request}};
    bool direct = false;
    // A throwing intent builder counts as "not a direct candidate", so the brief is still built.
    try {
        direct = build_direct_intent_payload(in.event_type, direct_data).has_value();
    } catch (const std::exception&) {
        direct = false;
    }

    std::vector<std::string> local_names;
    // Provider detection runs only on request. Names are sorted so the brief is stable, and
    // "count" keeps the full number while "names" shows at most six.
    if (in.detect_local_servers) {
        const Json found = providers::detect_local_chat_providers();
        if (found.is_object())
            for (const auto& [name, info] : found.items())
                local_names.push_back(name);
        std::sort(local_names.begin(), local_names.end());
    }

    // Without an object `runtime` under agent_state, every runtime field takes its fallback. A
    // null value also falls back.
    Json runtime = Json::object();
    if (in.agent_state.is_object()) {
        if (const Json* r = json_get(in.agent_state, "runtime"); r && r->is_object()) runtime = *r;
    }
    auto runtime_value = [&](const char* key, Json fallback) {
        const Json* v = json_get(runtime, key);
        return v && !v->is_null() ? *v : fallback;
    };

    Json brief;
    brief["mode"] = mode_of(lower, ModeInputs{cp_len(request), paths.size(), tools.size(), checks.size()});
    brief["goal"] = cp_prefix(goal, 240);
    brief["requested_artifacts"] = first_n(paths, 8);
    brief["tool_candidates"] = first_n(tools, 10);
    brief["verification_checks"] = checks;
    brief["memory_hits"] = Json{{"workspace_count", hit_count(in.workspace_hits)},
                                {"long_term_count", hit_count(in.long_term_hits)},
                                {"workspace_titles", hit_titles(in.workspace_hits)},
                                {"long_term_titles", hit_titles(in.long_term_hits)}};
    brief["reuse_priority"] = kReusePriority;
    brief["logic_overview"] = kLogicOverview;
    brief["execution_contract"] = kExecutionContract;
    brief["direct_router_candidate"] = direct;
    brief["local_models"] = Json{{"count", local_names.size()}, {"names", first_n(local_names, 6)}};
    brief["agent_runtime"] = Json{{"command_sessions", runtime_value("command_sessions", 0)},
                                  {"python_sessions", runtime_value("python_sessions", 0)},
                                  {"last_provider", runtime_value("last_ai_provider_used", "")}};
    return brief;
}

// Status order: any unresolved failure gives "needs_repair". Otherwise requested artifacts without
// a true "ok" give "partial", and anything else is "done". Example: no failures, requested
// ["a.docx"], no "ok" key, so the status is "partial".
Json build_codex_reflection(std::string_view request, const Json& results, const Json& unresolved_failures,
                            const Json& artifact_status) {
    const bool failures = unresolved_failures.is_array() && !unresolved_failures.empty();
    Json requested =
        artifact_status.is_object() ? artifact_status.value("requested", Json::array()) : Json::array();
    Json existing =
        artifact_status.is_object() ? artifact_status.value("existing", Json::array()) : Json::array();
    // A non-array "requested" or "existing" value is treated as empty.
    if (!requested.is_array()) requested = Json::array();
    if (!existing.is_array()) existing = Json::array();
    const bool artifacts_ok = artifact_status.is_object() && json_bool(artifact_status, "ok");

    std::vector<std::string> types;
    bool used_skill = false;
    // Action types are de-duplicated in first-seen order, and blank types are skipped. A "skill"
    // or "lib_call" result sets used_skill.
    if (results.is_array())
        for (const auto& r : results) {
            if (!r.is_object()) continue;
            std::string type = trim(json_str(r, "type"));
            if (type == "skill" || type == "lib_call") used_skill = true;
            if (!type.empty() && std::find(types.begin(), types.end(), type) == types.end())
                types.push_back(type);
        }

    std::string status = "done";
    if (failures)
        status = "needs_repair";
    else if (!requested.empty() && !artifacts_ok)
        status = "partial";

    // Each lesson is added independently, so a run can collect zero to three.
    Json lessons = Json::array();
    if (!requested.empty()) lessons.push_back("verify explicit artifact paths before reporting completion");
    if (failures) lessons.push_back("switch method instead of repeating the same blocked action");
    if (used_skill) lessons.push_back("reuse created skills in the same task when possible");

    // Like first_n, but for a JSON list: the first eight entries or fewer.
    auto first8 = [](const Json& list) {
        Json out = Json::array();
        for (std::size_t i = 0; i < list.size() && i < 8; ++i)
            out.push_back(list[i]);
        return out;
    };
    return Json{{"status", status},
                {"request", short_text(trim(request), 240)},
                {"action_types", first_n(types, 10)},
                {"requested_artifacts", first8(requested)},
                {"existing_artifacts", first8(existing)},
                {"lessons", lessons}};
}

} // namespace dz::agent
