/*
 * Sends one role's prompt through the chat call and turns the answer into an OpResult.
 * run_role_prompt loops over its attempts. A success returns parsed JSON or the raw text, and a
 * too-long error swaps in a compacted prompt once. A credit error or any error other than a rate
 * limit ends the loop at once, while a rate limit waits before the next attempt.
 * role_budget_with_codex supplies the max_tokens the pipeline passes in.
 */
#include "agent/roles/role_runner.hpp"

#include "actions/dispatch/dispatcher.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "providers/chat.hpp"
#include "providers/error_rules.hpp"
#include "providers/provider_table.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace dz::agent {

namespace {

// Limits for the single compacted retry: 160 characters per line, 2800 in total.
constexpr std::size_t COMPACT_LINE_CHARS = 160;
constexpr std::size_t COMPACT_TOTAL_CHARS = 2800;

// Errors that mean the account cannot pay for more answers: waiting does not help.
bool is_credit_error(std::string_view error) {
    // Marks match as substrings of the lowercased error, so any message containing "quota" or
    // "insufficient" also counts.
    static constexpr std::array<std::string_view, 5> marks = {"http 402", "requires more credits",
                                                              "insufficient_quota", "insufficient", "quota"};
    const std::string lowered = to_lower(error);
    return std::any_of(marks.begin(), marks.end(),
                       [&](std::string_view m) { return lowered.find(m) != std::string::npos; });
}

} // namespace

long long role_budget_with_codex(std::string_view role_name, std::string_view brief_mode) {
    long long budget = providers::role_response_token_budget(role_name);
    // The mode is trimmed and lowercased first, so " Workflow " also gets the extra 250.
    const std::string mode = to_lower(trim(brief_mode));
    if (mode == "workflow") budget += 250;
    if (mode == "deep_workflow") budget += 600;
    return budget;
}

OpResult run_role_prompt(std::string_view role_name, std::string_view prompt, int retries,
                         std::optional<long long> budget) {
    const std::string role(role_name);
    log_info("[AGENT_ROLE][" + role + "] prompt sent", "agent");
    log_prompt(short_text(prompt, 1000), "agent");

    // retries is the total number of attempts, not extra ones; zero or a negative value still
    // gives one attempt.
    const int attempts = std::max(1, retries);
    std::string current_prompt(prompt);
    bool compacted = false;
    std::string last_error;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        providers::ChatOptions options;
        options.role_name = role;
        options.max_tokens = budget ? *budget : providers::role_response_token_budget(role);
        options.fallback_providers = true;
        providers::ChatResult answer = providers::ai_chat(current_prompt, options);
        if (answer.ok) {
            Json parsed = actions::parse_json_response(Json(answer.text), Json());
            // An answer with no parsable JSON is still a success, carried as the raw text string.
            if (parsed.is_null()) return OpResult::success(Json(answer.text));
            return OpResult::success(std::move(parsed));
        }
        last_error = answer.error.empty() ? std::string("empty AI response") : answer.error;
        // Compaction happens at most once and uses up an attempt, since continue advances the
        // loop; a second too-long error falls through to the checks below.
        if (providers::should_retry_with_compact_prompt(to_lower(last_error)) && !compacted) {
            current_prompt =
                providers::compact_prompt_text(current_prompt, COMPACT_LINE_CHARS, COMPACT_TOTAL_CHARS);
            compacted = true;
            log_warn("[AGENT_ROLE][" + role + "][prompt_compact_retry] " + short_text(last_error, 260),
                     "agent");
            continue;
        }
        log_error("[AGENT_ROLE][" + role + "][error] " + last_error, "agent");
        if (is_credit_error(last_error)) return OpResult::failure(last_error);
        // Only rate-limit errors with attempts left are retried. The wait is 2 + 2·attempt seconds
        // capped at 10: attempt 0 waits 2, attempt 1 waits 4, attempt 4 and later wait 10.
        const bool last_attempt = attempt + 1 >= attempts;
        if (last_attempt || !providers::is_rate_limited_error(to_lower(last_error)))
            return OpResult::failure(last_error);
        dz::clock().sleep(std::min(10.0, 2.0 + 2.0 * attempt));
    }
    // Reached only when the final attempt was the compacted retry, since every other path returns
    // inside the loop.
    return OpResult::failure(last_error);
}

} // namespace dz::agent
