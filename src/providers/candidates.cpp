/*
 * Builds the ranked list of chat candidates, each pairing one provider with one model and one key.
 * iter_chat_provider_entries orders providers from detected local servers, the preferred provider,
 * the fallback priority and the file's providers. It may shuffle that order by selection mode,
 * then expands each provider into model-by-key candidates within the routing limits.
 * provider_key_candidates supplies the keys and leaves out those in cool-down unless the routing
 * allows an override. A final sort on a seven-part key puts preference, locality, provider order,
 * health score, model rank and key rank first, in that order, with a random tiebreak in the
 * randomised modes.
 */
#include "providers/candidates.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "providers/health.hpp"
#include "providers/key_cooldown.hpp"
#include "providers/key_secrets.hpp"
#include "providers/local_detection.hpp"
#include "providers/provider_config.hpp"
#include "providers/provider_table.hpp"
#include "providers/random_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace dz::providers {

namespace {

// A non-array gives an empty list; non-string items are skipped.
std::vector<std::string> string_list(const Json& value) {
    std::vector<std::string> out;
    if (value.is_array())
        for (const auto& v : value)
            if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// Empty names and repeats are dropped, so the first occurrence keeps its position.
void push_unique(std::vector<std::string>& out, const std::string& name) {
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
}

// round_to(0.12345, 3) is 0.123. Nearly equal health scores therefore tie, and the later key
// fields decide between them.
double round_to(double v, int digits) {
    const double f = std::pow(10.0, digits);
    return std::round(v * f) / f;
}

} // namespace

// The key appears only as provider_key_tag's tag, never in plain form.
Json ChatCandidate::to_public_json() const {
    return Json{{"provider", provider},
                {"company", company},
                {"key_id", provider_key_tag(provider, api_key)},
                {"model", model},
                {"base_url", base_url},
                {"_provider_rank", provider_rank},
                {"_model_rank", model_rank},
                {"_key_rank", key_rank}};
}

std::vector<std::string> provider_key_candidates(const std::string& provider_in, const Json& entry,
                                                 const Json* routing_in) {
    const std::string provider = normalize_provider_name(provider_in);
    // A local provider ignores the file's keys: it gets the marker when detection reports it
    // available, otherwise nothing.
    if (is_local_provider(provider)) {
        Json detected = local_detection_result(provider);
        if (detected.is_object() && json_bool(detected, "available")) return {std::string(kLocalKeyMarker)};
        return {};
    }
    std::vector<std::string> keys;
    // Keys come from the api_keys list first, then the single api_key, each cleaned. Environment
    // keys are read only when the file gives none and the environment is allowed.
    for (const auto& slot : string_list(entry.value("api_keys", Json::array())))
        push_unique(keys, clean_key(Json(slot)));
    push_unique(keys, clean_key(entry.value("api_key", Json(""))));
    if (keys.empty() && env_provider_keys_allowed())
        for (const auto& k : env_provider_keys(provider))
            push_unique(keys, k);
    if (keys.empty()) return {};

    std::vector<std::string> usable;
    std::vector<std::pair<long long, std::string>> resting;
    // A remaining cool-down of zero or less counts as usable.
    for (const auto& k : keys) {
        double remaining = api_key_cooldown_remaining(provider, k);
        if (remaining <= 0) {
            usable.push_back(k);
        } else {
            resting.emplace_back(static_cast<long long>(remaining), k);
        }
    }
    if (!usable.empty()) {
        // Resting keys stay out while any key is usable; the usable ones come back in random
        // order.
        shuffle_strings(usable);
        return usable;
    }
    // The caller's routing is normalised here; without one, the stored routing config is loaded.
    Json routing = routing_in ? normalize_routing(*routing_in) : get_ai_routing_config();
    if (!json_bool(routing, "allow_cooldown_override")) {
        log_info(
            fmt::format("[AI_PROVIDER][cooldown_skip] provider={} all keys cooling down; skip until cooldown "
                        "expires",
                        provider),
            "agent");
        return {};
    }
    // The waits are truncated to whole seconds and sorted stably, so equal waits keep file order.
    // Waits of 40.7s and 12.2s become 40 and 12, and the second key comes first.
    std::stable_sort(resting.begin(), resting.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // `resting` cannot be empty here, since there were keys and none was usable. A wait under one
    // second truncates to 0 and logs no warning.
    if (resting.front().first > 0)
        log_warn(
            fmt::format("[AI_PROVIDER][cooldown_override] provider={} all keys cooling down; retry shortest "
                        "wait={}s",
                        provider, resting.front().first),
            "agent");
    std::vector<std::string> ordered;
    for (auto& [wait, k] : resting)
        ordered.push_back(k);
    return ordered;
}

// With no file given, the loaded file is kept in `loaded` so that `file_in` can point at it for
// the rest of the call.
std::vector<ChatCandidate> iter_chat_provider_entries(const Json* file_in, const std::string& preferred_in) {
    Json loaded;
    if (!file_in) {
        loaded = ensure_apikey_file();
        file_in = &loaded;
    }
    const Json& file = *file_in;
    const Json routing = normalize_routing(file.value("routing", Json::object()));
    // Static so that `providers` can refer to it when the file has no "providers" member.
    static const Json kNoProviders = Json::object();
    const Json* listed = json_get(file, "providers");
    const Json& providers = listed ? *listed : kNoProviders;
    std::string preferred = normalize_provider_name(preferred_in);
    if (preferred.empty()) preferred = normalize_provider_name(json_str(file, "active_provider"));
    const bool prefer_local = json_bool(routing, "prefer_local_models");
    const std::string mode = json_str(routing, "selection_mode", "priority");

    std::vector<std::string> raw_order;
    // Detected local servers lead the raw order only when prefer_local is set.
    if (prefer_local) {
        Json detected = detect_local_chat_providers(false);
        for (const char* local : {"local_openai", "ollama"})
            if (detected.contains(local)) raw_order.push_back(local);
    }
    raw_order.push_back(preferred);
    for (const auto& p : fallback_provider_priority())
        raw_order.push_back(p);
    for (const auto& [name, entry] : providers.items())
        raw_order.push_back(name);
    // The first mention of a provider fixes its position, so earlier sources outrank later ones.
    // An empty preferred name is dropped by push_unique.
    std::vector<std::string> order;
    for (const auto& name : raw_order) {
        std::string p = normalize_provider_name(name);
        if (is_chat_capable(p)) push_unique(order, p);
    }

    // Mixing defaults to on; "priority" mode, and any unrecognised mode, keeps the order as built.
    if (json_bool(routing, "mix_chat_providers", true)) {
        if (mode == "random") {
            shuffle_strings(order);
        } else if (mode == "balanced_random") {
            // Locals and hosted providers are shuffled apart, and the preferred one is rotated to
            // the front of the hosted group: [b, c, p, d] becomes [p, b, c, d]. Locals come first
            // only with prefer_local.
            std::vector<std::string> locals, others;
            for (const auto& p : order)
                (is_local_provider(p) ? locals : others).push_back(p);
            shuffle_strings(locals);
            shuffle_strings(others);
            auto it = std::find(others.begin(), others.end(), preferred);
            if (it != others.end()) std::rotate(others.begin(), it, it + 1);
            order.clear();
            const auto& first = prefer_local ? locals : others;
            const auto& second = prefer_local ? others : locals;
            order.insert(order.end(), first.begin(), first.end());
            order.insert(order.end(), second.begin(), second.end());
        }
    }

    const int model_limit = static_cast<int>(json_num(routing, "per_provider_model_limit", 3));
    const int key_limit = static_cast<int>(json_num(routing, "per_provider_key_limit", 3));
    const std::shared_ptr<const Json> health = provider_health_document();
    // Only the randomised modes fill the seventh sort field; otherwise it is 0 for every
    // candidate.
    const bool randomised = mode == "random" || mode == "balanced_random";

    // std::array compares field by field, so the first field that differs decides the order.
    struct Ranked {
        std::array<double, 7> key;
        ChatCandidate candidate;
    };
    std::vector<Ranked> ranked;
    for (std::size_t r = 0; r < order.size(); ++r) {
        const std::string& provider = order[r];
        auto [name, entry] = materialize_provider_entry(provider, providers);
        std::vector<std::string> models = string_list(entry["model_candidates"]);
        // A provider without model candidates contributes no candidates.
        if (models.empty()) continue;
        std::vector<std::string> keys = provider_key_candidates(provider, entry, &routing);
        // A local provider that was not detected is still tried, with the marker key.
        if (keys.empty() && is_local_provider(provider)) keys = {std::string(kLocalKeyMarker)};
        // At most model_limit × key_limit candidates per provider: 5 models and 2 keys under
        // limits of 3 give 6.
        for (int m = 0; m < static_cast<int>(models.size()) && m < model_limit; ++m) {
            for (int k = 0; k < static_cast<int>(keys.size()) && k < key_limit; ++k) {
                ChatCandidate c;
                c.provider = provider;
                c.company = json_str(entry, "company");
                c.api_key = keys[static_cast<std::size_t>(k)];
                c.api_keys = string_list(entry["api_keys"]);
                c.model = models[static_cast<std::size_t>(m)];
                c.model_candidates = models;
                c.base_url = json_str(entry, "base_url");
                c.provider_rank = static_cast<int>(r);
                c.model_rank = m;
                c.key_rank = k;
                const double score =
                    provider_candidate_score(provider, c, preferred, prefer_local, health.get());
                Ranked item;
                // The fields are: preferred provider, local under prefer_local, provider position
                // (30 − r, floored at 0), rounded health score, model position (20 − m), key
                // position (10 − k), random tiebreak. A provider at r=2 scores 28 and beats one at
                // r=5 (25) whenever the first two fields tie.
                item.key = {provider == preferred ? 1.0 : 0.0,
                            prefer_local && is_local_provider(provider) ? 1.0 : 0.0,
                            std::max(0.0, 30.0 - static_cast<double>(r)),
                            round_to(score, 3),
                            std::max(0.0, 20.0 - static_cast<double>(m)),
                            std::max(0.0, 10.0 - static_cast<double>(k)),
                            randomised ? round_to(random_unit(), 6) : 0.0};
                item.candidate = std::move(c);
                ranked.push_back(std::move(item));
            }
        }
    }
    // Sorted descending and stably, so exact ties keep the order in which they were generated.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Ranked& a, const Ranked& b) { return a.key > b.key; });
    std::vector<ChatCandidate> out;
    out.reserve(ranked.size());
    for (auto& item : ranked)
        out.push_back(std::move(item.candidate));
    return out;
}

} // namespace dz::providers
