#include "pipeline/conversation.hpp"

#include "actions/dispatch/dispatcher.hpp"
#include "actions/normalize/normalize.hpp"
#include "agent/local/local_fallback.hpp"
#include "agent/local/local_shortcuts.hpp"
#include "agent/roles/multi_agent_pipeline.hpp"
#include "agent/routing/codex_brief.hpp"
#include "agent/routing/reply_composer.hpp"
#include "agent/routing/router.hpp"
#include "agent/routing/unexecuted_preview.hpp"
#include "core/activity.hpp"
#include "core/clock.hpp"
#include "core/context_store.hpp"
#include "core/deferred_writes.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "pipeline/artifact_check.hpp"
#include "pipeline/recovery_queue.hpp"
#include "providers/error_rules.hpp"
#include "providers/key_diagnostics.hpp"
#include "providers/runtime_status.hpp"
#include "tasks/task_store.hpp"

#include <fmt/format.h>

#include <iterator>
#include <set>

namespace dz::pipeline {

namespace {

constexpr std::string_view kStopped = "已停止目前任務。";

// Everything one request produced, in the order its stages fill it.
struct Run {
    std::string text;
    std::string source;
    std::string tag;
    std::string event_type;
    bool execute = true;

    Json payload = Json::object();
    Json main_results = Json::array();
    std::string execution_error;
    bool repair_attempted = false;
    Json repair_payload;
    Json repair_results = Json::array();
    std::string repair_error;
    Json followup_response;
    Json followup_results = Json::array();
    Json local_payload;
    Json local_results = Json::array();
    std::string local_error;
    Json recovery_ticket;
};

void log_line(const Run& run, std::string_view level, const std::string& text) {
    runtime_log(text, {std::string(level), run.source, true});
}

std::string chat_tag(const Run& run, std::string_view word) {
    return fmt::format("[{}_CHAT][{}] ", run.tag, word);
}

Json as_list(const Json& v) {
    return v.is_array() ? v : Json::array();
}

Json concat(std::initializer_list<const Json*> lists) {
    Json out = Json::array();
    for (const Json* l : lists)
        if (l && l->is_array())
            for (const auto& v : *l)
                out.push_back(v);
    return out;
}

std::string error_text(const std::exception& e) {
    std::string what = trim(e.what());
    return what.empty() ? format_exception_safe(e) : what;
}

std::string plan_text_of(const Json& payload) {
    return payload.is_object() ? json_str(payload, "agent_plan_text") : std::string();
}

Json completed(Json doc) {
    if (!doc.contains("ai_error_summary"))
        doc["ai_error_summary"] = providers::get_ai_runtime_error_summary();
    if (!doc.contains("provider_key_diagnostics"))
        doc["provider_key_diagnostics"] = providers::collect_provider_key_diagnostics();
    return doc;
}

Json reply_document(const Run& run, bool ok, const Json& response, const std::string& text, bool executed,
                    std::size_t failed_count) {
    Json doc = json_object_with_room(24); // the members below and those `completed` adds
    doc["ok"] = ok;
    doc["response"] = response;
    doc["text"] = text;
    doc["executed"] = executed;
    doc["failed_count"] = failed_count;
    doc["execution_results"] = run.main_results;
    doc["execution_error"] = run.execution_error;
    doc["agent_plan_text"] = plan_text_of(response);
    doc["agent_state"] = tasks::get_agent_dashboard_state(actions::extract_actions_payload);
    doc["repair_attempted"] = run.repair_attempted;
    doc["repair_payload"] = run.repair_payload;
    doc["repair_results"] = run.repair_results;
    doc["repair_error"] = run.repair_error;
    doc["followup_response"] = run.followup_response;
    doc["followup_execution_results"] = run.followup_results;
    doc["local_fallback_payload"] = run.local_payload;
    doc["local_fallback_results"] = run.local_results;
    doc["local_fallback_error"] = run.local_error;
    doc["recovery_ticket"] = run.recovery_ticket;
    doc["all_execution_results"] =
        concat({&run.main_results, &run.repair_results, &run.followup_results, &run.local_results});
    return completed(std::move(doc));
}

Json stopped_answer(Run& run, const Json& response, std::string_view detail) {
    tasks::append_agent_trace("control", "任務已停止", std::string(detail), "stopped", "stopped");
    const Json message{{"type", "message"}, {"message", kStopped}};
    tasks::finish_agent_task("stopped", message);
    clear_ai_activity();
    Json doc =
        reply_document(run, true, response.is_null() ? message : response, std::string(kStopped), false, 0);
    if (response.is_null()) doc["agent_plan_text"] = "";
    return doc;
}

Json execute(const Json& payload, double timeout_sec) {
    return as_list(actions::execute_actions_for_web(payload, timeout_sec));
}

// A request that prefers a local workflow runs it before any model is asked.
std::optional<Json> try_local_first(Run& run) {
    std::optional<Json> local =
        agent::build_local_task_fallback(run.event_type, Json{{"text", run.text}, {"source", run.source}});
    if (!local || !run.execute || !agent::should_prefer_local_fallback(run.text, *local)) return std::nullopt;
    tasks::append_agent_trace("fallback", "直接使用本地 deterministic workflow",
                              actions::public_action_summary(*local), "direct");
    log_line(run, "WARN", chat_tag(run, "local_first_plan") + safe_json_text(*local, 1200));
    Json results;
    try {
        results = execute(*local, LOCAL_FALLBACK_TIMEOUT_SEC);
        log_line(run, "WARN", chat_tag(run, "local_first_exec") + safe_json_text(results, 900));
    } catch (const tasks::TaskCancelledError&) {
        throw;
    } catch (const std::exception& e) {
        log_line(run, "ERROR", chat_tag(run, "local_first_error") + error_text(e));
        return std::nullopt;
    }
    if (!collect_failed_execution_items(results).empty()) return std::nullopt;

    agent::ReplyInputs reply;
    reply.request = run.text;
    reply.base_text = "已直接使用本地工作流完成這個請求。";
    reply.local_results = results;
    reply.artifact_status = artifacts_satisfied_for_request(run.text, Json::array({*local, results}));
    const std::string text = agent::build_user_facing_reply(reply);
    tasks::finish_agent_task("done", *local);
    run.local_payload = *local;
    run.local_results = results;
    return reply_document(run, true, *local, text, true, 0);
}

// The request as it arrived: trimmed text, lower-cased source with its log tag, and the event type.
// False for a blank message.
bool read_request(Run& run, const std::string& message, const std::string& source,
                  const std::string& event_type, bool execute) {
    run.text = trim(message);
    if (run.text.empty()) return false;
    run.source = to_lower(trim(source));
    if (run.source.empty()) run.source = "remote";
    run.tag = to_upper(run.source);
    run.event_type = trim(event_type).empty() ? std::string("web_chat") : trim(event_type);
    run.execute = execute;
    return true;
}

// One task record per request: a stop of an earlier request never reaches this one.
void open_task(const Run& run) {
    tasks::start_agent_task(run.text, run.source, run.event_type,
                            {{"request", "收到新任務", run.text, "received", "", ""}});
    log_line(run, "INFO", chat_tag(run, "user") + run.text);
    append_context_event(run.source + "_user", run.text, run.event_type);
}

// A greeting, thanks, capability or status question ends the request with its fixed reply.
Json friendly_answer(Run& run, const Json& reply) {
    const std::string said = json_str(reply, "message");
    tasks::append_agent_trace("router", "這是簡短互動，直接回覆", short_text(said, 120), "direct");
    tasks::finish_agent_task("done", reply);
    return reply_document(run, true, reply, said, false, 0);
}

// An informational request is answered, never executed, even when the model planned steps for it.
void guard_informational(Run& run, const agent::RequestKind& kind) {
    if (!kind.informational || !actions::payload_has_executable_steps(run.payload)) return;
    log_line(run, "WARN",
             chat_tag(run, "info_guard") + "blocked executable payload for informational request");
    run.payload = Json{{"type", "message"}, {"message", agent::capability_message()}};
}

// The router's payload through the executor. A stop ends the request; any other error is kept for the
// reply and the repair round.
std::optional<Json> execute_main(Run& run) {
    try {
        run.main_results = execute(run.payload, MAIN_EXECUTION_TIMEOUT_SEC);
        log_line(run, "INFO", chat_tag(run, "executed") + safe_json_text(run.main_results, 900));
    } catch (const tasks::TaskCancelledError& e) {
        return stopped_answer(run, run.payload, e.what());
    } catch (const std::exception& e) {
        run.execution_error = error_text(e);
        log_line(run, "ERROR", chat_tag(run, "error") + run.execution_error);
    }
    return std::nullopt;
}

// The local workflow first when the request prefers it, else the router's payload, executed when asked
// to. An answer here ends the request: the local workflow did the whole job, or the task was stopped.
std::optional<Json> plan_and_execute(Run& run, const agent::RequestKind& kind) {
    try {
        if (std::optional<Json> local_first = try_local_first(run)) return local_first;
        run.payload = agent::ask_groq(
            run.event_type, Json{{"text", run.text}, {"source", run.source}, {"execute", run.execute}}, kind);
        guard_informational(run, kind);
        if (run.execute) return execute_main(run);
        return std::nullopt;
    } catch (const tasks::TaskCancelledError& e) {
        return stopped_answer(run, run.payload.empty() ? Json() : run.payload, e.what());
    } catch (...) {
        // The router failed outside the model call: the request still ends with a terminal status.
        tasks::finish_agent_task("error", Json::object());
        clear_ai_activity();
        throw;
    }
}

// The repair role's payload for the failed steps; false when it gave none (the repair error is set).
bool plan_repair(Run& run, const Json& failures) {
    OpResult planned;
    try {
        planned = agent::run_agent_repair_pipeline(run.text, run.payload, failures);
    } catch (const std::exception& e) {
        planned = OpResult::failure(error_text(e));
    }
    if (!planned.ok) {
        run.repair_error = text_form(planned.result);
        if (trim(run.repair_error).empty()) run.repair_error = "repair failed";
        tasks::append_agent_trace("repair", "修復規劃失敗", short_text(run.repair_error, 220),
                                  "repair_failed", "error");
        log_line(run, "ERROR", chat_tag(run, "repair_prompt_error") + run.repair_error);
        return false;
    }
    run.repair_payload = planned.result;
    log_line(run, "INFO", chat_tag(run, "repair_plan") + safe_json_text(run.repair_payload, 1200));
    return true;
}

// The repair payload through the executor, recorded in the task's repairs; false when it raised.
bool execute_repair(Run& run, const Json& failures) {
    try {
        run.repair_results = execute(run.repair_payload, REPAIR_EXECUTION_TIMEOUT_SEC);
    } catch (const std::exception& e) {
        run.repair_error = error_text(e);
        tasks::append_agent_repair(Json{{"time", timestamp()},
                                        {"status", "execution_failed"},
                                        {"failures", failures},
                                        {"repair_payload", run.repair_payload},
                                        {"error", run.repair_error}});
        tasks::update_agent_task(Json{{"stage", "repair_failed"}, {"status", "error"}});
        tasks::append_agent_trace("repair", "修復執行失敗", short_text(run.repair_error, 220),
                                  "repair_failed", "error");
        log_line(run, "ERROR", chat_tag(run, "repair_error") + run.repair_error);
        return false;
    }
    log_line(run, "INFO", chat_tag(run, "repair_exec") + safe_json_text(run.repair_results, 900));
    tasks::append_agent_repair(Json{{"time", timestamp()},
                                    {"status", "executed"},
                                    {"failures", failures},
                                    {"repair_payload", run.repair_payload},
                                    {"repair_results", run.repair_results}});
    tasks::update_agent_task(Json{{"stage", "repair_executed"}, {"status", "running"}});
    tasks::append_agent_trace("repair", "修復步驟已執行", safe_json_text(run.repair_results, 220),
                              "repair_executed");
    return true;
}

// After the repair ran, the router is asked once what is left; an answer other than "nothing" runs.
void run_followup(Run& run) {
    try {
        Json data{{"results", concat({&run.main_results, &run.repair_results})},
                  {"source", run.payload},
                  {"original_request", run.text},
                  {"repair_payload", run.repair_payload}};
        Json answer = agent::ask_groq("task_completed", data);
        const bool none = answer.is_null() || (answer.is_object() && answer.empty()) ||
                          (answer.is_array() && answer.empty()) ||
                          (answer.is_object() && answer.size() == 1 && json_str(answer, "type") == "none");
        if (!none) {
            run.followup_response = answer;
            run.followup_results = execute(answer, FOLLOWUP_EXECUTION_TIMEOUT_SEC);
        }
    } catch (const std::exception& e) {
        run.repair_error = error_text(e);
        tasks::append_agent_trace("repair", "修復後追蹤失敗", short_text(run.repair_error, 220),
                                  "repair_failed", "error");
        log_line(run, "ERROR", chat_tag(run, "repair_followup_error") + run.repair_error);
    }
}

// One repair round when executed steps failed (unless the failure is one no repair can mend), then one
// follow-up to the router.
void repair_if_failed(Run& run) {
    const Json failures = collect_failed_execution_items(run.main_results, run.execution_error);
    if (!run.execute || failures.empty() ||
        should_skip_repair_for_result(run.payload, run.main_results, run.execution_error))
        return;
    run.repair_attempted = true;
    tasks::append_agent_trace("repair", "偵測到失敗步驟，開始自我修復", safe_json_text(failures, 220),
                              "repair");
    if (plan_repair(run, failures) && execute_repair(run, failures)) run_followup(run);
}

// The local workflow, at most once.
void run_local_fallback(Run& run) {
    std::optional<Json> local =
        agent::build_local_task_fallback(run.event_type, Json{{"text", run.text}, {"source", run.source}});
    if (!local) return;
    run.local_payload = *local;
    tasks::append_agent_trace("fallback", "切換本地可執行備援", actions::public_action_summary(*local),
                              "fallback");
    log_line(run, "WARN", chat_tag(run, "local_fallback_plan") + safe_json_text(*local, 1200));
    try {
        run.local_results = execute(*local, LOCAL_FALLBACK_TIMEOUT_SEC);
        log_line(run, "WARN", chat_tag(run, "local_fallback_exec") + safe_json_text(run.local_results, 900));
    } catch (const std::exception& e) {
        run.local_error = error_text(e);
        tasks::append_agent_trace("fallback", "本地備援失敗", short_text(run.local_error, 220),
                                  "fallback_failed", "error");
        log_line(run, "ERROR", chat_tag(run, "local_fallback_error") + run.local_error);
    }
}

// The local workflow runs when steps are still failing after the repair round or files are missing.
void fallback_if_unfinished(Run& run) {
    const Json interim = collect_failed_execution_items(
        concat({&run.main_results, &run.repair_results, &run.followup_results}),
        run.repair_error.empty() ? run.execution_error : run.repair_error);
    const Json status = artifacts_satisfied_for_request(
        run.text, Json::array({run.payload, run.main_results, run.repair_results, run.followup_results,
                               run.followup_response}));
    if (run.execute && (!interim.empty() || !json_bool(status, "ok"))) run_local_fallback(run);
}

// Failures still open at the end, counted over the main, repair, follow-up and local results together.
// A failed step is settled only by a later round that ran a step of the same type without failure: a
// repaired command settles the failed command, while a repair that only answers a message settles
// nothing. The error text belongs to the round that produced it; having no step type of its own, it is
// settled by any later step that did work without failure. A local workflow that ran clean redoes the
// whole request and settles everything before it.
Json unresolved_failures(const Run& run, const std::string& error) {
    const bool local_clean = !run.local_payload.is_null() && run.local_error.empty() &&
                             !run.local_results.empty() &&
                             collect_failed_execution_items(run.local_results).empty();
    if (local_clean) return Json::array();

    const Json* rounds[] = {&run.main_results, &run.repair_results, &run.followup_results,
                            &run.local_results};
    constexpr std::size_t kRounds = std::size(rounds);
    // Per round: the step types that ran without failure, and whether any of them did more than reply.
    std::vector<std::set<std::string>> clean_types(kRounds);
    std::vector<bool> did_work(kRounds, false);
    for (std::size_t i = 0; i < kRounds; ++i)
        for (const auto& r : *rounds[i]) {
            if (!r.is_object() || !collect_failed_execution_items(Json::array({r})).empty()) continue;
            const std::string type = json_str(r, "type");
            clean_types[i].insert(type);
            if (type != "message" && type != "none") did_work[i] = true;
        }

    Json open = Json::array();
    for (std::size_t i = 0; i < kRounds; ++i)
        for (const auto& f : collect_failed_execution_items(*rounds[i])) {
            const std::string type = json_str(f, "type");
            bool settled = false;
            for (std::size_t j = i + 1; j < kRounds && !settled; ++j)
                settled = clean_types[j].count(type) > 0;
            if (!settled) open.push_back(f);
        }

    // The round of the error text, in the order the error text was chosen.
    std::size_t error_round = 0;
    if (!run.local_error.empty())
        error_round = 3;
    else if (!run.repair_error.empty())
        error_round = 1;
    else if (run.execution_error.empty() && !run.followup_response.is_null())
        error_round = 2;
    bool error_settled = false;
    for (std::size_t j = error_round + 1; j < kRounds && !error_settled; ++j)
        error_settled = did_work[j];
    if (!error_settled)
        for (auto& f : collect_failed_execution_items(Json::array(), error))
            open.push_back(std::move(f));
    return open;
}

std::string base_text_of(const Run& run, bool& router_failure_message) {
    const Json& payload = run.payload;
    std::string text;
    router_failure_message = false;
    if (payload.is_object()) {
        if (const Json* m = json_get(payload, "message"))
            text = m->is_null() ? "" : text_form(*m);
        else
            text = safe_json_text(payload, 1200);
        router_failure_message = json_str(payload, "type") == "message" && payload.contains("ok") &&
                                 payload["ok"].is_boolean() && !payload["ok"].get<bool>();
    } else if (payload.is_array()) {
        text = safe_json_text(payload, 1200);
    } else {
        text = text_form(payload);
    }
    const bool blank_message = !payload.is_object() || trim(json_str(payload, "message")).empty();
    if (!run.execute && blank_message) {
        std::string preview = agent::build_unexecuted_preview_text(payload);
        if (!preview.empty()) text = preview;
        const std::string plan = trim(plan_text_of(payload));
        if (!plan.empty() && text.find("流程摘要") == std::string::npos) text += "\n\n流程摘要\n" + plan;
    }
    if (blank_message && !run.main_results.empty()) {
        std::vector<std::string> items;
        for (const auto& r : run.main_results) {
            if (items.size() >= 4) break;
            if (!r.is_object()) continue;
            items.push_back(json_str(r, "type") + ":" + (json_bool(r, "ok") ? "ok" : "fail"));
        }
        text = "已執行控制：" + join(items, " / ");
    }
    const Json& follow = run.followup_response;
    if (follow.is_object() && !trim(json_str(follow, "message")).empty())
        text = json_str(follow, "message");
    else if (follow.is_array())
        text = safe_json_text(follow, 1200);
    return text;
}

// What the request achieved once every round ran, and the texts of its reply.
struct Outcome {
    std::string text; // the reply's base text
    bool router_failure_message = false;
    std::string error; // the error text of the latest round that failed
    Json all_results;
    Json unresolved;
    Json artifact_status;
    bool artifacts_ok = false;
    std::string final_text;
};

// The error text: the local workflow's, else the repair's, else the main execution's, else the one the
// follow-up answer (or the router's payload) carries.
std::string error_text_of(const Run& run) {
    if (!run.local_error.empty()) return run.local_error;
    if (!run.repair_error.empty()) return run.repair_error;
    if (!run.execution_error.empty()) return run.execution_error;
    return providers::extract_result_error_text(run.followup_response.is_null() ? run.payload
                                                                                : run.followup_response);
}

// The failures still open and the files the request asked for. Failures are cleared only by the files the
// request asked for; a request that named no file keeps its failures, so a failed run is never answered as
// a success.
Outcome assess_outcome(const Run& run) {
    Outcome o;
    o.text = base_text_of(run, o.router_failure_message);
    o.error = error_text_of(run);
    o.all_results =
        concat({&run.main_results, &run.repair_results, &run.followup_results, &run.local_results});
    o.unresolved = unresolved_failures(run, o.error);
    o.artifact_status = artifacts_satisfied_for_request(
        run.text, Json::array({run.payload, run.main_results, run.repair_results, run.followup_results,
                               run.local_results, run.followup_response}));
    const Json& requested = o.artifact_status["requested"];
    o.artifacts_ok = json_bool(o.artifact_status, "ok");
    if (!o.unresolved.empty() && o.artifacts_ok && !requested.empty()) {
        o.unresolved = Json::array();
        std::vector<std::string> saved;
        for (std::size_t i = 0; i < requested.size() && i < 4; ++i)
            saved.push_back(requested[i].get<std::string>());
        o.text = "已完成，已儲存：" + join(saved, ", ");
    }
    if (o.unresolved.empty() && trim(o.text).empty()) o.text = "已完成。";
    return o;
}

// The text the user reads, with the summary entry of the trace.
void compose_reply(const Run& run, Outcome& o) {
    if (!o.unresolved.empty()) {
        // The router's own failure message already tells the user what went wrong with the models.
        if (!o.router_failure_message)
            o.text = agent::friendly_repair_message(run.text, o.unresolved, o.error);
        tasks::append_agent_trace("summary", "本輪仍有未完成步驟", short_text(o.text, 220),
                                  "completed_with_issues", "error");
    } else {
        tasks::append_agent_trace("summary", "本輪任務已收斂", "", "completed", "running");
    }

    o.final_text = o.text;
    if (o.router_failure_message && !o.unresolved.empty()) return;
    agent::ReplyInputs reply;
    reply.request = run.text;
    reply.base_text = o.text;
    reply.main_results = run.main_results;
    reply.repair_results = run.repair_results;
    reply.followup_results = run.followup_results;
    reply.local_results = run.local_results;
    reply.unresolved_failures = o.unresolved;
    reply.artifact_status = o.artifact_status;
    reply.execution_error = run.execution_error;
    reply.repair_error = run.repair_error;
    reply.local_fallback_error = run.local_error;
    o.final_text = agent::build_user_facing_reply(reply);
}

// The end-of-task reflection, kept in the task record and the context.
void reflect(const Run& run, const Outcome& o, const std::string& task_id) {
    try {
        const Json reflection =
            agent::build_codex_reflection(run.text, o.all_results, o.unresolved, o.artifact_status);
        if (!task_id.empty()) tasks::update_agent_task(Json{{"reflection", reflection}});
        append_context_event("assistant", safe_json_text(reflection, 800), "codex_reflection", reflection);
    } catch (const std::exception& e) {
        log_line(run, "WARN", chat_tag(run, "codex_reflection_error") + error_text(e));
    }
}

// The outcome in the long-term memory and the workspace notes.
void remember_outcome(const Run& run, const Outcome& o) {
    try {
        agent::OutcomeInputs outcome;
        outcome.request = run.text;
        outcome.final_text = o.final_text;
        outcome.main_results = run.main_results;
        outcome.repair_results = concat({&run.repair_results, &run.followup_results});
        outcome.repair_error = run.repair_error.empty() ? run.execution_error : run.repair_error;
        outcome.followup_text =
            run.followup_response.is_null() ? "" : safe_json_text(run.followup_response, 800);
        outcome.source = run.source;
        agent::remember_task_outcome(outcome);
    } catch (const std::exception& e) {
        log_line(run, "WARN", chat_tag(run, "memory_note_error") + error_text(e));
    }
}

// Every request ends its task record with a terminal status.
void finish_task_record(const Run& run, const Outcome& o, const std::string& task_id) {
    try {
        if (task_id.empty()) return;
        Json final_payload = !run.followup_response.is_null() ? run.followup_response
                             : !run.local_payload.is_null()   ? run.local_payload
                                                              : run.payload;
        if (!final_payload.is_object()) final_payload = Json::object();
        if (!o.unresolved.empty() || (o.all_results.empty() && !o.error.empty())) {
            tasks::finish_agent_task("error", final_payload);
            tasks::update_agent_task(Json{{"stage", "completed_with_issues"}});
        } else {
            tasks::finish_agent_task("done", final_payload);
        }
    } catch (const std::exception& e) {
        log_line(run, "WARN", chat_tag(run, "agent_finalize_error") + error_text(e));
    }
}

// A request that ran but left failures or missing files is queued for a later retry, with the last
// payload that tried to do the work.
void file_recovery_ticket(Run& run, const Outcome& o) {
    if (!run.execute || (o.unresolved.empty() && o.artifacts_ok)) return;
    const Json* candidates[] = {&run.local_payload, &run.repair_payload, &run.followup_response,
                                &run.payload};
    const Json* chosen = nullptr;
    for (const Json* c : candidates)
        if ((c->is_object() || c->is_array()) && !c->empty()) {
            chosen = c;
            break;
        }
    if (!chosen) return;
    std::vector<std::string> reasons;
    if (!o.unresolved.empty()) reasons.push_back(fmt::format("failures={}", o.unresolved.size()));
    if (!o.artifacts_ok) reasons.push_back("artifact_gap");
    Json paths = Json::array();
    for (const auto* list : {&o.artifact_status["requested"], &o.artifact_status["existing"]})
        for (const auto& p : *list)
            if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
    Json first8 = Json::array();
    for (std::size_t i = 0; i < o.unresolved.size() && i < 8; ++i)
        first8.push_back(o.unresolved[i]);
    try {
        OpResult filed = enqueue_recovery_ticket_json(
            Json{{"request_text", run.text},
                 {"event_type", run.event_type},
                 {"reason", reasons.empty() ? std::string("post_task_recovery") : join(reasons, ", ")},
                 {"payload", *chosen},
                 {"artifact_paths", paths},
                 {"source", run.source},
                 {"metadata", Json{{"execution_error", run.execution_error},
                                   {"repair_error", run.repair_error},
                                   {"local_fallback_error", run.local_error},
                                   {"unresolved_failures", first8},
                                   {"artifact_status", o.artifact_status}}}});
        if (filed.ok) run.recovery_ticket = filed.result;
    } catch (const std::exception& e) {
        log_line(run, "WARN", chat_tag(run, "recovery_queue_error") + error_text(e));
    }
}

// The activity shows how the request ended; the reply document carries every round.
Json final_answer(const Run& run, const Outcome& o) {
    const std::string failures_detail = fmt::format("failures={}", o.unresolved.size());
    if (!o.unresolved.empty())
        set_ai_activity("completed_with_issues", "本輪任務仍有問題", failures_detail);
    else
        set_ai_activity("completed", "本輪任務已完成", failures_detail);
    const bool executed =
        !run.main_results.empty() || !run.repair_results.empty() || !run.followup_results.empty();
    return reply_document(run, o.unresolved.empty(), run.payload, o.final_text, executed,
                          o.unresolved.size());
}

} // namespace

Json process_remote_chat_message(const std::string& message, const std::string& source,
                                 const std::string& event_type, bool execute) {
    Run run;
    if (!read_request(run, message, source, event_type, execute)) {
        clear_ai_activity();
        return Json{{"ok", false}, {"error", "empty message"}};
    }
    // State files are written once per stage of the request, not once per change.
    DeferredStateWrites deferred_writes;
    open_task(run);

    // Whether the request is a greeting or only asks for information is decided here, once; the router
    // receives the decision.
    const agent::RequestKind kind = agent::classify_request(run.text);
    if (kind.informational) run.execute = false;
    if (kind.friendly_reply) return friendly_answer(run, *kind.friendly_reply);

    if (std::optional<Json> ended = plan_and_execute(run, kind)) return *ended;
    repair_if_failed(run);
    fallback_if_unfinished(run);

    Outcome outcome = assess_outcome(run);
    compose_reply(run, outcome);
    const std::string task_id = tasks::current_task_id();
    reflect(run, outcome, task_id);
    remember_outcome(run, outcome);
    finish_task_record(run, outcome, task_id);
    file_recovery_ticket(run, outcome);
    return final_answer(run, outcome);
}

} // namespace dz::pipeline
