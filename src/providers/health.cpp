/*
 * Keeps the provider health file. Each (provider, model, key fingerprint) bucket holds success and
 * failure counts, a running mean latency and timestamps, and a history list records individual
 * attempts. Every read and write passes through normalize_health, which coerces each bucket to a
 * fixed set of typed fields, drops the least recently updated buckets past 200 and keeps the last
 * 120 history entries. record_provider_health changes one bucket and appends to history under the
 * file lock. provider_candidate_score turns a bucket into a number that orders candidates, and
 * provider_health_snapshot sorts buckets for display.
 */
#include "providers/health.hpp"

#include "core/clock.hpp"
#include "core/json_store.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "providers/candidate.hpp"
#include "providers/key_secrets.hpp"
#include "providers/provider_table.hpp"
#include "providers/shorten.hpp"

#include <algorithm>
#include <cmath>

namespace dz::providers {

namespace {

// Older history entries are dropped from the front.
constexpr std::size_t kHistoryLimit = 120;
// One bucket per provider, model and key ever tried; models come and go (local servers list theirs), so
// past this many the least recently used buckets are dropped.
constexpr std::size_t kBucketLimit = 200;
// Caps stored latencies at one hour, so a single huge duration cannot swamp last_latency_sec or
// the mean.
constexpr double kMaxLatency = 3600.0;

// Missing, non-numeric, NaN or infinite values read as 0, so the normalised file never holds
// non-finite numbers.
double num(const Json& obj, const char* key) {
    const Json* v = json_get(obj, key);
    if (!v || !v->is_number()) return 0.0;
    double d = v->get<double>();
    return std::isfinite(d) ? d : 0.0;
}

// Negative counts become 0 and fractions are truncated, so 2.9 reads as 2.
long long count(const Json& obj, const char* key) {
    return static_cast<long long>(std::max(0.0, num(obj, key)));
}

// round_to(1.23456, 3) gives 1.235.
double round_to(double v, int digits) {
    const double f = std::pow(10.0, digits);
    return std::round(v * f) / f;
}

std::string str(const Json& obj, const char* key) {
    const Json* v = json_get(obj, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Rebuilds a bucket with exactly these fields and drops any others. A non-object reads as empty
// and yields empty strings, zeros and false. Only last_latency_sec is clamped; avg_latency_sec is
// not.
Json normalize_bucket(const Json& raw) {
    const Json b = raw.is_object() ? raw : Json::object();
    Json out = Json::object();
    out["provider"] = str(b, "provider");
    out["model"] = str(b, "model");
    out["base_url"] = str(b, "base_url");
    out["key_id"] = str(b, "key_id");
    out["success_count"] = count(b, "success_count");
    out["failure_count"] = count(b, "failure_count");
    out["consecutive_failures"] = count(b, "consecutive_failures");
    out["last_error"] = str(b, "last_error");
    out["last_success_at"] = num(b, "last_success_at");
    out["last_failure_at"] = num(b, "last_failure_at");
    out["last_latency_sec"] = std::clamp(num(b, "last_latency_sec"), 0.0, kMaxLatency);
    out["avg_latency_sec"] = num(b, "avg_latency_sec");
    out["latency_samples"] = count(b, "latency_samples");
    out["updated_at"] = num(b, "updated_at");
    out["is_local"] = json_bool(b, "is_local");
    return out;
}

Json normalize_health(const Json& raw) {
    Json providers = Json::object();
    if (const Json* given = json_get(raw, "providers"); given && given->is_object())
        for (const auto& [id, bucket] : given->items())
            if (bucket.is_object()) providers[id] = normalize_bucket(bucket);
    // Buckets are ranked by updated_at, newest first. The stable sort keeps ties in the object's
    // iteration order, and everything after the first 200 is erased.
    if (providers.size() > kBucketLimit) {
        std::vector<std::pair<double, std::string>> by_use;
        for (const auto& [id, bucket] : providers.items())
            by_use.emplace_back(num(bucket, "updated_at"), id);
        std::stable_sort(by_use.begin(), by_use.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        for (std::size_t i = kBucketLimit; i < by_use.size(); ++i)
            providers.erase(by_use[i].second);
    }
    Json history = Json::array();
    if (const Json* given = json_get(raw, "history"); given && given->is_array())
        for (const auto& item : *given)
            if (item.is_object()) history.push_back(item);
    // The oldest entries, at the front, are removed until 120 remain.
    while (history.size() > kHistoryLimit)
        history.erase(history.begin());
    return Json{{"providers", providers}, {"history", history}};
}

} // namespace

std::filesystem::path provider_health_path() {
    return data_file("provider_health.json");
}

std::shared_ptr<const Json> provider_health_document() {
    const auto path = provider_health_path();
    // A file already in shape is only read: the lock is taken when it has to be rewritten.
    NormalLoadResult read = load_json_normalized(path, normalize_health);
    // The lock is taken only on the repair path and is held until the function returns.
    if (read.normal) return read.value;
    FileLock lock(path);
    return load_json_normal_repaired(path, normalize_health);
}

// Copies the shared document, so the caller may change the copy.
Json ensure_provider_health_file() {
    return *provider_health_document();
}

void save_provider_health_file(const Json& doc) {
    const auto path = provider_health_path();
    FileLock lock(path);
    // The document is normalised before saving, so a caller's extra fields or oversized lists
    // never reach the file.
    save_json_normal(path, normalize_health(doc), normalize_health);
}

std::string provider_health_bucket_id(std::string_view provider, std::string_view model,
                                      std::string_view key) {
    const std::string p = normalize_provider_name(provider);
    // The provider name is normalised before the key tag is computed, so the id and the tag use
    // the same name. An empty model becomes "-".
    return p + "|" + (model.empty() ? std::string("-") : std::string(model)) + "|" + provider_key_tag(p, key);
}

std::string provider_candidate_label(std::string_view provider, std::string_view model,
                                     std::string_view key) {
    const std::string p = normalize_provider_name(provider);
    std::string tag = provider_key_tag(p, key);
    // A non-local tag is cut to 8 characters for display only; bucket ids keep the full tag.
    if (tag != "local") tag = tag.substr(0, 8);
    return p + "/" + (model.empty() ? std::string("-") : std::string(model)) + "#" + tag;
}

void record_provider_health(std::string_view provider_in, const ChatCandidate& candidate, bool ok,
                            std::string_view error_in, double duration_sec) {
    const std::string provider = normalize_provider_name(provider_in);
    // The error is scrubbed before anything is written, so keys quoted in error texts never reach
    // the file.
    const std::string error = scrub_provider_keys(std::string(error_in));
    const double now = dz::clock().epoch_seconds();
    // Non-finite or negative durations count as 0 and are then left out of the mean below.
    const double duration = std::clamp(std::isfinite(duration_sec) ? duration_sec : 0.0, 0.0, kMaxLatency);
    const auto path = provider_health_path();
    // The lock is held across load, change and save, so two records finishing together cannot
    // overwrite each other.
    FileLock lock(path);
    JsonListChange doc(path, normalize_health); // in its normal form: "providers" is an object
    Json& providers = doc.member("providers");
    const std::string id = provider_health_bucket_id(provider, candidate.model, candidate.api_key);
    // A missing bucket starts from the all-zero normal form.
    Json bucket = normalize_bucket(providers.value(id, Json::object()));

    long long samples = bucket["latency_samples"].get<long long>();
    double mean = bucket["avg_latency_sec"].get<double>();
    if (duration > 0) {
        // Incremental mean: with mean 2.0 over 3 samples and a new 4.0 s call, (2.0*3 + 4.0)/4 =
        // 2.5, and samples becomes 4.
        mean = samples == 0 ? duration : (mean * static_cast<double>(samples) + duration) / (samples + 1);
        ++samples;
    }
    bucket["provider"] = provider;
    bucket["model"] = candidate.model;
    bucket["base_url"] = candidate.base_url;
    bucket["key_id"] = provider_key_tag(provider, candidate.api_key);
    // A success ends the consecutive-failure run but leaves last_failure_at, which the score still
    // reads. A failure leaves last_success_at alone.
    if (ok) {
        bucket["success_count"] = bucket["success_count"].get<long long>() + 1;
        bucket["consecutive_failures"] = 0;
        bucket["last_error"] = "";
        bucket["last_success_at"] = now;
    } else {
        bucket["failure_count"] = bucket["failure_count"].get<long long>() + 1;
        bucket["consecutive_failures"] = bucket["consecutive_failures"].get<long long>() + 1;
        bucket["last_error"] = shorten(error, 260);
        bucket["last_failure_at"] = now;
    }
    // last_latency_sec is written even for a zero duration, while the mean moved only for positive
    // ones.
    bucket["last_latency_sec"] = duration;
    bucket["avg_latency_sec"] = round_to(mean, 3);
    bucket["latency_samples"] = samples;
    bucket["updated_at"] = now;
    bucket["is_local"] = is_local_provider(provider);
    providers[id] = std::move(bucket);
    // The bucket and the entry are written in their normal shape; a new bucket past the limit is the only
    // change normalising would still make.
    if (providers.size() > kBucketLimit) providers = normalize_health(doc.doc())["providers"];

    doc.append("history", Json{{"time", dz::timestamp(now)},
                               {"provider", provider},
                               {"model", candidate.model},
                               {"ok", ok},
                               {"latency_sec", round_to(duration, 3)},
                               {"error", ok ? std::string() : shorten(error, 180)}});
    // Trims the front so history matches the 120 limit that normalize_health enforces.
    doc.keep_last("history", kHistoryLimit);
    doc.save();
}

double provider_candidate_score(std::string_view provider_in, const ChatCandidate& candidate,
                                std::string_view preferred_provider, bool prefer_local, const Json* health) {
    const std::string provider = normalize_provider_name(provider_in);
    std::shared_ptr<const Json> loaded;
    if (!health) {
        // Without a passed document, the cached normalised file is read for this one candidate.
        loaded = load_json_normalized(provider_health_path(), normalize_health).value;
        health = loaded.get();
    }
    const std::string id = provider_health_bucket_id(provider, candidate.model, candidate.api_key);
    const Json* providers = json_get(*health, "providers");
    const Json* found = providers ? json_get(*providers, id) : nullptr;
    // An unknown bucket normalises to zeros, so an untried candidate scores only its local and
    // preference bonuses.
    const Json bucket = normalize_bucket(found ? *found : Json::object());

    // Example: 10 successes, 2 failures, 1 consecutive failure, a mean of 1.5 s and a failure 5
    // minutes ago give 20 - 2.4 - 5 - 1.5 - 8 = 3.1. A preferred provider would add 14, and a
    // preferred local one 30 more.
    double score = 0.0;
    if (prefer_local && is_local_provider(provider)) score += 30.0;
    if (!preferred_provider.empty() && normalize_provider_name(preferred_provider) == provider) score += 14.0;
    score += 2.0 * static_cast<double>(bucket["success_count"].get<long long>());
    score -= 1.2 * static_cast<double>(bucket["failure_count"].get<long long>());
    score -= 5.0 * static_cast<double>(bucket["consecutive_failures"].get<long long>());
    score -= std::min(8.0, bucket["avg_latency_sec"].get<double>());
    const double last_failure = bucket["last_failure_at"].get<double>();
    // The 900-second window gives the -8 penalty for any failure within the last 15 minutes,
    // however good the record.
    if (last_failure > 0 && dz::clock().epoch_seconds() - last_failure < 900.0) score -= 8.0;
    return score;
}

Json provider_health_snapshot(int limit) {
    limit = std::clamp(limit, 1, 60);
    const std::shared_ptr<const Json> held = provider_health_document();
    const Json& doc = *held;
    std::vector<Json> buckets;
    // Buckets are copied so that the shared cached document is never sorted in place.
    for (const auto& [id, bucket] : doc["providers"].items())
        buckets.push_back(bucket);
    // Most successes first, then fewest consecutive failures, then the most recent success, then
    // provider name.
    std::stable_sort(buckets.begin(), buckets.end(), [](const Json& a, const Json& b) {
        auto sa = a["success_count"].get<long long>(), sb = b["success_count"].get<long long>();
        if (sa != sb) return sa > sb;
        auto ca = a["consecutive_failures"].get<long long>(), cb = b["consecutive_failures"].get<long long>();
        if (ca != cb) return ca < cb;
        auto la = a["last_success_at"].get<double>(), lb = b["last_success_at"].get<double>();
        if (la != lb) return la > lb;
        return a["provider"].get<std::string>() < b["provider"].get<std::string>();
    });
    Json providers = Json::array();
    for (std::size_t i = 0; i < buckets.size() && i < static_cast<std::size_t>(limit); ++i)
        providers.push_back(buckets[i]);
    const Json& history = doc["history"];
    Json recent = Json::array();
    // Only the last 12 history entries are returned. count reports every bucket, not just the ones
    // returned.
    const std::size_t start = history.size() > 12 ? history.size() - 12 : 0;
    for (std::size_t i = start; i < history.size(); ++i)
        recent.push_back(history[i]);
    return Json{{"providers", providers}, {"history", recent}, {"count", buckets.size()}};
}

} // namespace dz::providers
