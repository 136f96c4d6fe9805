/*
 * Runs one chat request across the ranked candidates and reports the first success or the last
 * failure. ai_chat flushes deferred writes and loads the key file and routing. It asks
 * iter_chat_provider_entries for candidates, with the active provider preferred, trims them to the
 * attempt limit and calls each in turn through call_chat_adapter. Each outcome is recorded for key
 * cool-down and provider health. A success also sets the process-wide last-used provider and model
 * under a mutex. Moving on to the next candidate requires fallback to be enabled and an error that
 * should_try_provider_fallback accepts.
 */
#include "providers/chat.hpp"

#include "core/clock.hpp"
#include "core/deferred_writes.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "providers/adapters.hpp"
#include "providers/candidates.hpp"
#include "providers/error_rules.hpp"
#include "providers/health.hpp"
#include "providers/key_cooldown.hpp"
#include "providers/key_diagnostics.hpp"
#include "providers/key_secrets.hpp"
#include "providers/local_detection.hpp"
#include "providers/provider_config.hpp"
#include "providers/provider_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace dz::providers {

namespace {

// A function-local static shared by every thread; `mu` guards both strings, and only a successful
// call writes them.
struct LastUsed {
    std::mutex mu;
    std::string provider;
    std::string model;
};

LastUsed& last_used() {
    static LastUsed l;
    return l;
}

// Null and boolean give no value. A finite number is truncated (900.9 becomes 900), and a
// non-finite one gives no value. A string is trimmed and must parse completely: " 1200 " gives
// 1200, while "12k" and other non-numeric strings give 1600. Any other type also gives 1600.
std::optional<long long> read_tokens(const Json* v) {
    if (!v || v->is_null() || v->is_boolean()) return std::nullopt;
    if (v->is_number()) {
        double d = v->get<double>();
        if (std::isfinite(d)) return static_cast<long long>(d);
        return std::nullopt;
    }
    if (v->is_string()) {
        try {
            std::size_t used = 0;
            std::string s = trim(v->get<std::string>());
            long long n = std::stoll(s, &used);
            if (used == s.size()) return n;
        } catch (...) {
        }
        return 1600; // present but unreadable
    }
    return 1600;
}

// When nothing can be tried, say why: keys resting (with the shortest wait), a local server not detected,
// then the missing key or model.
std::string no_candidate_error(const std::string& provider, const Json& entry, const Json& file) {
    const std::string company = json_str(entry, "company", provider);
    const std::string file_path = apikey_file_path().string();
    const std::string diagnostics = format_provider_key_diagnostics(collect_provider_key_diagnostics(&file));
    if (is_local_provider(provider)) {
        // Seconds until the next detection: TTL minus the time since the last check, floored at 0
        // and rounded up. With a 30s TTL and a check 12.4s ago, this gives 18.
        const double age = dz::clock().epoch_seconds() - local_detection_checked_at();
        const auto next = static_cast<long long>(std::ceil(std::max(0.0, LOCAL_DETECTION_TTL - age)));
        return fmt::format(
            "{} local server was not detected at {}; next check in {}s. Check {}. Provider keys: {}", company,
            json_str(entry, "base_url"), next, file_path, diagnostics);
    }
    // api_keys entries are cleaned, while the single api_key is taken as it stands.
    std::vector<std::string> keys;
    for (const auto& k : entry.value("api_keys", Json::array()))
        if (std::string key = clean_key(k); !key.empty()) keys.push_back(key);
    if (std::string single = json_str(entry, "api_key"); !single.empty()) keys.push_back(single);
    // A usable key resets `shortest` to −1, so the cooling message appears only when every key
    // rests. Waits of 50s and 8.2s report "shortest wait 9s".
    double shortest = -1.0;
    for (const auto& k : keys) {
        double remaining = api_key_cooldown_remaining(provider, k);
        if (remaining <= 0) {
            shortest = -1.0;
            break;
        }
        shortest = shortest < 0 ? remaining : std::min(shortest, remaining);
    }
    // Worded so that the callers' rate-limit test does not match: waiting a few seconds and asking again
    // cannot help before the shortest cool-down has passed. The key diagnostics stay out of this text, as
    // the error rules would read their "model-missing" rows as a missing model; callers show them beside it.
    if (!keys.empty() && shortest > 0)
        return fmt::format("{} keys are all cooling down after recent failures; shortest wait {}s. Check {}.",
                           company, static_cast<long long>(std::ceil(shortest)), file_path);
    if (keys.empty())
        return fmt::format("{} API key is missing. Check {}. Provider keys: {}", company, file_path,
                           diagnostics);
    return fmt::format("{} model is missing. Check {}. Provider keys: {}", company, file_path, diagnostics);
}

} // namespace

// A non-object gives default options. Each field is taken only when it has the right type.
// max_tokens is read whenever the key exists, so a null value leaves it unset.
ChatOptions chat_options_from_json(const Json& options) {
    ChatOptions out;
    if (!options.is_object()) return out;
    if (const Json* role = json_get(options, "role_name"); role && role->is_string())
        out.role_name = role->get<std::string>();
    if (options.contains("max_tokens")) out.max_tokens = read_tokens(json_get(options, "max_tokens"));
    if (const Json* fb = json_get(options, "fallback_providers"); fb && fb->is_boolean())
        out.fallback_providers = fb->get<bool>();
    if (const Json* t = json_get(options, "temperature");
        t && t->is_number() && std::isfinite(t->get<double>()))
        out.temperature = t->get<double>();
    return out;
}

std::pair<std::string, std::string> last_ai_provider_used() {
    std::lock_guard lock(last_used().mu);
    return {last_used().provider, last_used().model};
}

void reset_last_ai_provider_used() {
    std::lock_guard lock(last_used().mu);
    last_used().provider.clear();
    last_used().model.clear();
}

ChatResult ai_chat(std::string_view prompt, const ChatOptions& options) {
    // The request waits on the network from here: what it has held back is written first.
    flush_deferred_state_writes();
    ChatResult result;
    // The file is read once, so the candidate list and the no-candidate error describe the same
    // snapshot.
    const Json file = ensure_apikey_file();
    const Json routing = normalize_routing(file.value("routing", Json::object()));
    const std::string active = choose_active_provider(file);
    auto [active_name, active_entry] =
        materialize_provider_entry(active, file.value("providers", Json::object()));

    std::vector<ChatCandidate> candidates = iter_chat_provider_entries(&file, active_name);
    // Trimming after ranking keeps the best candidates; the limit defaults to 6.
    const auto attempt_limit = static_cast<std::size_t>(json_num(routing, "provider_attempt_limit", 6));
    if (candidates.size() > attempt_limit) {
        candidates.resize(attempt_limit);
        log_info(fmt::format("[AI_PROVIDER][candidate_trim] trimmed_to={}", attempt_limit), "agent");
    }
    log_info(
        fmt::format("[AI_PROVIDER][candidate_count] {} attempt_limit={}", candidates.size(), attempt_limit),
        "agent");
    if (candidates.empty()) {
        // Keys are scrubbed from this error too.
        result.error = scrub_provider_keys(no_candidate_error(active_name, active_entry, file));
        return result;
    }

    std::string last_error;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // Without fallback, only the first candidate is ever tried.
        if (i > 0 && !options.fallback_providers) break;
        const ChatCandidate& c = candidates[i];
        ChatOptions attempt_options = options;
        // Fallback attempts default to temperature 0.2 and max_tokens 900, while the first attempt
        // defaults only its temperature, to 0.3. Values the caller set always win.
        if (i > 0) {
            if (!attempt_options.temperature) attempt_options.temperature = 0.2;
            if (!attempt_options.max_tokens) attempt_options.max_tokens = 900;
        } else if (!attempt_options.temperature) {
            attempt_options.temperature = 0.3;
        }
        // The monotonic clock keeps wall-clock changes out of the elapsed time fed to health
        // records, and the difference is clamped at 0.
        const double started = dz::clock().monotonic_seconds();
        AdapterReply reply = call_chat_adapter(c.provider, prompt, c, attempt_options, routing);
        const double elapsed = std::max(0.0, dz::clock().monotonic_seconds() - started);
        const std::string label = provider_candidate_label(c.provider, c.model, c.api_key);

        ChatAttempt attempt{c.provider, c.model, label, reply.ok, "", elapsed};
        if (reply.ok) {
            record_provider_api_key_success(c.provider, c.api_key);
            record_provider_health(c.provider, c, true, "", elapsed);
            {
                std::lock_guard lock(last_used().mu);
                last_used().provider = c.provider;
                last_used().model = c.model;
            }
            result.attempts.push_back(attempt);
            result.ok = true;
            result.text = std::move(reply.text);
            result.provider = c.provider;
            result.model = c.model;
            return result;
        }
        // Scrubbed before it is stored in the attempt, recorded, logged or returned.
        const std::string error = scrub_provider_keys(reply.error);
        attempt.error = error;
        result.attempts.push_back(attempt);
        last_error = error;
        record_provider_api_key_failure(c.provider, c.api_key, error);
        record_provider_health(c.provider, c, false, error, elapsed);
        result.failed_provider = c.provider;
        result.failed_model = c.model;
        const bool has_next = i + 1 < candidates.size();
        // Any failure that is not passed on to a fallback ends the call at once with this
        // candidate's error.
        if (has_next && options.fallback_providers && should_try_provider_fallback(error)) {
            const ChatCandidate& next = candidates[i + 1];
            log_warn(fmt::format("[AI_PROVIDER][fallback] {} -> {} because {}", label,
                                 provider_candidate_label(next.provider, next.model, next.api_key), error),
                     "agent");
            continue;
        }
        result.error = error;
        return result;
    }
    result.error = last_error.empty() ? "no available AI provider" : last_error;
    return result;
}

} // namespace dz::providers
