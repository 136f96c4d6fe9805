/*
 * Keeps a JSON status file of AI failures. Each recorded error is scrubbed of keys, shortened,
 * classified and stored as `last_error` and appended to `recent`, which is capped at 40 with the
 * oldest dropped first. Every write takes an in-process mutex, then a file lock, and reloads the
 * document inside them so concurrent writers do not lose records. Reads take the locks only when
 * the stored file is not in normal shape and must be repaired. Every record is reduced to eight
 * string fields.
 */
#include "providers/runtime_status.hpp"

#include "core/clock.hpp"
#include "core/json_store.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "providers/key_diagnostics.hpp"
#include "providers/key_secrets.hpp"
#include "providers/provider_table.hpp"
#include "providers/shorten.hpp"

#include <fmt/format.h>

#include <mutex>

namespace dz::providers {

namespace {

constexpr std::size_t kRecentLimit = 40;

// Guards the read-modify-write of the runtime status file within this process.
std::mutex& status_lock() {
    static std::mutex mu;
    return mu;
}

// Plain substring test on text that is already lower-cased, so every needle must be lower case to
// match.
bool contains_any(const std::string& lower, std::initializer_list<std::string_view> needles) {
    for (auto n : needles)
        if (lower.find(n) != std::string::npos) return true;
    return false;
}

const char* kRecordFields[] = {"time",     "provider", "model",        "event_type",
                               "category", "message",  "request_text", "provider_keys"};

// Keeps exactly the eight known fields and drops all others; a missing or non-string value becomes
// empty text, so e.g. a numeric `time` turns into "".
Json normalize_record(const Json& raw) {
    Json out = Json::object();
    for (const char* f : kRecordFields) {
        const Json* v = json_get(raw, f);
        out[f] = v && v->is_string() ? v->get<std::string>() : std::string();
    }
    return out;
}

Json empty_record() {
    return normalize_record(Json::object());
}

// Non-object entries of `recent` are dropped, then the oldest are removed until 40 remain, e.g. 45
// entries keep the last 40. A missing or non-object `last_error` becomes an all-empty record.
Json normalize_status(const Json& raw) {
    Json recent = Json::array();
    if (const Json* given = json_get(raw, "recent"); given && given->is_array())
        for (const auto& r : *given)
            if (r.is_object()) recent.push_back(normalize_record(r));
    while (recent.size() > kRecentLimit)
        recent.erase(recent.begin());
    const Json* last = json_get(raw, "last_error");
    return Json{{"updated_at", json_str(raw, "updated_at")},
                {"last_error", last && last->is_object() ? normalize_record(*last) : empty_record()},
                {"recent", recent}};
}

// The status document in its normal shape, written back when the file is not; the caller holds the locks.
std::shared_ptr<const Json> load_status_locked() {
    return load_json_normal_repaired(ai_runtime_status_path(), normalize_status);
}

// Read on every status call: the locks are taken only when the file has to be rewritten.
std::shared_ptr<const Json> status_document() {
    // Lock-free fast path; only a file not in normal shape is re-read under both locks, so the
    // repair works on the latest file.
    NormalLoadResult read = load_json_normalized(ai_runtime_status_path(), normalize_status);
    if (read.normal) return read.value;
    std::lock_guard lock(status_lock());
    FileLock file_lock(ai_runtime_status_path());
    return load_status_locked();
}

} // namespace

std::filesystem::path ai_runtime_status_path() {
    return data_file("ai_runtime_status.json");
}

// Checks run in a fixed order and the first hit wins: "http 429 quota exceeded" is `quota`, not
// `rate_limit`, because the quota words are tested first. The `model` category needs the word
// "model" plus one of "missing", "not found" or "invalid".
std::string classify_ai_error_message(std::string_view text) {
    const std::string lower = to_lower(trim(text));
    if (lower.empty()) return "unknown";
    if (contains_any(lower, {"api key", "unauthorized", "http 401", "invalid_api_key"})) return "api_key";
    if (contains_any(lower, {"http 402", "insufficient", "quota", "credit balance"})) return "quota";
    if (contains_any(lower, {"http 429", "rate limit", "too many requests"})) return "rate_limit";
    if (contains_any(lower, {"timeout", "connection reset", "connection refused", "service unavailable"}))
        return "network";
    if (lower.find("model") != std::string::npos && contains_any(lower, {"missing", "not found", "invalid"}))
        return "model";
    return "runtime";
}

Json ensure_ai_runtime_status_file() {
    return *status_document();
}

void record_ai_runtime_error(std::string_view error, std::string_view provider_in, std::string_view model,
                             std::string_view event_type, std::string_view request_text) {
    // Keys are scrubbed before shortening to 420 characters, so truncation cannot cut a key into a
    // fragment the scrubber might not match; classification then runs on this scrubbed, shortened
    // text.
    const std::string message = shorten(scrub_provider_keys(std::string(error)), 420);
    const std::string category = classify_ai_error_message(message);
    const std::string provider = normalize_provider_name(provider_in);
    // Computed before taking the lock: it reads other files.
    const std::string keys = provider_key_diagnostics_line();
    Json record{{"time", dz::timestamp()},
                {"provider", provider},
                {"model", std::string(model)},
                {"event_type", std::string(event_type)},
                {"category", category},
                {"message", message},
                {"request_text", shorten(scrub_provider_keys(std::string(request_text)), 220)},
                {"provider_keys", keys}};
    {
        // Mutex first, then the file lock, the same order used by every writer here. The document
        // is reloaded inside them so records from other writers are kept.
        std::lock_guard lock(status_lock());
        FileLock file_lock(ai_runtime_status_path());
        Json doc = *load_status_locked();
        doc["last_error"] = record;
        doc["updated_at"] = dz::timestamp();
        // Trimmed to 40 here, and again by `normalize_status` when saved.
        doc["recent"].push_back(record);
        while (doc["recent"].size() > kRecentLimit)
            doc["recent"].erase(doc["recent"].begin());
        save_json_normal(ai_runtime_status_path(), std::move(doc), normalize_status);
    }
    // Logged after the locks are released; an empty provider or model is printed as "-".
    log_warn(fmt::format("[AI_ERROR][summary] category={} provider={} model={} message={} | keys: {}",
                         category, provider.empty() ? "-" : provider,
                         model.empty() ? "-" : std::string(model), message, keys),
             "ai");
}

// `last_error` becomes an empty record stamped with the time and the current key line, while
// `recent` keeps its history.
void clear_ai_runtime_error() {
    const std::string keys = provider_key_diagnostics_line();
    std::lock_guard lock(status_lock());
    FileLock file_lock(ai_runtime_status_path());
    Json doc = *load_status_locked();
    Json record = empty_record();
    record["time"] = dz::timestamp();
    record["provider_keys"] = keys;
    doc["last_error"] = record;
    doc["updated_at"] = dz::timestamp();
    save_json_normal(ai_runtime_status_path(), std::move(doc), normalize_status);
}

// Returns only the last 8 entries of `recent`, e.g. entries 32 to 39 of 40. A `last_error` with no
// key line gets a freshly computed one in the returned copy only, not in the file.
Json get_ai_runtime_error_summary() {
    const std::shared_ptr<const Json> held = status_document();
    const Json& doc = *held;
    Json last = doc["last_error"];
    if (json_str(last, "provider_keys").empty()) last["provider_keys"] = provider_key_diagnostics_line();
    Json recent = Json::array();
    const Json& all = doc["recent"];
    const std::size_t start = all.size() > 8 ? all.size() - 8 : 0;
    for (std::size_t i = start; i < all.size(); ++i)
        recent.push_back(all[i]);
    return Json{{"updated_at", doc["updated_at"]}, {"last_error", last}, {"recent", recent}};
}

} // namespace dz::providers
