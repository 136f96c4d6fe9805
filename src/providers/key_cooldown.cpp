/*
 * Tracks, per provider and key fingerprint, when a key may be used again after a failure. A
 * failure's error text is matched against a table of phrase classes to pick the cool-down length.
 * That length is stored as disabled_until, together with a failure count and the scrubbed last
 * error; a success clears them and stamps last_ok_at. Changes go through update_key_state, which
 * loads, edits and saves the whole file under its lock, while availability checks read the cached
 * normalised document without locking. normalize_state coerces every entry to four fields and caps
 * each provider at 64 keys.
 */
#include "providers/key_cooldown.hpp"

#include "core/clock.hpp"
#include "core/json_store.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "providers/key_secrets.hpp"
#include "providers/provider_table.hpp"
#include "providers/shorten.hpp"

#include <algorithm>
#include <cmath>

namespace dz::providers {

namespace {

// One row of the classification table: if any needle matches, the cool-down is seconds.
struct CooldownClass {
    std::vector<std::string_view> needles;
    int seconds;
};

const std::vector<CooldownClass>& cooldown_classes() {
    // Rows are checked top to bottom and the first match wins, so a text with both "http 401" and
    // "rate limit" rests for the authentication period. Needles are lowercase to match the
    // lowercased error.
    static const std::vector<CooldownClass> table = {
        {{"user not found", "invalid api key", "invalid authentication", "authentication fails",
          "unauthorized", "http 401", "http 403"},
         2592000},
        {{"http 402", "requires more credits", "insufficient", "quota", "credit balance is too low",
          "billing details"},
         1800},
        {{"http 429", "rate limit", "too many requests", "request too large"}, 900},
    };
    return table;
}

// Accepts numbers and numeric strings; anything else, including unparsable or non-finite values,
// reads as 0. std::stod reads a leading number, so "12abc" gives 12.
double num_or_zero(const Json& v) {
    if (v.is_number()) {
        double d = v.get<double>();
        return std::isfinite(d) ? d : 0.0;
    }
    if (v.is_string()) {
        try {
            double d = std::stod(trim(v.get<std::string>()));
            return std::isfinite(d) ? d : 0.0;
        } catch (...) {
        }
    }
    return 0.0;
}

Json normalize_key_state(const Json& raw) {
    const Json r = raw.is_object() ? raw : Json::object();
    Json out = Json::object();
    out["disabled_until"] = num_or_zero(r.value("disabled_until", Json(0)));
    // The count is clamped at 0 and truncated, so -3 reads 0 and 2.7 reads 2. A non-string
    // last_error becomes "".
    out["fail_count"] = static_cast<long long>(std::max(0.0, num_or_zero(r.value("fail_count", Json(0)))));
    const Json err = r.value("last_error", Json(""));
    out["last_error"] = trim(err.is_string() ? err.get<std::string>() : std::string());
    out["last_ok_at"] = num_or_zero(r.value("last_ok_at", Json(0)));
    return out;
}

// Key states per provider: one per key ever used. Past this many, those of the keys longest unused (last
// success or end of cool-down) are dropped; a key still cooling down is kept before any other.
constexpr std::size_t kKeyStateLimit = 64;

void keep_recent_keys(Json& states) {
    if (states.size() <= kKeyStateLimit) return;
    std::vector<std::pair<double, std::string>> by_use;
    for (const auto& [fp, s] : states.items())
        by_use.emplace_back(std::max(s["last_ok_at"].get<double>(), s["disabled_until"].get<double>()), fp);
    std::stable_sort(by_use.begin(), by_use.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = kKeyStateLimit; i < by_use.size(); ++i)
        states.erase(by_use[i].second);
}

Json normalize_state(const Json& raw) {
    Json providers = Json::object();
    if (const Json* given = json_get(raw, "providers"); given && given->is_object()) {
        for (const auto& [provider, keys] : given->items()) {
            if (!keys.is_object()) continue;
            Json states = Json::object();
            for (const auto& [fp, state] : keys.items())
                if (state.is_object()) states[fp] = normalize_key_state(state);
            // The cap applies to each provider separately. Providers whose value is not an object
            // were skipped above.
            keep_recent_keys(states);
            providers[provider] = states;
        }
    }
    return Json{{"providers", providers}};
}

// Load-change-save under the file's lock, so two attempts finishing together never lose an update.
template <class F> void update_key_state(std::string_view provider_in, std::string_view key, F&& change) {
    // An empty key never gets an entry.
    if (key.empty()) return;
    const std::string provider = normalize_provider_name(provider_in);
    const std::string fp = provider_key_id(provider, key);
    // Locked before loading, so no other update can land between this load and the save.
    FileLock lock(api_key_runtime_path());
    Json state = *load_json_normalized(api_key_runtime_path(), normalize_state).value;
    Json& keys = state["providers"][provider];
    // Creates the provider's object on a key's first failure or success.
    if (!keys.is_object()) keys = Json::object();
    // The entry is normalised before change runs, so the lambdas can read fail_count as an
    // integer.
    Json entry = normalize_key_state(keys.value(fp, Json::object()));
    change(entry);
    keys[fp] = entry;
    // Saved without normalising, so the 64-key cap is applied only when the file is next loaded.
    save_json(api_key_runtime_path(), std::move(state));
}

} // namespace

std::filesystem::path api_key_runtime_path() {
    return data_file("api_key_runtime.json");
}

// Example: "HTTP 429 Too Many Requests" lowercases to match the third row and gives 900. An
// unmatched text such as a timeout gives 300.
int provider_key_cooldown_seconds(std::string_view error_text) {
    const std::string lower = to_lower(error_text);
    for (const auto& row : cooldown_classes())
        for (auto needle : row.needles)
            if (lower.find(needle) != std::string::npos) return row.seconds;
    return 300;
}

Json load_api_key_runtime_state() {
    const auto path = api_key_runtime_path();
    FileLock lock(path);
    // The lock is needed because load_json_normal_repaired may rewrite a file that is not in
    // normal form.
    return *load_json_normal_repaired(path, normalize_state);
}

void save_api_key_runtime_state(const Json& state) {
    const auto path = api_key_runtime_path();
    FileLock lock(path);
    save_json(path, normalize_state(state));
}

Json provider_key_runtime_entry(std::string_view provider_in, std::string_view key) {
    if (key.empty()) return Json::object();
    const std::string provider = normalize_provider_name(provider_in);
    const std::shared_ptr<const Json> state =
        load_json_normalized(api_key_runtime_path(), normalize_state).value;
    const Json* providers = json_get(*state, "providers");
    const Json* keys = providers ? json_get(*providers, provider) : nullptr;
    if (!keys) return Json::object();
    const Json* entry = json_get(*keys, provider_key_id(provider, key));
    return entry ? *entry : Json::object();
}

bool api_key_is_available(std::string_view provider, std::string_view key) {
    if (key.empty()) return false;
    return api_key_cooldown_remaining(provider, key) <= 0.0;
}

double api_key_cooldown_remaining(std::string_view provider, std::string_view key) {
    Json entry = provider_key_runtime_entry(provider, key);
    // A key never recorded has no disabled_until, so the remaining time is 0.
    double until = json_num(entry, "disabled_until", 0.0);
    return std::max(0.0, until - dz::clock().epoch_seconds());
}

void record_provider_api_key_failure(std::string_view provider, std::string_view key,
                                     std::string_view error) {
    // The scrubbed text both picks the cool-down and is stored, so the key never reaches the file.
    // A repeated failure restarts the cool-down from now rather than adding to what is left.
    const std::string text = scrub_provider_keys(std::string(error));
    update_key_state(provider, key, [&](Json& entry) {
        entry["disabled_until"] = dz::clock().epoch_seconds() + provider_key_cooldown_seconds(text);
        entry["fail_count"] = entry["fail_count"].get<long long>() + 1;
        entry["last_error"] = shorten(text, 300);
    });
}

void record_provider_api_key_success(std::string_view provider, std::string_view key) {
    update_key_state(provider, key, [&](Json& entry) {
        // A success clears any remaining cool-down at once and resets the failure count.
        entry["disabled_until"] = 0;
        entry["fail_count"] = 0;
        entry["last_error"] = "";
        entry["last_ok_at"] = dz::clock().epoch_seconds();
    });
}

} // namespace dz::providers
