#include "agent/router.hpp"

#include "actions/dispatcher.hpp"
#include "actions/normalize.hpp"
#include "agent/agent_hooks.hpp"
#include "agent/context_bundle.hpp"
#include "agent/local_fallback.hpp"
#include "agent/local_shortcuts.hpp"
#include "agent/main_prompt.hpp"
#include "agent/request_complexity.hpp"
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
#include <mutex>

namespace dz::agent {

namespace {

std::mutex g_feedback_mu;
ThinkingFeedback g_feedback;

void feedback(bool active, std::string_view reason) {
    ThinkingFeedback f;
    {
        std::lock_guard lock(g_feedback_mu);
        f = g_feedback;
    }
    if (f) f(active, reason);
}

// Every exit of the router stops the thinking feedback and returns the activity to idle.
struct RouterScope {
    explicit RouterScope(std::string_view reason) { feedback(true, reason); }
    ~RouterScope() {
        try {
            feedback(false, "");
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

} // namespace

void set_thinking_feedback(ThinkingFeedback f) {
    std::lock_guard lock(g_feedback_mu);
    g_feedback = std::move(f);
}

Json ask_groq(std::string_view event_type, const Json& event_data_in) {
    const Json event_data = event_data_in.is_object() ? event_data_in : Json::object();
    RouterScope scope(event_type);
    const std::string request = extract_user_request_text(event_type, event_data);
    const std::string event_word = event_type.empty() ? std::string("event") : std::string(event_type);
    set_ai_activity("context", "整理上下文", event_word, request);
    tasks::append_agent_trace("request", "開始分析需求", request, "context");

    // Cheap answers: no model call and no context bundle.
    if (std::optional<Json> reply = handle_simple_friendly_request(request)) {
        const std::string message = short_text(json_str(*reply, "message"), 120);
        return direct_answer(*reply, "簡短互動直接回覆", message, "這是簡短互動，直接回覆", message);
    }
    if (is_informational_request(request)) {
        Json answer{{"type", "message"}, {"message", capability_message()}};
        return direct_answer(answer, "資訊查詢直接回覆", "capability summary", "資訊型問題直接回覆",
                             "skip executable workflow");
    }

    const Json assessment = assess_request_complexity(event_type, event_data);
    const std::string mode = json_str(assessment, "mode");
    const auto score = static_cast<long long>(json_num(assessment, "score"));
    append_context_event("system", fmt::format("task_mode={} score={}", mode, score), "task_complexity",
                         assessment);
    std::vector<std::string> reasons;
    if (const Json* r = json_get(assessment, "reasons"); r && r->is_array())
        for (const auto& x : *r)
            reasons.push_back(text_form(x));
    log_info(fmt::format("[TASK_MODE] mode={} score={} reasons={}", mode, score, join(reasons, ",")),
             "agent");

    if (const Json* direct = json_get(assessment, "direct_payload"); direct && !direct->is_null()) {
        const std::string type = type_of(*direct);
        return direct_answer(*direct, "直接執行簡單任務", type, "這是簡單任務，直接執行",
                             actions::public_action_summary(*direct));
    }

    const std::string task_request = json_str(assessment, "text", request);
    Json bundle = build_ai_context_bundle(event_type, event_data);
    const std::string provider = json_str(bundle, "provider_name");
    const std::string model = json_str(bundle, "model_name");
    const std::string provider_model = provider + "/" + model;
    set_ai_activity("prompt", "建立 AI 請求", provider_model);
    const tasks::TraceEntry prompt_trace{"router", "建立 AI 請求", provider_model, "prompt", "", ""};
    if (!tasks::current_task_id().empty() && event_type != "task_completed" && event_type != "repair") {
        const Json& brief = bundle["codex_brief"];
        tasks::update_agent_task(
            Json{{"codex_brief", brief},
                 {"verification_checks", brief.value("verification_checks", Json::array())}},
            {prompt_trace});
    } else {
        tasks::append_agent_trace(prompt_trace);
    }
    std::string prompt = render_main_prompt(bundle, event_type);
    append_context_event("system",
                         fmt::format("ask_ai event={} provider={} model={}", event_type, provider, model),
                         event_type, event_data);
    log_prompt("PROMPT SENT TO AI:\n" + short_text(std::string_view(prompt), 1200), "ai");

    if (json_bool(assessment, "use_agent_pipeline")) {
        if (MultiAgentRunner runner = multi_agent_runner()) {
            set_ai_activity("planning", "執行多代理規劃", mode);
            OpResult outcome = runner(event_type, event_data, bundle);
            if (outcome.ok) {
                if (outcome.result.is_object()) note_result(outcome.result);
                return outcome.result;
            }
            const std::string error = text_form(outcome.result);
            log_warn("[AGENT_PIPELINE][fallback] " + error, "agent");
            tasks::append_agent_trace("repair", "Agent 規劃失敗，切換 fallback",
                                      short_text(std::string_view(error), 220), "fallback", "running");
            if (auto fb = local_fallback_after(
                    event_type, event_data, task_request, "agent pipeline fallback",
                    "[AGENT_PIPELINE][local_fallback] using deterministic workflow", "改走本地可執行流程",
                    "agent pipeline switched to local fallback", "agent"))
                return *fb;
        }
    }

    std::string last_error;
    bool compacted = false;
    for (int attempt = 1; attempt <= ROUTER_MAX_ATTEMPTS; ++attempt) {
        set_ai_activity("chat", "等待模型回應", fmt::format("{} attempt {}", provider_model, attempt));
        providers::ChatOptions options;
        options.role_name = "default";
        options.max_tokens = ROUTER_MAX_TOKENS;
        options.fallback_providers = true;
        providers::ChatResult chat;
        try {
            chat = providers::ai_chat(prompt, options);
        } catch (const tasks::TaskCancelledError& e) {
            tasks::append_agent_trace("control", "任務已停止", e.what(), "stopped", "stopped");
            throw;
        }
        if (chat.ok) {
            Json parsed = actions::parse_json_response(Json(chat.text), Json());
            // {"type": "none"} ends a task_completed exchange; normalising would turn it into a message.
            const bool none = parsed.is_object() && parsed.size() == 1 && json_str(parsed, "type") == "none";
            Json result = parsed.is_null() ? Json{{"type", "message"}, {"message", chat.text}}
                          : none           ? parsed
                                           : actions::normalize_agent_output(parsed, task_request);
            if (result.is_object() || result.is_array()) note_result(result);
            set_ai_activity("response_ready", "AI 回應已完成", result.is_array() ? "list" : type_of(result));
            tasks::append_agent_trace("response", "AI 已產生可執行結果", safe_json_text(result, 220),
                                      "response_ready");
            providers::clear_ai_runtime_error();
            return result;
        }

        last_error = chat.error;
        // The candidate whose error ended the call, not the last one that answered.
        const std::string failed_provider = chat.failed_provider.empty() ? provider : chat.failed_provider;
        const std::string failed_model = chat.failed_provider.empty() ? model : chat.failed_model;
        if (!compacted && providers::should_retry_with_compact_prompt(last_error)) {
            compacted = true;
            prompt = providers::compact_prompt_text(prompt, 180, 3200);
            const std::string detail = short_text(std::string_view(last_error), 180);
            set_ai_activity("prompt_compact", "縮短 prompt 後重試", detail);
            tasks::append_agent_trace("router", "Prompt 太大，改用精簡上下文", detail, "prompt_compact",
                                      "running");
            log_warn("[ASK_AI][prompt_compact_retry] " + short_text(std::string_view(last_error), 260), "ai");
            continue;
        }
        if (providers::is_rate_limited_error(last_error)) {
            if (is_quota_error(last_error)) {
                set_ai_activity("quota", "模型額度不足，準備回退",
                                short_text(std::string_view(last_error), 220));
                providers::record_ai_runtime_error(last_error, failed_provider, failed_model, event_type,
                                                   request);
                log_warn("[ASK_AI][quota_exhausted] " + short_text(std::string_view(last_error), 260), "ai");
                break;
            }
            const int wait = std::min(12, 4 * attempt);
            set_ai_activity("retry_wait", "等待後重試模型", fmt::format("{}s", wait));
            log_warn(fmt::format("AI rate limit ({}), waiting {} seconds", failed_provider, wait), "ai");
            dz::clock().sleep(wait);
            continue;
        }
        log_warn("[ASK_AI][error] " + last_error, "ai");
        providers::record_ai_runtime_error(last_error, failed_provider, failed_model, event_type, request);
        append_context_event("system", short_text("ask_ai_error=" + last_error, 240), "ai_error",
                             Json{{"provider", failed_provider}, {"model", failed_model}});
        break;
    }

    if (auto fb = local_fallback_after(event_type, event_data, task_request, "quota/error fallback",
                                       "[ASK_AI][local_fallback] using deterministic workflow",
                                       "AI 失敗，改走本地流程", "ask_ai switched to local fallback", "ai"))
        return *fb;

    return Json{{"type", "message"},
                {"message", providers::friendly_ai_error_message(last_error) +
                                "\nProvider keys: " + providers::provider_key_diagnostics_line()},
                {"provider", provider},
                {"model", model},
                {"ok", false}};
}

} // namespace dz::agent
