/*
 * Turns the results of one request into the user's reply and records its outcome.
 * build_user_facing_reply merges main, repair, follow-up and local results, compares them with the
 * artifact status and the dashboard's current task, and either returns the model's short text
 * unchanged or writes a 結論 / 進度 / 技術細節 report whose conclusion is picked by a fixed order of
 * cases. The one-argument overload loads the task store itself and falls back to an empty
 * dashboard on error. remember_task_outcome summarizes the run, stores it as an episode in
 * long-term memory, then writes a workspace note carrying that entry's id.
 */
#include "agent/routing/reply_composer.hpp"

#include "actions/dispatch/dispatcher.hpp"
#include "core/text.hpp"
#include "memory/long_term_memory.hpp"
#include "memory/note_archive.hpp"
#include "memory/workspace_notes.hpp"
#include "tasks/task_store.hpp"

#include <algorithm>

namespace dz::agent {

namespace {

// Conclusion used whenever unresolved failures remain; it outranks every other case.
constexpr std::string_view kUnfinished =
    "這輪任務還沒完全成功，但 DozuDE 已經先停下危險或失敗的步驟，並保留上下文準備下一輪修正。";

// Up to n items as text, strings unquoted and other values through text_form; a non-array gives an
// empty list.
std::vector<std::string> strings_of(const Json& list, std::size_t n) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& v : list) {
        if (out.size() >= n) break;
        std::string s = v.is_string() ? v.get<std::string>() : text_form(v);
        out.push_back(s);
    }
    return out;
}

bool nonempty_list(const Json& v) {
    return v.is_array() && !v.empty();
}

void append_all(Json& out, const Json& list) {
    if (list.is_array())
        for (const auto& v : list)
            out.push_back(v);
}

// A record the reply shows as "失敗": anything but an `ok` of true.
bool shown_as_failed(const Json& record) {
    // A missing ok, a non-boolean ok such as the string "true", and false all count as failed.
    const Json* ok = json_get(record, "ok");
    return !(ok && ok->is_boolean() && ok->get<bool>());
}

// The distinct types of the failed records, in order (the type, else "action").
std::vector<std::string> failed_types(const Json& results) {
    // Duplicates are dropped by linear search in first-seen order; e.g. failed records of types
    // run, file, run give [run, file].
    std::vector<std::string> types;
    for (const auto& r : results) {
        if (!r.is_object() || !shown_as_failed(r)) continue;
        std::string type = trim(json_str(r, "type"));
        if (type.empty()) type = "action";
        if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
    }
    return types;
}

// At most the first four items joined with commas; an empty vector gives an empty string.
std::string first4(const std::vector<std::string>& v) {
    return join(std::vector<std::string>(v.begin(), v.begin() + std::min<std::size_t>(4, v.size())), ", ");
}

// The requested files that are not there: the status's own list, else the requested paths not existing.
std::vector<std::string> missing_files(const Json& status, const std::vector<std::string>& requested,
                                       const std::vector<std::string>& existing) {
    // An explicit missing array is used as given, even when empty, in which case no file names are
    // shown.
    if (const Json* listed = json_get(status, "missing"); listed && listed->is_array())
        return strings_of(*listed, 1000);
    std::vector<std::string> out;
    for (const auto& p : requested)
        if (std::find(existing.begin(), existing.end(), p) == existing.end()) out.push_back(p);
    return out;
}

} // namespace

// Labels are each failure's type, else its action, else "step", deduplicated in order and capped
// at four; e.g. failures of types file, file, run give "file / run". The request argument is
// ignored.
std::string friendly_repair_message(std::string_view, const Json& failures, std::string_view error) {
    std::vector<std::string> labels;
    if (failures.is_array())
        for (const auto& f : failures) {
            std::string label;
            if (f.is_object()) {
                label = trim(json_str(f, "type"));
                if (label.empty()) label = trim(json_str(f, "action"));
            }
            if (label.empty()) label = "step";
            if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
        }
    if (labels.size() > 4) labels.resize(4);
    std::string focus = labels.empty() ? "task steps" : join(labels, " / ");
    std::string text = "DozuDE 目前還沒完成這些步驟：" + focus +
                       "。系統已停止這一輪、保留上下文，並避免重複同一個卡住的動作。";
    // The error is appended only when non-blank, trimmed and cut to 220.
    if (!trim(error).empty()) text += " 最近修復說明：" + short_text(trim(error), 220);
    return text;
}

std::vector<std::string> user_visible_trace_lines(const Json& trace, std::size_t limit) {
    std::vector<std::string> out;
    if (!trace.is_array()) return out;
    // Only the last limit entries are examined; skipped ones (non-objects, or with neither summary
    // nor detail) are not replaced by earlier entries, so fewer than limit lines can come back.
    std::size_t start = trace.size() > limit ? trace.size() - limit : 0;
    for (std::size_t i = start; i < trace.size(); ++i) {
        const Json& e = trace[i];
        if (!e.is_object()) continue;
        std::string summary = trim(json_str(e, "summary"));
        std::string detail = trim(json_str(e, "detail"));
        if (summary.empty() && detail.empty()) continue;
        out.push_back(detail.empty() ? summary : summary + " - " + detail);
    }
    return out;
}

std::vector<std::string> summarize_action_results_for_user(const Json& results, std::size_t limit) {
    std::vector<std::string> out;
    if (!results.is_array()) return out;
    for (const auto& r : results) {
        // limit counts lines produced, not records scanned; non-objects use no slot. The ok test
        // matches shown_as_failed, and the result text is cut to 100.
        if (out.size() >= limit) break;
        if (!r.is_object()) continue;
        std::string type = json_str(r, "type");
        if (type.empty()) type = "action";
        const Json* ok = json_get(r, "ok");
        std::string line = type + "：" + (ok && ok->is_boolean() && ok->get<bool>() ? "完成" : "失敗");
        const Json* res = json_get(r, "result");
        std::string text = res && !res->is_null() ? text_form(*res) : "";
        if (!text.empty()) line += "（" + short_text(std::string_view(text), 100) + "）";
        out.push_back(line);
    }
    return out;
}

std::string build_user_facing_reply(const ReplyInputs& in) {
    Json dashboard;
    try {
        // The reply reads only the current task of the dashboard state; the rest is not built.
        dashboard = Json{{"current", tasks::summarize_agent_task(tasks::load_agent_task_store(0)["current"],
                                                                 actions::extract_actions_payload)}};
    } catch (const std::exception&) {
        // A store failure falls back to an empty dashboard, so the reply uses stage completed and
        // shows no trace.
        dashboard = Json::object();
    }
    return build_user_facing_reply(in, dashboard);
}

std::string build_user_facing_reply(const ReplyInputs& in, const Json& dashboard) {
    const Json current = dashboard.is_object() ? dashboard.value("current", Json::object()) : Json::object();
    // The dashboard task counts only when its original_request equals this request after trimming;
    // otherwise its stage and trace belong to another run and are ignored.
    const bool belongs = current.is_object() && !current.empty() &&
                         trim(json_str(current, "original_request")) == trim(in.request);
    const bool failures = nonempty_list(in.unresolved_failures);
    std::string stage = belongs ? json_str(current, "stage") : "completed";
    if (stage.empty()) stage = "completed";
    // Any unresolved failure or any of the three error texts overrides the stage; e.g. a stage of
    // running with a repair_error becomes completed_with_issues.
    if (failures || !in.execution_error.empty() || !in.repair_error.empty() ||
        !in.local_fallback_error.empty())
        stage = "completed_with_issues";

    std::vector<std::string> trace_lines;
    if (belongs) trace_lines = user_visible_trace_lines(current.value("trace", Json::array()), 6);
    // Results are concatenated in main, repair, follow-up, local order; only the first 8 become
    // lines, but failed_types and the ran-steps check below use all of them.
    Json all = Json::array();
    append_all(all, in.main_results);
    append_all(all, in.repair_results);
    append_all(all, in.followup_results);
    append_all(all, in.local_results);
    const std::vector<std::string> result_lines = summarize_action_results_for_user(all, 8);

    const Json status = in.artifact_status.is_object() ? in.artifact_status : Json::object();
    const std::vector<std::string> requested = strings_of(status.value("requested", Json::array()), 1000);
    const std::vector<std::string> existing = strings_of(status.value("existing", Json::array()), 1000);
    // Success of the artifacts is read from the status's ok flag, not recomputed from requested
    // versus existing.
    const bool artifacts_ok = json_bool(status, "ok");

    const std::string base = trim(in.base_text);
    // With no results, no failures and no requested files, the model's text is returned as it is
    // when it already starts with the conclusion header or is at most 80 code points long.
    const bool plain = result_lines.empty() && !failures && requested.empty();
    if (plain && base.starts_with("結論\n-")) return base;
    if (plain && !base.empty() && cp_len(base) <= 80) return base;

    // The reply says done only when every step it reports succeeded and every requested file is there;
    // otherwise its conclusion names what failed or is missing.
    const std::vector<std::string> failed = failed_types(all);
    const std::string confirmed = existing.empty() ? "" : " 已確認：" + first4(existing);
    // Cases are tried in order: unresolved failures, requested files missing after steps ran,
    // failed steps with requested files, failed steps alone, requested files confirmed, any
    // results, then the model text cut to 180.
    std::string conclusion;
    if (failures) {
        conclusion = kUnfinished;
    } else if (!requested.empty() && !artifacts_ok && !all.empty()) {
        // Steps ran and the file is not there (a plan that was not executed makes no claim).
        conclusion = "這輪任務還沒完成，要求的檔案沒有建立：" +
                     first4(missing_files(status, requested, existing)) + "。";
    } else if (!failed.empty() && !requested.empty()) {
        conclusion = "產物已建立，但有步驟失敗：" + first4(failed) + "。" + confirmed;
    } else if (!failed.empty()) {
        // Failed steps without unresolved failures are reported as covered by later steps.
        conclusion = "有步驟失敗：" + first4(failed) + "，已由後續步驟補上；執行結果已整理如下。";
    } else if (!requested.empty() && artifacts_ok) {
        // Only a request that asked for files and got them reports artifacts as built.
        conclusion = "任務已完成，產物已建立。" + confirmed;
    } else if (!result_lines.empty()) {
        conclusion = "任務大致完成，執行結果已整理如下。";
    } else {
        conclusion =
            short_text(std::string_view(base.empty() ? std::string("DozuDE 已完成這輪處理。") : base), 180);
    }

    // Up to four trace lines, or the stage when there are none, followed by up to four result
    // lines; section shows at most six, so with 4 trace and 4 result lines only the first 2
    // results appear.
    std::vector<std::string> progress;
    for (std::size_t i = 0; i < trace_lines.size() && i < 4; ++i)
        progress.push_back(trace_lines[i]);
    if (progress.empty()) progress.push_back("目前階段：" + stage);
    for (std::size_t i = 0; i < result_lines.size() && i < 4; ++i)
        progress.push_back(result_lines[i]);

    std::vector<std::string> technical;
    if (!requested.empty()) technical.push_back("要求產物：" + first4(requested));
    if (!existing.empty()) technical.push_back("已確認產物：" + first4(existing));
    if (!in.execution_error.empty())
        technical.push_back("執行補救：" + short_text(std::string_view(in.execution_error), 120));
    if (!in.repair_error.empty())
        technical.push_back("修復補救：" + short_text(std::string_view(in.repair_error), 120));
    if (!in.local_fallback_error.empty())
        technical.push_back("本地備援：" + short_text(std::string_view(in.local_fallback_error), 120));
    if (failures) {
        // Takes the first five unresolved failure types without removing duplicates, unlike
        // failed_types; non-objects and blank types show as "step".
        std::vector<std::string> types;
        for (const auto& f : in.unresolved_failures) {
            if (types.size() >= 5) break;
            std::string t = f.is_object() ? trim(json_str(f, "type")) : "";
            types.push_back(t.empty() ? "step" : t);
        }
        technical.push_back("待修正步驟：" + join(types, ", "));
    }

    std::vector<std::string> lines = {"結論", "- " + conclusion};
    // A section with no items is left out entirely, so a reply can consist of the conclusion
    // alone.
    auto section = [&](const char* title, const std::vector<std::string>& items) {
        if (items.empty()) return;
        lines.emplace_back("");
        lines.emplace_back(title);
        for (std::size_t i = 0; i < items.size() && i < 6; ++i)
            lines.push_back("- " + items[i]);
    };
    section("進度", progress);
    section("技術細節", technical);
    return trim(join(lines, "\n"));
}

Json build_long_term_memory_hits(std::string_view query, int limit) {
    // Searches the long-term memory file with the query, returning up to limit hits.
    return memory::build_memory_context(memory::long_term_memory_file(), query, limit);
}

Json remember_task_outcome(const OutcomeInputs& in) {
    const Json summary = memory::summarize_task_outcome(in.request, in.final_text, in.main_results,
                                                        in.repair_results, in.repair_error, in.followup_text);
    // The summary's status defaults to "done" and the source to "assistant"; both become tags next
    // to "task".
    const std::string status = json_str(summary, "status", "done");
    const std::string source = in.source.empty() ? std::string("assistant") : in.source;
    const Json artifacts = summary.value("artifacts", Json::array());
    // Counts are 0 when the inputs are not arrays.
    const std::size_t repair_count = in.repair_results.is_array() ? in.repair_results.size() : 0;
    const std::size_t execution_count = in.main_results.is_array() ? in.main_results.size() : 0;

    memory::MemoryRecord record;
    record.category = "episodes";
    record.title = json_str(summary, "title", "task outcome");
    record.text = json_str(summary, "text");
    record.tags = Json::array({"task", source, status});
    record.source = source;
    record.request = in.request;
    record.status = status;
    record.artifacts = artifacts;
    record.metadata = Json{{"execution_count", execution_count}, {"repair_count", repair_count}};
    // Written before the note because the note stores this entry's id.
    Json entry = memory::record_memory_item(memory::long_term_memory_file(), record);

    // The note is the summary text followed by one bullet line per artifact.
    std::string note = record.text;
    if (artifacts.is_array() && !artifacts.empty()) {
        note += "\n\nArtifacts:";
        for (const auto& a : artifacts)
            note += "\n- " + text_form(a);
    }
    memory::write_system_note(memory::ensure_workspace_memory(memory::workspace_memory_dir()), record.title,
                              note, Json::array({"task_outcome", source, status}), source,
                              json_str(entry, "id"));
    return entry;
}

} // namespace dz::agent
