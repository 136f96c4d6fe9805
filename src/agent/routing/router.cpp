#include "agent/routing/router.hpp"

#include "actions/dispatch/dispatcher.hpp"
#include "actions/normalize/normalize.hpp"
#include "agent/local/local_fallback.hpp"
#include "agent/local/local_shortcuts.hpp"
#include "agent/roles/multi_agent_pipeline.hpp"
#include "agent/routing/context_bundle.hpp"
#include "agent/routing/main_prompt.hpp"
#include "agent/routing/request_complexity.hpp"
#include "core/activity.hpp"
#include "core/clock.hpp"
#include "core/context_store.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "providers/chat.hpp"
#include "providers/error_rules.hpp"
#include "providers/key_diagnostics.hpp"
#include "providers/runtime_status.hpp"
#include "tasks/task_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace dz::agent {

namespace {

// Every exit of the router returns the activity to idle, also when an error passes out.
struct RouterScope {
    RouterScope() = default;
    RouterScope(const RouterScope&) = delete;
    RouterScope& operator=(const RouterScope&) = delete;
    ~RouterScope() {
        try {
            clear_ai_activity();
        } catch (...) {
        }
    }
};

std::string type_of(const Json& payload) {
    return payload.is_object() ? json_str(payload, "type") : std::string();
}

void note_result(const Json& payload) {
    if (payload.is_array())
        append_context_event("assistant", fmt::format("batch_actions={}", payload.size()), "ai_result_batch",
                             payload);
    else
        append_context_event("assistant", "type=" + type_of(payload), "ai_result", payload);
}

// Answered without a model: activity, trace, no runtime error, a context event.
Json direct_answer(const Json& payload, std::string_view summary, std::string_view detail,
                   std::string_view trace_summary, std::string_view trace_detail) {
    set_ai_activity("direct", summary, detail);
    tasks::append_agent_trace("router", std::string(trace_summary), std::string(trace_detail), "direct");
    providers::clear_ai_runtime_error();
    note_result(payload);
    return payload;
}

bool is_quota_error(std::string_view error) {
    const std::string lower = to_lower(error);
    for (std::string_view n :
         {"http 402", "requires more credits", "insufficient_quota", "insufficient", "quota"})
        if (lower.find(n) != std::string::npos) return true;
    return false;
}

std::optional<Json> local_fallback_after(std::string_view event_type, const Json& event_data,
                                         std::string_view request, std::string_view activity_detail,
                                         std::string_view log_line, std::string_view trace_summary,
                                         std::string_view context_text, std::string_view log_source) {
    std::optional<Json> fallback = build_local_task_fallback(event_type, event_data);
    if (!fallback) return std::nullopt;
    set_ai_activity("fallback", "切換本地 deterministic workflow", activity_detail);
    log_warn(log_line, std::string(log_source));
    tasks::update_agent_task(
        Json{{"stage", "local_fallback_ready"}, {"status", "running"}, {"final_payload", *fallback}});
    tasks::append_agent_trace("fallback", std::string(trace_summary),
                              actions::public_action_summary(*fallback), "local_fallback_ready");
    append_context_event("system", std::string(context_text), "local_fallback",
                         Json{{"event_type", event_type}, {"request", request}});
    return fallback;
}

// What the router has learned about one request on its way to a model.
struct Routing {
    std::string_view event_type;
    Json event_data;
    std::string request;      // the user's words
    Json assessment;          // the complexity assessment
    std::string task_request; // the assessment's reading of the request, for the normaliser
    Json bundle;              // the context bundle
    std::string provider;     // the bundle's provider and model
    std::string model;
    std::string prompt; // the main prompt, compacted once when a model finds it too long

    std::string provider_model() const { return provider + "/" + model; }
};

// The request text, announced in the activity and the trace.
Routing open_routing(std::string_view event_type, const Json& event_data) {
    Routing r;
    r.event_type = event_type;
    r.event_data = event_data.is_object() ? event_data : Json::object();
    r.request = extract_user_request_text(event_type, r.event_data);
    const std::string event_word = event_type.empty() ? std::string("event") : std::string(event_type);
    set_ai_activity("context", "整理上下文", event_word, r.request);
    tasks::append_agent_trace("request", "開始分析需求", r.request, "context");
    return r;
}

// A greeting or an informational question is answered without a model call or a context bundle.
std::optional<Json> shortcut_answer(const RequestKind& kind) {
    if (kind.friendly_reply) {
        const std::string message = short_text(json_str(*kind.friendly_reply, "message"), 120);
        return direct_answer(*kind.friendly_reply, "簡短互動直接回覆", message, "這是簡短互動，直接回覆",
                             message);
    }
    if (kind.informational) {
        Json answer{{"type", "message"}, {"message", capability_message()}};
        return direct_answer(answer, "資訊查詢直接回覆", "capability summary", "資訊型問題直接回覆",
                             "skip executable workflow");
    }
    return std::nullopt;
}

// The complexity assessment, noted in the context and the log.
void assess(Routing& r) {
    r.assessment = assess_request_complexity(r.event_type, r.event_data);
    const std::string mode = json_str(r.assessment, "mode");
    const auto score = static_cast<long long>(json_num(r.assessment, "score"));
    append_context_event("system", fmt::format("task_mode={} score={}", mode, score), "task_complexity",
                         r.assessment);
    std::vector<std::string> reasons;
    if (const Json* list = json_get(r.assessment, "reasons"); list && list->is_array())
        for (const auto& x : *list)
            reasons.push_back(text_form(x));
    log_info(fmt::format("[TASK_MODE] mode={} score={} reasons={}", mode, score, join(reasons, ",")),
             "agent");
    r.task_request = json_str(r.assessment, "text", r.request);
}

// A simple task the assessment already turned into a payload runs without a model.
std::optional<Json> direct_task_answer(const Routing& r) {
    const Json* direct = json_get(r.assessment, "direct_payload");
    if (!direct || direct->is_null()) return std::nullopt;
    return direct_answer(*direct, "直接執行簡單任務", type_of(*direct), "這是簡單任務，直接執行",
                         actions::public_action_summary(*direct));
}

// The context bundle and the main prompt; the request's task record keeps the execution brief.
void build_main_prompt(Routing& r) {
    r.bundle = build_ai_context_bundle(r.event_type, r.event_data);
    r.provider = json_str(r.bundle, "provider_name");
    r.model = json_str(r.bundle, "model_name");
    set_ai_activity("prompt", "建立 AI 請求", r.provider_model());
    const tasks::TraceEntry prompt_trace{"router", "建立 AI 請求", r.provider_model(), "prompt", "", ""};
    if (!tasks::current_task_id().empty() && r.event_type != "task_completed" && r.event_type != "repair") {
        const Json& brief = r.bundle["codex_brief"];
        tasks::update_agent_task(
            Json{{"codex_brief", brief},
                 {"verification_checks", brief.value("verification_checks", Json::array())}},
            {prompt_trace});
    } else {
        tasks::append_agent_trace(prompt_trace);
    }
    r.prompt = render_main_prompt(r.bundle, r.event_type);
    append_context_event(
        "system", fmt::format("ask_ai event={} provider={} model={}", r.event_type, r.provider, r.model),
        r.event_type, r.event_data);
    log_prompt("PROMPT SENT TO AI:\n" + short_text(std::string_view(r.prompt), 1200), "ai");
}

// A request the assessment judges complex goes to the planner, skill-writer and executor roles. When they
// fail, the local workflow answers if there is one; otherwise the single prompt is tried.
std::optional<Json> multi_agent_route(const Routing& r) {
    if (!json_bool(r.assessment, "use_agent_pipeline")) return std::nullopt;
    set_ai_activity("planning", "執行多代理規劃", json_str(r.assessment, "mode"));
    OpResult outcome = run_multi_agent_pipeline(r.event_type, r.event_data, r.bundle);
    if (outcome.ok) {
        if (outcome.result.is_object()) note_result(outcome.result);
        return outcome.result;
    }
    const std::string error = text_form(outcome.result);
    log_warn("[AGENT_PIPELINE][fallback] " + error, "agent");
    tasks::append_agent_trace("repair", "Agent 規劃失敗，切換 fallback",
                              short_text(std::string_view(error), 220), "fallback", "running");
    return local_fallback_after(r.event_type, r.event_data, r.task_request, "agent pipeline fallback",
                                "[AGENT_PIPELINE][local_fallback] using deterministic workflow",
                                "改走本地可執行流程", "agent pipeline switched to local fallback", "agent");
}

// The model's text as an action payload: parsed and normalised; text without JSON becomes a message.
Json model_answer(const Routing& r, const std::string& text) {
    Json parsed = actions::parse_json_response(Json(text), Json());
    // {"type": "none"} ends a task_completed exchange; normalising would turn it into a message.
    const bool none = parsed.is_object() && parsed.size() == 1 && json_str(parsed, "type") == "none";
    Json result = parsed.is_null() ? Json{{"type", "message"}, {"message", text}}
                  : none           ? parsed
                                   : actions::normalize_agent_output(parsed, r.task_request);
    if (result.is_object() || result.is_array()) note_result(result);
    set_ai_activity("response_ready", "AI 回應已完成", result.is_array() ? "list" : type_of(result));
    tasks::append_agent_trace("response", "AI 已產生可執行結果", safe_json_text(result, 220),
                              "response_ready");
    providers::clear_ai_runtime_error();
    return result;
}

// After a failed attempt: true to try again (the prompt compacted once, or after the rate-limit wait),
// false when the error ends the attempts (exhausted quota or any other error, recorded).
bool retry_after_failure(Routing& r, const providers::ChatResult& chat, int attempt, bool& compacted) {
    const std::string& error = chat.error;
    // The candidate whose error ended the call, not the last one that answered.
    const std::string failed_provider = chat.failed_provider.empty() ? r.provider : chat.failed_provider;
    const std::string failed_model = chat.failed_provider.empty() ? r.model : chat.failed_model;
    if (!compacted && providers::should_retry_with_compact_prompt(error)) {
        compacted = true;
        r.prompt = providers::compact_prompt_text(r.prompt, 180, 3200);
        const std::string detail = short_text(std::string_view(error), 180);
        set_ai_activity("prompt_compact", "縮短 prompt 後重試", detail);
        tasks::append_agent_trace("router", "Prompt 太大，改用精簡上下文", detail, "prompt_compact",
                                  "running");
        log_warn("[ASK_AI][prompt_compact_retry] " + short_text(std::string_view(error), 260), "ai");
        return true;
    }
    if (providers::is_rate_limited_error(error)) {
        if (is_quota_error(error)) {
            set_ai_activity("quota", "模型額度不足，準備回退", short_text(std::string_view(error), 220));
            providers::record_ai_runtime_error(error, failed_provider, failed_model, r.event_type, r.request);
            log_warn("[ASK_AI][quota_exhausted] " + short_text(std::string_view(error), 260), "ai");
            return false;
        }
        const int wait = std::min(12, 4 * attempt);
        set_ai_activity("retry_wait", "等待後重試模型", fmt::format("{}s", wait));
        log_warn(fmt::format("AI rate limit ({}), waiting {} seconds", failed_provider, wait), "ai");
        dz::clock().sleep(wait);
        return true;
    }
    log_warn("[ASK_AI][error] " + error, "ai");
    providers::record_ai_runtime_error(error, failed_provider, failed_model, r.event_type, r.request);
    append_context_event("system", short_text("ask_ai_error=" + error, 240), "ai_error",
                         Json{{"provider", failed_provider}, {"model", failed_model}});
    return false;
}

struct ChatOutcome {
    std::optional<Json> answer;
    std::string last_error; // when no attempt answered
};

// The main prompt through the chat call, up to ROUTER_MAX_ATTEMPTS times.
ChatOutcome single_prompt_route(Routing& r) {
    ChatOutcome out;
    bool compacted = false;
    for (int attempt = 1; attempt <= ROUTER_MAX_ATTEMPTS; ++attempt) {
        set_ai_activity("chat", "等待模型回應", fmt::format("{} attempt {}", r.provider_model(), attempt));
        providers::ChatOptions options;
        options.role_name = "default";
        options.max_tokens = ROUTER_MAX_TOKENS;
        options.fallback_providers = true;
        providers::ChatResult chat;
        try {
            chat = providers::ai_chat(r.prompt, options);
        } catch (const tasks::TaskCancelledError& e) {
            tasks::append_agent_trace("control", "任務已停止", e.what(), "stopped", "stopped");
            throw;
        }
        if (chat.ok) {
            out.answer = model_answer(r, chat.text);
            return out;
        }
        out.last_error = chat.error;
        if (!retry_after_failure(r, chat, attempt, compacted)) break;
    }
    return out;
}

// No model answered: the local workflow when there is one, else the reason in plain words with the state
// of the provider keys.
Json answer_after_model_failure(const Routing& r, const std::string& last_error) {
    if (auto fallback =
            local_fallback_after(r.event_type, r.event_data, r.task_request, "quota/error fallback",
                                 "[ASK_AI][local_fallback] using deterministic workflow",
                                 "AI 失敗，改走本地流程", "ask_ai switched to local fallback", "ai"))
        return *fallback;
    return Json{{"type", "message"},
                {"message", providers::friendly_ai_error_message(last_error) +
                                "\nProvider keys: " + providers::provider_key_diagnostics_line()},
                {"provider", r.provider},
                {"model", r.model},
                {"ok", false}};
}

// `known`: the kind the caller already decided for this request; without it the router decides here.
Json route(std::string_view event_type, const Json& event_data, const RequestKind* known) {
    RouterScope scope;
    Routing r = open_routing(event_type, event_data);
    if (std::optional<Json> answer = shortcut_answer(known ? *known : classify_request(r.request)))
        return *answer;
    assess(r);
    if (std::optional<Json> answer = direct_task_answer(r)) return *answer;
    build_main_prompt(r);
    if (std::optional<Json> answer = multi_agent_route(r)) return *answer;
    ChatOutcome chat = single_prompt_route(r);
    if (chat.answer) return std::move(*chat.answer);
    return answer_after_model_failure(r, chat.last_error);
}

} // namespace

RequestKind classify_request(std::string_view request) {
    return RequestKind{handle_simple_friendly_request(request), is_informational_request(request)};
}

Json ask_groq(std::string_view event_type, const Json& event_data) {
    return route(event_type, event_data, nullptr);
}

Json ask_groq(std::string_view event_type, const Json& event_data, const RequestKind& kind) {
    return route(event_type, event_data, &kind);
}

} // namespace dz::agent
