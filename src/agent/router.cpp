#include "agent/router.hpp"

#include "actions/dispatcher.hpp"
#include "actions/normalize.hpp"
#include "agent/agent_hooks.hpp"
#include "agent/context_bundle.hpp"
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

namespace dz::agent {

namespace {

// Every exit of the router returns the activity to idle.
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

// What the router knows about one request on its way to a model.
struct Routing {
    std::string_view event_type;
    const Json& event_data;
    std::string request;      // the user's words
    Json assessment;          // the complexity assessment
    std::string task_request; // the assessment's reading of the request, for the normaliser
    Json bundle;              // the context bundle
    std::string provider;
    std::string model;
    std::string prompt;
};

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

// The complexity assessment of the request, noted in the context and the log.
Json assess(std::string_view event_type, const Json& event_data) {
    Json assessment = assess_request_complexity(event_type, event_data);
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
    return assessment;
}

// A simple task the assessment already turned into a payload runs without a model.
std::optional<Json> direct_task_answer(const Json& assessment) {
    const Json* direct = json_get(assessment, "direct_payload");
    if (!direct || direct->is_null()) return std::nullopt;
    return direct_answer(*direct, "直接執行簡單任務", type_of(*direct), "這是簡單任務，直接執行",
                         actions::public_action_summary(*direct));
}

// The context bundle and the main prompt; the task record keeps the execution brief.
void build_prompt(Routing& r) {
    r.bundle = build_ai_context_bundle(r.event_type, r.event_data);
    r.provider = json_str(r.bundle, "provider_name");
    r.model = json_str(r.bundle, "model_name");
    const std::string provider_model = r.provider + "/" + r.model;
    set_ai_activity("prompt", "建立 AI 請求", provider_model);
    const tasks::TraceEntry prompt_trace{"router", "建立 AI 請求", provider_model, "prompt", "", ""};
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

// A request the assessment sends to the multi-agent roles; their failure falls back to the single prompt.
std::optional<Json> run_multi_agent(const Routing& r) {
    if (!json_bool(r.assessment, "use_agent_pipeline")) return std::nullopt;
    MultiAgentRunner runner = multi_agent_runner();
    if (!runner) return std::nullopt;
    set_ai_activity("planning", "執行多代理規劃", json_str(r.assessment, "mode"));
    OpResult outcome = runner(r.event_type, r.event_data, r.bundle);
    if (outcome.ok) {
        if (outcome.result.is_object()) note_result(outcome.result);
        return outcome.result;
    }
    const std::string error = text_form(outcome.result);
    log_warn("[AGENT_PIPELINE][fallback] " + error, "agent");
    tasks::append_agent_trace("repair", "Agent 規劃失敗，切換 fallback",
                              short_text(std::string_view(error), 220), "fallback", "running");
    return std::nullopt;
}

// The model's text as an action payload: parsed and normalised; text that is no JSON becomes a message.
Json model_answer(const std::string& text, const std::string& task_request) {
    Json parsed = actions::parse_json_response(Json(text), Json());
    // {"type": "none"} ends a task_completed exchange; normalising would turn it into a message.
    const bool none = parsed.is_object() && parsed.size() == 1 && json_str(parsed, "type") == "none";
    Json result = parsed.is_null() ? Json{{"type", "message"}, {"message", text}}
                  : none           ? parsed
                                   : actions::normalize_agent_output(parsed, task_request);
    if (result.is_object() || result.is_array()) note_result(result);
    set_ai_activity("response_ready", "AI 回應已完成", result.is_array() ? "list" : type_of(result));
    tasks::append_agent_trace("response", "AI 已產生可執行結果", safe_json_text(result, 220),
                              "response_ready");
    providers::clear_ai_runtime_error();
    return result;
}

struct ChatOutcome {
    std::optional<Json> answer;
    std::string last_error; // when no attempt answered
};

// The main prompt through the chat call: a prompt too large is compacted once, a rate limit waits and
// retries, an exhausted quota or any other error ends the attempts.
ChatOutcome chat_with_retries(Routing& r) {
    ChatOutcome out;
    const std::string provider_model = r.provider + "/" + r.model;
    bool compacted = false;
    for (int attempt = 1; attempt <= ROUTER_MAX_ATTEMPTS; ++attempt) {
        set_ai_activity("chat", "等待模型回應", fmt::format("{} attempt {}", provider_model, attempt));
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
            out.answer = model_answer(chat.text, r.task_request);
            return out;
        }

        out.last_error = chat.error;
        const std::string& last_error = out.last_error;
        // The candidate whose error ended the call, not the last one that answered.
        const std::string failed_provider = chat.failed_provider.empty() ? r.provider : chat.failed_provider;
        const std::string failed_model = chat.failed_provider.empty() ? r.model : chat.failed_model;
        if (!compacted && providers::should_retry_with_compact_prompt(last_error)) {
            compacted = true;
            r.prompt = providers::compact_prompt_text(r.prompt, 180, 3200);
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
                providers::record_ai_runtime_error(last_error, failed_provider, failed_model, r.event_type,
                                                   r.request);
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
        providers::record_ai_runtime_error(last_error, failed_provider, failed_model, r.event_type,
                                           r.request);
        append_context_event("system", short_text("ask_ai_error=" + last_error, 240), "ai_error",
                             Json{{"provider", failed_provider}, {"model", failed_model}});
        break;
    }
    return out;
}

// What the user reads when no model answered: the reason in plain words and the state of the keys.
Json model_failure_message(const Routing& r, const std::string& last_error) {
    return Json{{"type", "message"},
                {"message", providers::friendly_ai_error_message(last_error) +
                                "\nProvider keys: " + providers::provider_key_diagnostics_line()},
                {"provider", r.provider},
                {"model", r.model},
                {"ok", false}};
}

// `known` is the kind the caller already decided for this request; without it the router decides.
Json route(std::string_view event_type, const Json& event_data_in, const RequestKind* known) {
    const Json event_data = event_data_in.is_object() ? event_data_in : Json::object();
    RouterScope scope;
    Routing r{event_type, event_data, extract_user_request_text(event_type, event_data), {}, {}, {}, {},
              {},         {}};
    const std::string event_word = event_type.empty() ? std::string("event") : std::string(event_type);
    set_ai_activity("context", "整理上下文", event_word, r.request);
    tasks::append_agent_trace("request", "開始分析需求", r.request, "context");

    if (std::optional<Json> answer = shortcut_answer(known ? *known : classify_request(r.request)))
        return *answer;
    r.assessment = assess(event_type, event_data);
    if (std::optional<Json> answer = direct_task_answer(r.assessment)) return *answer;
    r.task_request = json_str(r.assessment, "text", r.request);

    build_prompt(r);
    if (std::optional<Json> answer = run_multi_agent(r)) return *answer;
    ChatOutcome chat = chat_with_retries(r);
    if (chat.answer) return std::move(*chat.answer);
    return model_failure_message(r, chat.last_error);
}

} // namespace

Json ask_groq(std::string_view event_type, const Json& event_data) {
    return route(event_type, event_data, nullptr);
}

Json ask_groq(std::string_view event_type, const Json& event_data, const RequestKind& kind) {
    return route(event_type, event_data, &kind);
}

} // namespace dz::agent
