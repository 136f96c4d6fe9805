// The web-side executor: the fixed frame around every action (stop poll, trace, activity, permission,
// repeat guard, glue, errors) and the entry for every non-desktop caller.
#include "actions/dispatch/dispatcher.hpp"

#include "actions/dispatch/registry.hpp"
#include "actions/dispatch/safety_register.hpp"
#include "actions/dispatch/type_rules.hpp"
#include "actions/normalize/action_limits.hpp"
#include "core/activity.hpp"
#include "core/context_store.hpp"
#include "core/deferred_writes.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "tasks/task_store.hpp"

#include <fmt/format.h>

namespace dz::actions {

namespace {

constexpr std::string_view kWebActivitySummary = "網頁端正在執行控制";

// Number of execute_web_action frames open on this thread. It is checked against MAX_FRAME_NESTING
// before a new frame is entered, which bounds batches that contain batches.
thread_local std::size_t t_frame_nesting = 0;

// The "執行結果" entry of one action is written together with the "開始執行" entry of the next one (nothing
// but the stop poll runs between them), so each action costs one write of the task store, not two.
thread_local std::vector<tasks::TraceEntry> t_pending_traces;

// The swap empties the per-thread buffer before the store call, so a throwing append cannot leave
// the same entries queued to be written twice. The whole buffer goes out in one
// append_agent_traces call.
void flush_pending_traces() {
    if (t_pending_traces.empty()) return;
    std::vector<tasks::TraceEntry> entries;
    entries.swap(t_pending_traces);
    tasks::append_agent_traces(entries);
}

// Flushes whatever is queued when a run of actions ends, including when it ends through an
// exception. The destructor swallows errors because a throw during unwinding would terminate the
// program.
struct PendingTraceFlush {
    PendingTraceFlush() = default;
    ~PendingTraceFlush() {
        try {
            flush_pending_traces();
        } catch (...) {
            // the store logs its own failures; a trace is never worth an abort
        }
    }
    PendingTraceFlush(const PendingTraceFlush&) = delete;
    PendingTraceFlush& operator=(const PendingTraceFlush&) = delete;
};

// The count goes down even when the action throws, for example on a task stop, so the per-thread
// count stays balanced.
struct FrameNesting {
    FrameNesting() { ++t_frame_nesting; }
    ~FrameNesting() { --t_frame_nesting; }
    FrameNesting(const FrameNesting&) = delete;
    FrameNesting& operator=(const FrameNesting&) = delete;
};

std::string or_unknown(const std::string& type) {
    return type.empty() ? "unknown" : type;
}

// The uniform failure ActionResult; an empty type is reported as "unknown".
Json failed(const std::string& type, const std::string& text) {
    return Json{{"type", or_unknown(type)}, {"ok", false}, {"result", text}};
}

// Returns the first of "label" or "message" that is a non-blank string, untrimmed; an object under
// "message" is skipped. The result is the detail shown in the activity line.
std::string label_or_message(const Json& action) {
    for (const char* key : {"label", "message"}) {
        const Json* v = json_get(action, key);
        if (v && v->is_string() && !trim(v->get_ref<const std::string&>()).empty())
            return v->get_ref<const std::string&>();
    }
    return "";
}

// A non-object result is shortened whole. A non-blank "error" wins over "message". Otherwise a
// numeric "executed" is preferred to the length of "results": {"results":[a,b,c]} gives "executed
// 3 step(s)", and no count at all gives "executed 0 step(s)".
std::string run_summary_text(const Json& run) {
    if (!run.is_object()) return short_text(run, 320);
    for (const char* key : {"error", "message"}) {
        const Json* v = json_get(run, key);
        if (v && !v->is_null() && !trim(text_form(*v)).empty()) return short_text(*v, 320);
    }
    std::size_t steps = 0;
    if (const Json* n = json_get(run, "executed"); n && n->is_number())
        steps = n->get<std::size_t>();
    else if (const Json* r = json_get(run, "results"); r && r->is_array())
        steps = r->size();
    return short_text(std::string_view(fmt::format("executed {} step(s)", steps)), 320);
}

// When payload preparation refuses the action, that refusal is the answer and the handler is never
// called. The ActionResult takes its type from the glue's result_type when set, has ok forced true
// by always_ok, and takes its result from either the run summary or the result shortened to
// result_limit.
Json handler_result(const Registration& reg, const Json& action, const std::string& type) {
    const TypeGlue& glue = reg.glue;
    Json payload;
    if (auto refused = prepare_handler_payload(action, type, glue, payload)) return *refused;
    OpResult r = reg.handler(HandlerCall{action, payload, type, glue.details});
    Json out{
        {"type", glue.result_type.empty() ? type : glue.result_type},
        {"ok", glue.always_ok || r.ok},
        {"result", glue.run_summary ? run_summary_text(r.result) : short_text(r.result, glue.result_limit)}};
    if (glue.include_data) out["data"] = action_data(r.result);
    // A context event is written only when the glue names an event type. For example, lib_call
    // with lib "math" and function "sqrt" gives the prefix "lib_call(web) math.sqrt: ", followed
    // by the result as text or JSON cut at context_limit.
    if (!glue.context_event_type.empty()) {
        std::string prefix = render_prompt_template(
            glue.context_prefix,
            {{"type", type}, {"lib", json_str(payload, "lib")}, {"function", json_str(payload, "function")}});
        std::string body = glue.context_form == TypeGlue::Form::text
                               ? short_text(r.result, glue.context_limit)
                               : safe_json_text(r.result, glue.context_limit);
        append_context_event("assistant", prefix + body, glue.context_event_type);
    }
    return out;
}

// A type with no handler of its own may be served by its fallback type's handler. If neither
// exists, the failure text tells apart types that are unsupported on the web from types not built
// in.
Json run_glue(const Json& action, const std::string& type) {
    std::optional<Registration> reg = find_action_handler(type);
    if (!reg)
        if (auto fallback = handler_fallback_type(type)) {
            reg = find_action_handler(*fallback);
            // The serving handler keeps the glue of the type that was asked for.
            if (reg && reg->handler) reg->glue = builtin_type_glue(type).value_or(reg->glue);
        }
    if (!reg) {
        if (unsupported_on_web(type)) return failed(type, "unsupported action in fallback");
        return failed(type, type + " action is not available in this build");
    }
    // Raw handlers build their own ActionResult, so no glue, summary or context event applies to
    // them.
    if (reg->raw) return reg->raw(action, type);
    return handler_result(*reg, action, type);
}

// Writes an error trace whose reason is cut to 260 characters.
void trace_refusal(std::string_view summary, const std::string& reason) {
    tasks::append_agent_trace("error", std::string(summary), short_text(std::string_view(reason), 260), "",
                              "error");
}

} // namespace

// The early refusals for shape, frame nesting and payload depth happen before FrameNesting is
// created, so they never count as a frame, and each flushes queued traces. After them the order
// is: type, stop poll, start trace, activity, permission, repeat guard, held-back writes, then the
// handler.
Json execute_web_action(const Json& input) {
    if (!input.is_string() && !input.is_object()) {
        flush_pending_traces();
        return failed("unknown", "invalid action");
    }
    if (t_frame_nesting >= MAX_FRAME_NESTING) {
        flush_pending_traces();
        return failed("unknown", fmt::format("actions nest deeper than {} levels", MAX_FRAME_NESTING));
    }
    // Only objects are measured; a string input has no nesting to check.
    if (input.is_object() && json_depth(input, MAX_PAYLOAD_DEPTH) > MAX_PAYLOAD_DEPTH) {
        flush_pending_traces();
        return failed("unknown", fmt::format("action nests deeper than {} levels", MAX_PAYLOAD_DEPTH));
    }
    FrameNesting nesting;

    // A bare string becomes a message action: "hi" is read as {"type":"message","message":"hi"}.
    Json action = input.is_string() ? Json{{"type", "message"}, {"message", input}} : input;
    std::string type = infer_action_type(action);
    // An existing "type" is kept as written, while `type` holds the inferred name used for all
    // checks. A missing one is filled in so the handlers see it.
    if (!action.contains("type")) action["type"] = type;
    const std::string stage_type = type.empty() ? "action" : type;

    // A stop is honoured between actions; it reaches the caller as TaskCancelledError.
    try {
        tasks::raise_if_task_stopped(tasks::current_task_id(), "web_action:" + stage_type);
    } catch (const tasks::TaskCancelledError&) {
        flush_pending_traces();
        throw;
    }
    // The start entry is queued and then flushed at once, together with anything still pending, in
    // a single store write.
    t_pending_traces.push_back({"action", "開始執行", public_action_summary(action), "executing", "", ""});
    flush_pending_traces();
    set_ai_activity("executing", kWebActivitySummary, stage_type, label_or_message(action));

    try {
        const security::PermissionDecision permission = check_permission(action, type);
        if (!permission.allowed) {
            log_warn("[SECURITY_POLICY][web] " + permission.reason, "security");
            append_context_event("system", permission.reason, "security_policy", Json{{"type", type}});
            trace_refusal("已阻擋", permission.reason);
            return failed(type, permission.reason);
        }
        const GuardDecision guard = check_repeat_guard(action, type);
        if (!guard.allowed) {
            const std::string message = action_guard_message(guard.info);
            // Log lines never carry secrets: the masked signature.
            log_warn("[ACTION_GUARD][web] " + message + " | " +
                         short_text(std::string_view(guard.masked_signature), 260),
                     "agent");
            append_context_event("system", message, "action_guard",
                                 Json{{"type", type}, {"guard", guard.info}});
            trace_refusal("已阻擋重複動作", message);
            Json out = failed(type, message);
            out["guard"] = guard.info;
            return out;
        }
        // An action may run code, wait on processes or the network: the request's held-back state writes
        // go first. A message only records itself.
        if (type != "message") flush_deferred_state_writes();
        return run_glue(action, type);
    } catch (const std::exception& e) {
        std::string error = e.what();
        log_error("[WEB_ACTION][error] " + or_unknown(type) + ": " + error, "web");
        trace_refusal("執行失敗", error);
        return failed(type, error);
    } catch (...) {
        log_error("[WEB_ACTION][error] " + or_unknown(type) + ": unknown error", "web");
        trace_refusal("執行失敗", "unknown error");
        return failed(type, "unknown error");
    }
}

// The depth check covers the whole payload before any action is extracted. A refusal still has the
// list shape, with one failed result.
Json execute_actions_for_web(const Json& payload, [[maybe_unused]] double timeout_sec) {
    if ((payload.is_object() || payload.is_array()) &&
        json_depth(payload, MAX_PAYLOAD_DEPTH) > MAX_PAYLOAD_DEPTH)
        return Json::array({failed(
            "unknown", fmt::format("action payload nests deeper than {} levels", MAX_PAYLOAD_DEPTH))});
    Json actions = extract_actions_payload(payload);
    if (actions.empty()) return Json::array();

    Json results = Json::array();
    // This is declared after the early returns, so it covers every path through the loop,
    // including a stop raised at the top of an iteration.
    PendingTraceFlush flush_at_end;
    for (const auto& action : actions) {
        // The stop is checked before each action, so a cancel leaves the remaining actions unrun
        // and propagates to the caller.
        const std::string task_id = tasks::current_task_id();
        tasks::raise_if_task_stopped(task_id, "execute_actions_for_web");
        Json answer = execute_web_action(action);
        // A list answer, such as a batch, is spliced in with its nulls dropped, and no per-result
        // trace is written for it here.
        if (answer.is_array()) {
            for (auto& a : answer)
                if (!a.is_null()) results.push_back(std::move(a));
            continue;
        }
        if (answer.is_null()) continue;
        bool ok = json_bool(answer, "ok");
        std::string type = json_str(answer, "type");
        // The trace line reads "type / ok|fail / result" with the result cut to 140 characters,
        // and the status is "running" or "error" to match.
        tasks::append_agent_trace("action", "執行結果",
                                  (type.empty() ? std::string("action") : type) + " / " +
                                      (ok ? "ok" : "fail") + " / " +
                                      short_text(answer.value("result", Json("")), 140),
                                  "executing", ok ? "running" : "error");
        results.push_back(std::move(answer));
    }
    return results;
}

// A list is flattened one level; nulls are skipped both inside a list and on their own.
void append_web_answers(Json& answers, Json answer) {
    if (answer.is_array()) {
        for (auto& a : answer)
            if (!a.is_null()) answers.push_back(std::move(a));
    } else if (!answer.is_null()) {
        answers.push_back(std::move(answer));
    }
}

// notify_completion is not used. A list runs item by item and the answers are flattened into one
// list.
Json WebActionProxy::handle_ai(const Json& action, bool) {
    if (!action.is_array()) return execute_web_action(action);
    Json answers = Json::array();
    for (const auto& item : action)
        append_web_answers(answers, execute_web_action(item));
    return answers;
}

} // namespace dz::actions
