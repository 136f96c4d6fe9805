/*
 * Chooses how many response tokens to request and a smaller number to retry with after a refusal.
 * The budget starts from an explicit max_tokens or the role's budget, is held between the
 * provider's minimum and cap, is lowered by the routing role and global caps and by a long-prompt
 * limit, and is finally raised back to the minimum.
 */
#include "providers/token_budget.hpp"

#include "core/regex.hpp"
#include "core/text.hpp"
#include "providers/chat.hpp"
#include "providers/provider_table.hpp"

#include <algorithm>

namespace dz::providers {

long long estimate_text_tokens(std::string_view text) {
    if (text.empty()) return 0;
    // Adding 3 before dividing rounds up: 5 code points give 8 / 4 = 2 tokens, 4 give 7 / 4 = 1.
    return std::max<long long>(1, static_cast<long long>((cp_len(text) + 3) / 4));
}

long long resolve_response_token_budget(std::string_view provider_in, std::string_view prompt,
                                        const ChatOptions& options, const Json& routing) {
    const std::string provider = normalize_provider_name(provider_in);
    std::string role = to_lower(trim(options.role_name));
    // Normalised so that " Default " and "default" pick the same role budget and the same key in
    // role_token_caps.
    if (role.empty()) role = "default";
    const long long minimum = std::max(1, provider_min_response_tokens(provider));
    const long long base = options.max_tokens ? *options.max_tokens : role_response_token_budget(role);
    // The base is raised to the minimum before the provider cap is applied, so a cap below the
    // minimum wins here; the last step raises the result again.
    long long budget = std::min<long long>(std::max(minimum, base), provider_response_token_cap(provider));
    if (const Json* caps = json_get(routing, "role_token_caps"); caps && caps->is_object()) {
        const Json* cap = json_get(*caps, role);
        if (cap && cap->is_number() && cap->get<double>() > 0)
            budget = std::min(budget, cap->get<long long>());
    }
    const long long global = static_cast<long long>(json_num(routing, "global_token_cap", 0));
    if (global > 0) budget = std::min(budget, global);
    const long long estimate = estimate_text_tokens(prompt);
    // Long prompts get shorter answers: 40000 code points estimate 10000 tokens, which holds the
    // budget to at most 900.
    if (estimate >= 12000) {
        budget = std::min<long long>(budget, 700);
    } else if (estimate >= 8000) {
        budget = std::min<long long>(budget, 900);
    } else if (estimate >= 5000) {
        budget = std::min<long long>(budget, 1100);
    }
    return std::max(minimum, budget);
}

std::optional<long long> extract_affordable_token_limit(std::string_view error, long long current,
                                                        long long minimum) {
    static const Regex pattern(R"(afford\s+(\d+))", Regex::icase);
    auto match = pattern.search(error);
    if (!match) return std::nullopt;
    long long named = 0;
    try {
        named = std::stoll(match->str(1));
    } catch (...) {
        return std::nullopt;
    }
    if (named >= current) return std::nullopt;
    long long reduced = std::max(minimum, named);
    // With current 16 and minimum 16, a named 5 gives 16 above and 16 again here, so the check
    // below answers nullopt.
    if (reduced >= current) reduced = std::max(minimum, current - std::max<long long>(8, minimum));
    if (reduced >= minimum && reduced < current) return reduced;
    return std::nullopt;
}

} // namespace dz::providers
