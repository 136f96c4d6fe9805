/*
 * Runs a complex request through three model roles in order (planner, skill writers, executor) and
 * returns the normalized action payload. A separate repair role handles payloads whose actions
 * failed. Both pipelines share the task store's current record. The main pipeline adopts or starts
 * that record, moves its stage after each role and finishes it; repair reads its plan and
 * codex_brief back. Role prompts are filled from the context bundle through bundle_text and
 * brief_text, and task stops are polled between roles with raise_if_task_stopped. A role failure
 * marks the record with an error stage and returns OpResult::failure.
 */
#include "agent/roles/multi_agent_pipeline.hpp"

#include "actions/normalize/normalize.hpp"
#include "agent/roles/agent_plan.hpp"
#include "agent/roles/role_prompts.hpp"
#include "agent/roles/role_runner.hpp"
#include "agent/roles/skill_writers.hpp"
#include "agent/routing/context_bundle.hpp"
#include "agent/routing/main_prompt.hpp"
#include "core/activity.hpp"
#include "core/clock.hpp"
#include "core/context_store.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "memory/note_archive.hpp"
#include "memory/workspace_notes.hpp"
#include "security/policy.hpp"
#include "skills/skill_rules.hpp"
#include "tasks/task_store.hpp"

#include <array>

namespace dz::agent {

namespace {

// Returns a copy of the array at key, or an empty array when the key is missing or holds any other
// type, so callers can take size() and iterate without checks.
Json list_of(const Json& obj, std::string_view key) {
    const Json* v = json_get(obj, key);
    return v && v->is_array() ? *v : Json::array();
}

// Joins at most n items with sep, taking strings as their text and other values through text_form;
// e.g. ["a","b","c"] with n 2 and "; " gives "a; b".
std::string join_first(const Json& list, std::size_t n, std::string_view sep) {
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < list.size() && i < n; ++i)
        parts.push_back(list[i].is_string() ? list[i].get<std::string>() : text_form(list[i]));
    return join(parts, sep);
}

// Why skills may not be written for this request, or empty when they may. Writing a skill is a tool use:
// only for a request that is executing, and only when the policy allows the tool.
std::string skill_writing_block(const Json& event_data, std::string_view request) {
    // Only an explicit false blocks here; a missing or non-boolean execute flag counts as
    // executing. Checks run in order and the first reason wins, and the first two literal reasons
    // are compared again by the pipeline.
    if (const Json* exec = json_get(event_data, "execute"); exec && exec->is_boolean() && !exec->get<bool>())
        return "request is not executing";
    if (actions::is_informational_request_text(request)) return "informational request";
    // A refusal with an empty reason gets a fallback text, so a non-empty return always means
    // blocked and "" means allowed.
    if (security::Decision d = security::is_tool_allowed("skill"); !d.allowed)
        return d.reason.empty() ? std::string("skill tool disabled by policy") : d.reason;
    return "";
}

// The brief as the prompts show it: the bundle's text, else the brief object cut as the router cuts it.
std::string brief_text(const Json& bundle) {
    // A non-empty codex_brief_json text wins; otherwise the codex_brief object cut to 900
    // characters, and "{}" when there is none, so the placeholder is never blank.
    std::string text = bundle_text(bundle, "codex_brief_json");
    if (!text.empty()) return text;
    const Json* brief = json_get(bundle, "codex_brief");
    return brief && brief->is_object() ? safe_json_text(*brief, 900) : std::string("{}");
}

// Writes the plan as a system note named plan_<task_id> in workspace memory, tagged agent_plan
// plus the source or "agent". Any exception is logged as a warning and swallowed, so a failed note
// never stops the pipeline.
void save_plan_note(const std::string& task_id, const std::string& plan_text, const Json& merged,
                    const std::string& source) {
    try {
        // An empty plan text falls back to the merged plan as JSON cut to 2000 characters.
        const std::string body = plan_text.empty() ? safe_json_text(merged, 2000) : plan_text;
        memory::write_system_note(memory::workspace_memory_dir(), "plan_" + task_id, body,
                                  Json::array({"agent_plan", source.empty() ? std::string("agent") : source}),
                                  "agent_planner", task_id);
    } catch (const std::exception& e) {
        log_warn(std::string("[AGENT_PLAN][workspace_note_error] ") + e.what(), "agent");
    }
}

// Builds the executor prompt in two parts: the main routing prompt rendered over a refreshed copy
// of the bundle, then the executor template. Context, agent state and lib interfaces are fetched
// again here, so the executor sees them after planning and skill writing rather than as the bundle
// captured them.
std::string executor_prompt(std::string_view event_type, const Json& event_data, const Json& bundle,
                            const std::string& request, const Json& merged, const Json& records) {
    const std::string fresh_context = safe_json_text(get_context_snapshot(18), 900);
    const std::string fresh_state = tasks::get_agent_state_snapshot_text(1000);
    const std::string fresh_libs = skills::get_lib_interfaces_text(true);

    // The event data is extended with the request, merged plan and skill records; non-object event
    // data starts from an empty object so the keys can be set.
    Json data = event_data.is_object() ? event_data : Json::object();
    data["original_request"] = request;
    data["planner"] = merged;
    data["created_skills"] = records;
    // The three fresh texts replace the bundle's own fields, and event_json carries the extended
    // event data cut to 1400 characters.
    Json fresh = bundle.is_object() ? bundle : Json::object();
    fresh["context_json"] = fresh_context;
    fresh["agent_state_json"] = fresh_state;
    fresh["lib_interfaces"] = fresh_libs;
    fresh["event_json"] = safe_json_text(data, 1400);
    // Workspace memory, long-term memory and skill_spec still come from the original bundle, while
    // context, state and libs use the fresh texts.
    std::string prompt = render_main_prompt(fresh, event_type) + "\n\n";
    prompt += render_prompt_template(EXECUTOR_PROMPT_TEMPLATE,
                                     {{"user_request", request},
                                      {"planner_json", safe_json_text(merged, 1200)},
                                      {"skills_json", safe_json_text(records, 1000)},
                                      {"context_memory", fresh_context},
                                      {"workspace_memory", bundle_text(bundle, "workspace_memory_json")},
                                      {"long_term_memory", bundle_text(bundle, "long_term_memory_json")},
                                      {"agent_state", fresh_state},
                                      {"codex_brief", brief_text(bundle)},
                                      {"lib_interfaces", fresh_libs},
                                      {"skill_spec", bundle_text(bundle, "skill_spec")}});
    return prompt;
}

// Context bundle for the "repair" event; the repair pipeline reads only its lib_interfaces and
// long_term_memory_json fields.
Json repair_bundle(std::string_view request, const Json& failed_payload, const Json& failures) {
    const Json data{{"original_request", std::string(request)},
                    {"failures", failures},
                    {"source_payload", failed_payload}};
    return build_ai_context_bundle("repair", data);
}

} // namespace

// A null field counts as missing and gives ""; e.g. a number 3 gives "3" and an object its compact
// JSON.
std::string bundle_text(const Json& bundle, std::string_view key) {
    const Json* v = json_get(bundle, key);
    if (!v || v->is_null()) return "";
    if (v->is_string()) return v->get<std::string>();
    return compact_json(*v);
}

// Keys are tried in fixed order, skipping non-string values and strings that are blank after
// trimming; e.g. {"text":"  ","message":"hi"} gives "hi".
std::string event_request_text(const Json& event_data) {
    static constexpr std::array<std::string_view, 5> keys = {"text", "message", "prompt", "query", "task"};
    for (std::string_view key : keys) {
        const Json* v = json_get(event_data, key);
        if (v && v->is_string()) {
            std::string t = trim(v->get_ref<const std::string&>());
            if (!t.empty()) return t;
        }
    }
    return "";
}

OpResult run_multi_agent_pipeline(std::string_view event_type, const Json& event_data, const Json& bundle) {
    const std::string request = event_request_text(event_data);
    // A blank source falls back to the event type, so source is only empty when the event type is
    // too.
    std::string source = trim(json_str(event_data, "source"));
    if (source.empty()) source = std::string(event_type);
    // The conversation pipeline already started this request's record: adopt it rather than start another.
    Json record = tasks::load_agent_task_store(0)["current"];
    // The current record is adopted only when it is an object, still running and its trimmed
    // original request equals this request; any mismatch starts a fresh record.
    if (!record.is_object() || json_str(record, "status") != "running" ||
        trim(json_str(record, "original_request")) != request)
        record = tasks::start_agent_task(request, source, event_type);
    // Whichever branch produced the record, its id is the one every later stop poll uses.
    const std::string task_id = json_str(record, "id");
    const Json* brief_ptr = json_get(bundle, "codex_brief");
    // A missing or non-object codex_brief becomes {}, so mode is "" and the role budgets get no
    // extra tokens.
    const Json brief = brief_ptr && brief_ptr->is_object() ? *brief_ptr : Json::object();
    const std::string mode = json_str(brief, "mode");
    const std::string source_label = source.empty() ? std::string("agent") : source;

    // Planning.
    set_ai_activity("planning", "Planner 正在建立流程表", source_label, request);
    // The brief's verification checks and logic overview are copied onto the record before the
    // planner runs.
    tasks::update_agent_task(Json{{"stage", "planning"},
                                  {"status", "running"},
                                  {"codex_brief", brief},
                                  {"verification_checks", list_of(brief, "verification_checks")},
                                  {"logic_overview", list_of(brief, "logic_overview")},
                                  {"current_step", "planner"}});
    tasks::append_agent_trace("logic", "任務已進入 Agent 模式", "mode=" + mode, "planning");
    const Json overview = list_of(brief, "logic_overview");
    // Only the first six logic_overview items become trace lines.
    for (std::size_t i = 0; i < overview.size() && i < 6; ++i)
        tasks::append_agent_trace(
            "logic", overview[i].is_string() ? overview[i].get<std::string>() : text_form(overview[i]), "",
            "planning");
    // First stop poll: a stopped task raises here before any model call is made.
    tasks::raise_if_task_stopped(task_id, "planning");

    const std::string planner_prompt = render_prompt_template(
        PLANNER_PROMPT_TEMPLATE, {{"user_request", request},
                                  {"context_memory", bundle_text(bundle, "context_json")},
                                  {"workspace_memory", bundle_text(bundle, "workspace_memory_json")},
                                  {"long_term_memory", bundle_text(bundle, "long_term_memory_json")},
                                  {"agent_state", bundle_text(bundle, "agent_state_json")},
                                  {"codex_brief", brief_text(bundle)},
                                  {"lib_interfaces", bundle_text(bundle, "lib_interfaces")},
                                  {"skill_spec", bundle_text(bundle, "skill_spec")}});
    // The planner gets at most 2 attempts, with a budget raised by the brief's mode.
    OpResult planned = run_role_prompt("planner", planner_prompt, 2, role_budget_with_codex("planner", mode));
    // A failed call returns the role's own error text. A successful call whose answer is not a
    // JSON object (e.g. raw text with no JSON) fails with the fixed message instead. Both mark the
    // record planning_failed.
    if (!planned.ok || !planned.result.is_object()) {
        tasks::update_agent_task(Json{{"stage", "planning_failed"}, {"status", "error"}});
        tasks::append_agent_trace("planner", "Planner 失敗", short_text(planned.result, 260),
                                  "planning_failed", "error");
        if (!planned.ok)
            return OpResult::failure(planned.result.is_string() ? planned.result
                                                                : Json(text_form(planned.result)));
        return OpResult::failure("planner returned invalid payload");
    }

    // merged is the plan every later step uses: record rows, plan text, note, skill specs,
    // executor prompt and final metadata.
    const Json merged = merge_plan_with_codex_brief(planned.result, brief);
    tasks::raise_if_task_stopped(task_id, "plan_ready");
    const std::string plan_text = make_plan_text(merged);
    const Json rows = list_of(merged, "plan");
    // The step count is taken after merging, so it includes any contract rows the brief supplied
    // for an empty plan.
    const std::string steps = std::to_string(rows.size()) + " steps";
    set_ai_activity("plan_ready", "流程表已完成", steps, request);
    tasks::update_agent_task(Json{{"stage", "planning_done"},
                                  {"plan", rows},
                                  {"plan_text", plan_text},
                                  {"current_step", "plan_ready"}});
    tasks::append_agent_trace("planner", "流程表已完成", steps, "planning_done");
    // The plan also goes to the context, the log and the workspace notes; an empty plan text still
    // leaves a placeholder in the first two.
    append_context_event("assistant",
                         plan_text.empty() ? std::string("planner generated empty plan") : plan_text,
                         "agent_plan", merged);
    log_info("[AGENT_PLAN]\n" + (plan_text.empty() ? std::string("(empty)") : plan_text), "agent");
    save_plan_note(task_id, plan_text, merged, source);

    // Skill writers.
    Json records = Json::array();
    // records stays an empty array when there are no specs or writing is blocked, and it is passed
    // to the executor either way.
    const Json specs = skill_specs_from_plan(merged);
    if (!specs.empty()) {
        const std::string blocked = skill_writing_block(event_data, request);
        // The literal reasons compared below must match skill_writing_block's returns exactly; any
        // other reason is treated as a policy refusal and yields one failed record per spec.
        if (!blocked.empty()) {
            log_info("[AGENT_SKILL][skipped] " + std::to_string(specs.size()) + " spec(s): " + blocked,
                     "agent");
            // A policy refusal is worth telling the executor, so it picks another allowed tool.
            if (blocked != "request is not executing" && blocked != "informational request")
                for (const auto& spec : specs)
                    records.push_back(Json{{"ok", false},
                                           {"name", json_str(spec, "name")},
                                           {"result", "skill writing refused: " + blocked}});
        } else {
            const std::string count = std::to_string(specs.size());
            set_ai_activity("skill_writer", "Skill Writer 正在補齊能力", count + " specs", request);
            tasks::update_agent_task(Json{{"stage", "skill_writing"}, {"current_step", "skill_writer"}});
            tasks::append_agent_trace("skill_writer", "開始補齊缺少的能力", count + " skill spec(s)",
                                      "skill_writing");
            // Stop poll after the skill_writing stage is recorded and before any writer runs.
            tasks::raise_if_task_stopped(task_id, "skill_writing");
            // The writers' results replace the empty records and go to the task record, the trace
            // (cut to 220) and the context (cut to 1200).
            records = run_skill_writers(specs, request, bundle_text(bundle, "lib_interfaces"), mode);
            tasks::update_agent_task(
                Json{{"stage", "skill_ready"}, {"created_skills", records}, {"current_step", "skill_ready"}});
            tasks::append_agent_trace("skill_writer", "Skill 補齊完成", safe_json_text(records, 220),
                                      "skill_ready");
            append_context_event("assistant", safe_json_text(records, 1200), "agent_skill_create");
        }
    }

    // Executor.
    const std::string prompt = executor_prompt(event_type, event_data, bundle, request, merged, records);
    // The executor gets 3 attempts. Any successful answer passes here; the normalization and
    // quality check below decide whether it is usable.
    OpResult executed = run_role_prompt("executor", prompt, 3, role_budget_with_codex("executor", mode));
    // The error is taken as is when a string, else through text_form, and the same text goes to
    // the trace (cut to 260) and to the caller.
    if (!executed.ok) {
        const std::string error =
            executed.result.is_string() ? executed.result.get<std::string>() : text_form(executed.result);
        tasks::update_agent_task(Json{{"stage", "execution_failed"}, {"status", "error"}});
        tasks::append_agent_trace("executor", "Executor 失敗", short_text(error, 260), "execution_failed",
                                  "error");
        return OpResult::failure(error);
    }
    // The stop is polled after the executor returns, so a stop during the call still discards its
    // answer.
    tasks::raise_if_task_stopped(task_id, "executor");
    set_ai_activity("executor", "Executor 正在整理可執行動作", "", request);
    // The answer is normalized against the merged plan and then checked; a quality summary whose
    // ok is not true rejects the payload.
    const Json normalized = actions::normalize_agent_output_with_plan(executed.result, merged, request);
    const Json quality = actions::payload_quality_summary(request, normalized);
    if (!json_bool(quality, "ok")) {
        const Json issues = list_of(quality, "issues");
        // The rejection is stored as a reflection on the record; the trace shows the first 4
        // issues and the returned error the first 6.
        tasks::update_agent_task(Json{{"stage", "execution_failed"},
                                      {"status", "error"},
                                      {"reflection", Json{{"status", "rejected"},
                                                          {"request", request},
                                                          {"issues", issues},
                                                          {"action_types", list_of(quality, "types")}}}});
        tasks::append_agent_trace("executor", "可執行動作被拒絕", join_first(issues, 4, "; "),
                                  "execution_failed", "error");
        return OpResult::failure("executor payload rejected: " + join_first(issues, 6, "; "));
    }

    // Metadata uses the record adopted or started at the top, not a reloaded copy.
    const Json final_payload = attach_agent_metadata(normalized, record, merged, records);
    // The first 5 action types of the final payload label both the activity and the trace.
    const std::string types = join_first(Json(actions::collect_action_types(final_payload)), 5, ", ");
    set_ai_activity("execution_ready", "可執行動作已就緒", types, request);
    tasks::update_agent_task(Json{
        {"stage", "execution_ready"}, {"final_payload", final_payload}, {"current_step", "execution_ready"}});
    tasks::append_agent_trace("executor", "可執行動作已就緒", types, "execution_ready");
    // This is the only path that finishes the record; every failure above leaves it running in an
    // error stage instead.
    tasks::finish_agent_task("done", final_payload);
    return OpResult::success(final_payload);
}

OpResult run_agent_repair_pipeline(std::string_view original_request, const Json& failed_payload,
                                   const Json& failures) {
    // An empty or non-array failure list fails at once, before the task record is read or changed.
    if (!failures.is_array() || failures.empty()) return OpResult::failure("no failures");
    const Json store = tasks::load_agent_task_store(0);
    const Json* current = json_get(store, "current");
    const Json record = current && current->is_object() ? *current : Json::object();
    const Json* brief_ptr = json_get(record, "codex_brief");
    const Json brief = brief_ptr && brief_ptr->is_object() ? *brief_ptr : Json::object();
    // The plan comes from the store's current record, else from the failed payload's agent_plan
    // metadata, so repair still has a plan when the record holds none.
    Json plan = list_of(record, "plan");
    if (plan.empty()) plan = list_of(failed_payload, "agent_plan");

    const Json bundle = repair_bundle(original_request, failed_payload, failures);
    // The record moves to repairing before the prompt runs; on success it returns to running, and
    // on failure to error with a repair entry logged.
    tasks::update_agent_task(Json{{"stage", "repair_planning"}, {"status", "repairing"}});
    const std::string prompt = render_prompt_template(
        REPAIR_PROMPT_TEMPLATE,
        {{"user_request", std::string(original_request)},
         {"plan_json", safe_json_text(Json{{"plan", plan}, {"source_payload", failed_payload}}, 1400)},
         {"codex_brief", safe_json_text(brief, 1000)},
         {"failure_json", safe_json_text(failures, 1400)},
         {"lib_interfaces", bundle_text(bundle, "lib_interfaces")},
         {"long_term_memory", bundle_text(bundle, "long_term_memory_json")}});
    // Two attempts, with the budget raised by the recorded brief's mode.
    OpResult repaired =
        run_role_prompt("repair", prompt, 2, role_budget_with_codex("repair", json_str(brief, "mode")));
    if (!repaired.ok) {
        // The failed repair is appended to the record's repair history with its failures and the
        // role's error value.
        tasks::append_agent_repair(Json{{"time", timestamp()},
                                        {"status", "repair_prompt_failed"},
                                        {"failures", failures},
                                        {"error", repaired.result}});
        tasks::update_agent_task(Json{{"stage", "repair_failed"}, {"status", "error"}});
        return repaired;
    }
    // The repair answer is returned as run_role_prompt produced it, without normalization or a
    // quality check.
    tasks::update_agent_task(Json{{"stage", "repair_ready"}, {"status", "running"}});
    return repaired;
}

} // namespace dz::agent
