/*
 * Loads, normalises and updates the provider settings file, which holds API keys, models, base
 * URLs and routing options, and caches which provider and model are active. ensure_apikey_file
 * rebuilds the stored document through normalize_file, fills an empty default key from the legacy
 * key file, registers every key for scrubbing, saves when needed and refreshes the in-memory
 * active runtime. Each setter takes the file lock, loads through ensure_apikey_file, edits, saves
 * and refreshes. materialize_provider_entry builds the entry a caller actually uses: it picks a
 * random configured key and fills gaps from table defaults, local detection and environment keys.
 */
#include "providers/provider_config.hpp"
#include <optional>

#include "core/json_store.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "providers/key_secrets.hpp"
#include "providers/local_detection.hpp"
#include "providers/provider_table.hpp"
#include "providers/random_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>

namespace dz::providers {

namespace {

// Stored key arrays are padded with empty strings up to this many slots. Longer arrays are kept
// whole.
constexpr std::size_t kMinKeySlots = 3;
// Candidate model lists are cut to this length after ordering and deduplication.
constexpr std::size_t kMaxModelCandidates = 14;

// These values hold until refresh_active first runs. get_active_ai_runtime reads them under the
// same mutex.
struct ActiveRuntime {
    std::mutex mu;
    std::string provider = "groq";
    std::string model = "llama-3.3-70b-versatile";
};

ActiveRuntime& active_runtime() {
    static ActiveRuntime a;
    return a;
}

// The file name is registered once per process, before the first save, so that the store treats
// this file as secret.
void mark_secret_file() {
    static std::once_flag once;
    std::call_once(once, [] { register_secret_file_name("apikey.json"); });
}

bool save_provider_file(const Json& file) {
    mark_secret_file();
    return save_json(apikey_file_path(), file, SaveOptions{.secret = true});
}

// Lenient readers for routing values: nullopt means unreadable.
std::optional<long long> read_int(const Json* v) {
    if (!v) return std::nullopt;
    // Booleans read as 1 or 0. Finite floats are truncated toward zero, so 2.9 gives 2 and -2.9
    // gives -2.
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v->is_number_integer() || v->is_number_unsigned()) return v->get<long long>();
    if (v->is_number_float()) {
        double d = v->get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        return static_cast<long long>(d);
    }
    if (v->is_string()) {
        std::string s = trim(v->get<std::string>());
        if (s.empty()) return std::nullopt;
        try {
            std::size_t used = 0;
            // The integer parse is tried first, and the floating parse is the fallback when the
            // integer parse stops early. For example, "12" gives 12, while "7.8" stops after "7"
            // and then reads as 7.8, giving 7. "12abc" fails both and gives nullopt. Parse
            // exceptions also end in nullopt.
            long long n = std::stoll(s, &used);
            if (used == s.size()) return n;
            double d = std::stod(s, &used);
            if (used == s.size() && std::isfinite(d)) return static_cast<long long>(d);
        } catch (...) {
        }
    }
    return std::nullopt;
}

// Nonzero numbers are true and the empty string is false. Unrecognised text or other types return
// the fallback.
bool read_bool(const Json* v, bool fallback) {
    if (!v || v->is_null()) return fallback;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0.0;
    if (v->is_string()) {
        std::string s = to_lower(trim(v->get<std::string>()));
        if (s == "1" || s == "true" || s == "yes" || s == "on") return true;
        if (s == "0" || s == "false" || s == "no" || s == "off" || s.empty()) return false;
    }
    return fallback;
}

long long clamp_ll(long long v, long long lo, long long hi) {
    return std::max(lo, std::min(hi, v));
}

// Empty slots stay in place, so key positions are preserved.
std::vector<std::string> clean_slots(const Json& slots) {
    std::vector<std::string> out;
    if (slots.is_array())
        for (const auto& s : slots)
            out.push_back(clean_key(s));
    return out;
}

Json slots_json(std::vector<std::string> slots) {
    while (slots.size() < kMinKeySlots)
        slots.emplace_back();
    Json arr = Json::array();
    for (auto& s : slots)
        arr.push_back(std::move(s));
    return arr;
}

std::string first_non_empty(const Json& slots) {
    if (slots.is_array())
        for (const auto& s : slots)
            if (s.is_string() && !s.get<std::string>().empty()) return s.get<std::string>();
    return "";
}

bool all_empty(const Json& slots) {
    return first_non_empty(slots).empty();
}

std::string trimmed_str(const Json& obj, std::string_view key) {
    const Json* v = json_get(obj, key);
    return v && v->is_string() ? trim(v->get<std::string>()) : std::string();
}

Json strings_json(const std::vector<std::string>& items) {
    Json arr = Json::array();
    for (const auto& s : items)
        arr.push_back(s);
    return arr;
}

// Candidates start with the table's default model, followed by its fallbacks with duplicates
// dropped.
Json default_entry(const ProviderDefaults& d) {
    std::vector<std::string> candidates;
    if (!d.model.empty()) candidates.push_back(d.model);
    for (const auto& m : provider_model_fallbacks(d.name))
        if (std::find(candidates.begin(), candidates.end(), m) == candidates.end()) candidates.push_back(m);
    return Json{{"company", d.company},
                {"api_key", ""},
                {"api_keys", slots_json({})},
                {"model", d.model},
                {"model_candidates", strings_json(candidates)},
                {"base_url", d.base_url}};
}

// An entry for a provider missing from the table: the name as written becomes the company, and
// model and base URL start empty.
Json unknown_entry(const std::string& provider, const std::string& written_name) {
    return Json{{"company", written_name},
                {"api_key", ""},
                {"api_keys", slots_json({})},
                {"model", ""},
                {"model_candidates", strings_json(provider_model_fallbacks(provider))},
                {"base_url", ""}};
}

Json default_file() {
    Json providers = Json::object();
    for (const auto& d : provider_defaults())
        providers[d.name] = default_entry(d);
    return Json{{"active_provider", "groq"}, {"routing", default_routing()}, {"providers", providers}};
}

// Step shared by the file's entries and every entry afterwards: slots cleaned and padded, the single key in
// step with them.
void settle_keys(Json& entry) {
    // Worked cases: api_key "" with api_keys ["", "k2"] gives api_key "k2" and slots ["", "k2",
    // ""]. api_key "k1" with no api_keys array gives slots ["k1", "", ""]. When both are non-empty
    // and differ, each is kept as it is.
    std::string single = clean_key(entry.value("api_key", Json("")));
    std::vector<std::string> slots;
    const Json* raw = json_get(entry, "api_keys");
    if (raw && raw->is_array()) {
        slots = clean_slots(*raw);
    } else {
        slots = {single};
    }
    Json arr = slots_json(slots);
    if (single.empty()) {
        single = first_non_empty(arr);
    } else if (all_empty(arr)) {
        arr[0] = single;
    }
    entry["api_key"] = single;
    entry["api_keys"] = arr;
}

void register_entry_keys(const Json& entry) {
    register_provider_key(json_str(entry, "api_key"));
    if (const Json* slots = json_get(entry, "api_keys"); slots && slots->is_array())
        for (const auto& s : *slots)
            register_provider_key(clean_key(s));
}

// A missing file yields "". The whole file is read in binary, made valid UTF-8 and then cleaned
// like any stored key.
std::string read_legacy_groq_key() {
    std::ifstream in(legacy_groq_key_path(), std::ios::binary);
    if (!in) return "";
    std::stringstream ss;
    ss << in.rdbuf();
    return clean_key(Json(sanitize_utf8(ss.str())));
}

void apply_entry_fields(Json& entry, const Json& given, const std::string& provider) {
    // The alternate field names apikey and keys are accepted. A null key field leaves the existing
    // key untouched.
    const Json* key_field = json_get(given, "api_key");
    if (!key_field) key_field = json_get(given, "apikey");
    if (key_field && !key_field->is_null()) entry["api_key"] = clean_key(*key_field);
    const Json* slots_field = json_get(given, "api_keys");
    if (!slots_field) slots_field = json_get(given, "keys");
    std::string single = json_str(entry, "api_key");
    // Without a given slot array, the entry's slots are rebuilt from the single key alone,
    // replacing whatever slots it had.
    Json slots =
        slots_field && slots_field->is_array() ? slots_json(clean_slots(*slots_field)) : slots_json({single});
    if (!single.empty() && all_empty(slots)) {
        slots[0] = single;
    } else if (!all_empty(slots) && single.empty()) {
        entry["api_key"] = first_non_empty(slots);
    }
    entry["api_keys"] = slots;
    // These fields are overwritten only by non-blank values after trimming.
    for (const char* field : {"model", "company", "base_url"}) {
        std::string v = trimmed_str(given, field);
        if (!v.empty()) entry[field] = v;
    }
    entry["model_candidates"] = strings_json(resolve_provider_model_candidates(provider, given));
}

// Handles three shapes: a non-object or empty object is replaced by defaults and reported through
// created; a document without providers is the single-provider format; anything else is merged
// over the defaults entry by entry.
Json normalize_file(const Json& read, bool& created) {
    created = !read.is_object() || read.empty();
    Json result = default_file();
    if (created) {
        // A fresh file still takes the rebuilt candidate lists (local models that are up join them).
        for (auto& [name, entry] : result["providers"].items())
            entry["model_candidates"] = strings_json(resolve_provider_model_candidates(name, entry));
        return result;
    }
    Json& providers = result["providers"];
    if (!read.contains("providers")) {
        // The single-provider format of older versions.
        std::string written = trimmed_str(read, "company");
        if (written.empty()) written = trimmed_str(read, "provider");
        if (written.empty()) written = "groq";
        std::string provider = normalize_provider_name(written);
        if (!providers.contains(provider)) providers[provider] = unknown_entry(provider, written);
        Json& entry = providers[provider];
        // api_key wins over apikey whenever it is present, even if null, which then cleans to "".
        std::string key =
            clean_key(read.contains("api_key") ? read["api_key"] : read.value("apikey", Json("")));
        entry["api_key"] = key;
        entry["api_keys"] = slots_json({key});
        std::string model = trimmed_str(read, "model");
        if (!model.empty()) entry["model"] = model;
        std::string base = trimmed_str(read, "base_url");
        if (!base.empty()) entry["base_url"] = base;
        Json given = Json::object();
        if (read.contains("model_candidates"))
            given["model_candidates"] = read["model_candidates"];
        else if (read.contains("models"))
            given["models"] = read["models"];
        if (!model.empty()) given["model"] = model;
        entry["model_candidates"] = strings_json(resolve_provider_model_candidates(provider, given));
        // In the single-provider format, the only provider given also becomes the active one.
        result["active_provider"] = provider;
        return result;
    }

    result["routing"] = normalize_routing(read.value("routing", Json::object()));
    std::string active = normalize_provider_name(json_str(read, "active_provider"));
    if (!active.empty()) result["active_provider"] = active;

    Json given_providers = Json::object();
    const Json& raw_providers = read["providers"];
    // In array form, items are named by provider or, failing that, company. Unnamed items are
    // skipped, and a later item with the same name replaces the earlier one.
    if (raw_providers.is_array()) {
        for (const auto& item : raw_providers) {
            if (!item.is_object()) continue;
            std::string name = trimmed_str(item, "provider");
            if (name.empty()) name = trimmed_str(item, "company");
            if (name.empty()) continue;
            given_providers[name] = item;
        }
    } else if (raw_providers.is_object()) {
        given_providers = raw_providers;
    }
    for (const auto& [written, given] : given_providers.items()) {
        std::string provider = normalize_provider_name(written);
        if (provider.empty()) continue;
        // A written name unknown to the table still gets an entry. A non-object value creates that
        // entry but fills nothing in it.
        if (!providers.contains(provider)) providers[provider] = unknown_entry(provider, trim(written));
        if (given.is_object()) apply_entry_fields(providers[provider], given, provider);
    }
    // Every provider, table defaults included, has its keys settled and its candidates recomputed,
    // so the result is the same whichever shape was read.
    for (auto& [name, entry] : providers.items()) {
        settle_keys(entry);
        entry["model_candidates"] = strings_json(resolve_provider_model_candidates(name, entry));
    }
    // If the stored active name has no entry, the first provider in the object's iteration order
    // takes its place.
    if (!providers.contains(json_str(result, "active_provider")))
        result["active_provider"] = providers.empty() ? std::string("groq") : providers.begin().key();
    return result;
}

void fill_legacy_groq_key(Json& file) {
    Json& providers = file["providers"];
    if (!providers.contains("groq")) return;
    Json& groq = providers["groq"];
    // Only a groq entry with no key at all is filled. A configured key is never overwritten by the
    // legacy file.
    if (!json_str(groq, "api_key").empty() || !all_empty(groq.value("api_keys", Json::array()))) return;
    std::string legacy = read_legacy_groq_key();
    if (legacy.empty()) return;
    groq["api_key"] = legacy;
    Json slots = slots_json(clean_slots(groq.value("api_keys", Json::array())));
    slots[0] = legacy;
    groq["api_keys"] = slots;
}

void refresh_active(const Json& file) {
    // The runtime follows choose_active_provider, which can differ from the stored active_provider
    // field. The model is blank if that provider has no entry.
    std::string provider = choose_active_provider(file);
    std::string model;
    if (const Json* entry = json_get(file["providers"], provider)) model = json_str(*entry, "model");
    std::lock_guard lock(active_runtime().mu);
    active_runtime().provider = provider;
    active_runtime().model = model;
}

void append_unique(std::vector<std::string>& out, const std::string& raw) {
    std::string name = trim(raw);
    if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) return;
    out.push_back(name);
}

// Each comma or line break ends a piece. Blank pieces are kept here and dropped later by
// append_unique, so "a, b\n" gives "a", " b" and "", which end up as just "a" and "b".
std::vector<std::string> split_models(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == ',' || c == '\n' || c == '\r') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.push_back(cur);
    return out;
}

} // namespace

std::filesystem::path apikey_file_path() {
    return base_file("apikey.json");
}
std::filesystem::path legacy_groq_key_path() {
    return base_file("GroqAPIkey.txt");
}

Json default_routing() {
    return Json{{"mix_chat_providers", true},        {"selection_mode", "priority"},
                {"prefer_local_models", false},      {"global_token_cap", 0},
                {"role_token_caps", Json::object()}, {"provider_attempt_limit", 6},
                {"per_provider_model_limit", 3},     {"per_provider_key_limit", 3},
                {"allow_cooldown_override", false}};
}

Json normalize_routing(const Json& raw) {
    const Json r = raw.is_object() ? raw : Json::object();
    Json out = default_routing();
    out["mix_chat_providers"] = read_bool(json_get(r, "mix_chat_providers"), true);
    std::string mode = to_lower(trim(json_str(r, "selection_mode", "priority")));
    // Only random and balanced_random survive as given. Ordered, a missing mode and any unknown
    // mode all become priority.
    if (mode == "ordered" || (mode != "random" && mode != "balanced_random")) mode = "priority";
    out["selection_mode"] = mode;
    out["prefer_local_models"] = read_bool(json_get(r, "prefer_local_models"), false);
    out["global_token_cap"] = std::max(0LL, read_int(json_get(r, "global_token_cap")).value_or(0));
    Json caps = Json::object();
    if (const Json* given = json_get(r, "role_token_caps"); given && given->is_object()) {
        for (const auto& [role, value] : given->items()) {
            // Role names are lower-cased and trimmed. Two roles that become the same name keep the
            // value visited last.
            std::string name = to_lower(trim(role));
            if (name.empty()) continue;
            caps[name] = std::max(0LL, read_int(&value).value_or(0));
        }
    }
    out["role_token_caps"] = caps;
    long long attempts = read_int(json_get(r, "provider_attempt_limit")).value_or(0);
    // Zero or an unreadable value means 6. Anything else is clamped, so -3 becomes 1 and 100
    // becomes 24.
    out["provider_attempt_limit"] = attempts == 0 ? 6 : clamp_ll(attempts, 1, 24);
    for (const char* key : {"per_provider_model_limit", "per_provider_key_limit"}) {
        auto v = read_int(json_get(r, key));
        // Unreadable means 3, but an explicit 0 is clamped to 1, and 20 becomes 8.
        out[key] = v ? clamp_ll(*v, 1, 8) : 3;
    }
    out["allow_cooldown_override"] = read_bool(json_get(r, "allow_cooldown_override"), false);
    return out;
}

namespace {
// The last file content that was already in normal form, by the JSON store's parsed document of it (the
// same document while the file is unchanged). The status route and every chat read the file, so an
// unchanged, normal file skips normalisation (and the lock, since nothing is written).
std::mutex g_normal_memo_mu;
// The memo is compared by pointer identity, not content. A hit means the store handed back the
// very document last known to be normal.
std::shared_ptr<const Json> g_normal_memo;
} // namespace

Json ensure_apikey_file(bool probe_local) {
    mark_secret_file();
    const auto path = apikey_file_path();
    std::optional<LocalProbesWithheld> withheld;
    // With probing off, detection on this thread answers only from the cache for the rest of this
    // call.
    if (!probe_local) withheld.emplace();
    // Probing (when the cache is stale) happens before the file's lock, so no writer waits on the network;
    // only a local active provider needs it here (a command-line run with a cloud provider probes nothing).
    if (probe_local) {
        const SharedLoadResult seen = load_json_shared(path);
        if (is_local_provider(normalize_provider_name(json_str(*seen.value, "active_provider"))))
            detect_local_chat_providers(false);
        // The fast path is skipped while the legacy key file exists, because fill_legacy_groq_key
        // could still change the result.
        if (!fs::exists(base_file("GroqAPIkey.txt"))) {
            // Read again: probing may take a while, and the file may change meanwhile.
            const SharedLoadResult read = load_json_shared(path);
            std::lock_guard memo_lock(g_normal_memo_mu);
            if (g_normal_memo && g_normal_memo == read.value) {
                refresh_active(*read.value);
                return *read.value;
            }
        }
    }
    FileLock lock(path);
    const SharedLoadResult read = load_json_shared(path);
    bool created = false;
    Json result = normalize_file(*read.value, created);
    fill_legacy_groq_key(result);
    for (const auto& [name, entry] : result["providers"].items())
        register_entry_keys(entry);
    // Normal means normalisation changed nothing in the stored document.
    const bool normal = result == *read.value;
    // A new file is always saved. An existing file that needs changes is saved only on probing
    // calls; otherwise the caller just gets the normalised copy.
    if (created || (probe_local && !normal)) save_provider_file(result);
    refresh_active(result);
    if (!probe_local) return result;
    {
        std::lock_guard memo_lock(g_normal_memo_mu);
        // The document the file holds now: the one read when it was normal, else the one just saved.
        if (normal && !created) {
            g_normal_memo = read.value;
        } else {
            std::shared_ptr<const Json> saved = load_json_shared(path).value;
            g_normal_memo = *saved == result ? std::move(saved) : nullptr;
        }
    }
    return result;
}

Json get_ai_routing_config(const Json* file) {
    // A given file has only its routing normalised. Without a file, the loaded and normalised file
    // supplies the routing.
    if (file) return normalize_routing(file->value("routing", Json::object()));
    Json loaded = ensure_apikey_file();
    return normalize_routing(loaded["routing"]);
}

// Order of choice: the stored name if it has an entry and can chat; then groq if it has an entry;
// then the first chat-capable entry in iteration order; then groq even without an entry.
std::string choose_active_provider(const Json& file) {
    const Json* providers = json_get(file, "providers");
    auto has = [&](const std::string& p) {
        return providers && providers->is_object() && providers->contains(p);
    };
    std::string wanted = normalize_provider_name(json_str(file, "active_provider"));
    if (has(wanted) && is_chat_capable(wanted)) return wanted;
    if (has("groq")) return "groq";
    if (providers && providers->is_object())
        for (const auto& [name, entry] : providers->items())
            if (is_chat_capable(name)) return name;
    return "groq";
}

std::pair<std::string, Json> get_active_provider_entry(const Json* file) {
    Json loaded;
    if (!file) {
        loaded = ensure_apikey_file();
        file = &loaded;
    }
    std::string provider = choose_active_provider(*file);
    return materialize_provider_entry(provider, file->value("providers", Json::object()));
}

std::pair<std::string, std::string> get_active_ai_runtime() {
    std::lock_guard lock(active_runtime().mu);
    return {active_runtime().provider, active_runtime().model};
}

// Builds a trimmed, deduplicated list in this order: the live detected model for local providers,
// the entry's model, the given candidates, the table fallbacks, the table default model, and
// finally every detected model. The list is then cut to 14. An example: model "m" with candidates
// "a,m" gives m, a, then the fallbacks.
std::vector<std::string> resolve_provider_model_candidates(const std::string& provider_in,
                                                           const Json& entry) {
    const std::string provider = normalize_provider_name(provider_in);
    std::vector<std::string> raw;
    const Json* given = json_get(entry, "model_candidates");
    // Only a missing or null model_candidates falls through to models. A value of any other
    // non-array, non-text type yields no given candidates.
    if (!given || given->is_null()) given = json_get(entry, "models");
    if (given && given->is_array()) {
        for (const auto& item : *given)
            if (item.is_string()) raw.push_back(item.get<std::string>());
    } else if (given && given->is_string()) {
        raw = split_models(given->get<std::string>());
    }
    std::vector<std::string> ordered;
    if (is_local_provider(provider)) {
        Json detected = local_detection_result(provider);
        if (detected.is_object()) append_unique(ordered, json_str(detected, "model"));
    }
    append_unique(ordered, json_str(entry, "model"));
    for (const auto& m : raw)
        append_unique(ordered, m);
    for (const auto& m : provider_model_fallbacks(provider))
        append_unique(ordered, m);
    if (const auto* d = find_provider_defaults(provider)) append_unique(ordered, d->model);
    if (is_local_provider(provider)) {
        Json detected = local_detection_result(provider);
        if (const Json* models = json_get(detected, "models"); models && models->is_array())
            for (const auto& m : *models)
                if (m.is_string()) append_unique(ordered, m.get<std::string>());
    }
    if (ordered.size() > kMaxModelCandidates) ordered.resize(kMaxModelCandidates);
    return ordered;
}

std::pair<std::string, Json> materialize_provider_entry(const std::string& provider_in,
                                                        const Json& providers) {
    const std::string provider = normalize_provider_name(provider_in);
    const Json* found = json_get(providers, provider);
    const Json raw = found && found->is_object() ? *found : Json::object();
    const ProviderDefaults* defaults = find_provider_defaults(provider);
    Json detected = is_local_provider(provider) ? local_detection_result(provider) : Json();

    std::string key = clean_key(raw.contains("api_key") ? raw["api_key"] : raw.value("apikey", Json("")));
    std::vector<std::string> slots = clean_slots(raw.value("api_keys", Json::array()));
    std::vector<std::string> filled;
    for (const auto& s : slots)
        if (!s.empty()) filled.push_back(s);
    // A random non-empty slot wins over api_key. Environment keys are consulted only when neither
    // gives a key and the environment switch is on.
    if (!filled.empty()) key = filled[random_index(filled.size())];
    if (key.empty() && env_provider_keys_allowed()) {
        auto env = env_provider_keys(provider);
        if (!env.empty()) key = env.front();
    }

    std::string model = trimmed_str(raw, "model");
    // Model precedence: the configured value, then the table default, then the detected model.
    if (model.empty() && defaults) model = defaults->model;
    if (model.empty() && detected.is_object()) model = json_str(detected, "model");
    Json with_model = raw;
    with_model["model"] = model;
    std::string base = trimmed_str(raw, "base_url");
    if (base.empty() && defaults) base = defaults->base_url;
    // When the local server answered, its detected base URL replaces any configured or default
    // URL.
    if (detected.is_object() && json_bool(detected, "available")) base = json_str(detected, "base_url", base);
    std::string company = trimmed_str(raw, "company");
    if (company.empty() && defaults) company = defaults->company;
    if (company.empty()) company = provider;

    // The api_keys list here holds the cleaned stored slots without padding. api_key is the single
    // key chosen above.
    Json entry{{"company", company},
               {"api_key", key},
               {"api_keys", strings_json(slots)},
               {"model", model},
               {"model_candidates", strings_json(resolve_provider_model_candidates(provider, with_model))},
               {"base_url", base}};
    return {provider, entry};
}

OpMessage set_active_ai_provider(const std::string& name) {
    const std::string provider = normalize_provider_name(name);
    FileLock lock(apikey_file_path());
    Json file = ensure_apikey_file();
    // Error messages quote the name as typed, not its normalised form.
    if (!file["providers"].contains(provider)) return {false, "provider not found: " + name};
    if (!is_chat_capable(provider)) return {false, "provider is not chat-capable: " + name};
    file["active_provider"] = provider;
    save_provider_file(file);
    refresh_active(file);
    return {true, "AI_PROVIDER = " + provider};
}

OpMessage set_active_ai_model(const std::string& model_in) {
    FileLock lock(apikey_file_path());
    Json file = ensure_apikey_file();
    // The model goes to the entry named by the stored active_provider field, not to the provider
    // that choose_active_provider would pick.
    std::string provider = normalize_provider_name(json_str(file, "active_provider"));
    if (provider.empty()) provider = "groq";
    if (!file["providers"].contains(provider)) return {false, "active provider not found: " + provider};
    const std::string model = trim(model_in);
    if (model.empty()) return {false, "model cannot be empty"};
    Json& entry = file["providers"][provider];
    entry["model"] = model;
    entry["model_candidates"] = strings_json(resolve_provider_model_candidates(provider, entry));
    save_provider_file(file);
    refresh_active(file);
    return {true, fmt::format("AI_MODEL({}) = {}", provider, model)};
}

OpMessage set_provider_api_key(const ProviderKeyUpdate& update) {
    const std::string provider = normalize_provider_name(update.provider);
    if (provider.empty()) return {false, "provider cannot be empty"};
    FileLock lock(apikey_file_path());
    Json file = ensure_apikey_file();
    Json& providers = file["providers"];
    if (!providers.contains(provider)) {
        const ProviderDefaults* d = find_provider_defaults(provider);
        providers[provider] = d ? default_entry(*d) : unknown_entry(provider, provider);
    }
    Json& entry = providers[provider];
    std::vector<std::string> slots;
    // The update replaces all existing slots. An array maps element by element, with non-text
    // elements converted through text_form. A null key clears every key. For example, ["a", 5]
    // becomes "a", the text of 5, and one empty padding slot.
    if (update.key.is_array()) {
        for (const auto& k : update.key)
            slots.push_back(clean_key(k.is_string() ? k : Json(text_form(k))));
    } else if (update.key.is_string()) {
        slots.push_back(clean_key(update.key));
    } else if (!update.key.is_null()) {
        slots.push_back(clean_key(Json(text_form(update.key))));
    }
    Json arr = slots_json(slots);
    entry["api_keys"] = arr;
    entry["api_key"] = first_non_empty(arr);
    register_entry_keys(entry);
    // A model given as blank is stored blank. Only an absent optional leaves the current model
    // unchanged.
    if (update.model) entry["model"] = trim(*update.model);
    if (update.model_candidates) {
        Json given = Json{{"model", entry["model"]}, {"model_candidates", *update.model_candidates}};
        entry["model_candidates"] = strings_json(resolve_provider_model_candidates(provider, given));
    } else {
        entry["model_candidates"] = strings_json(resolve_provider_model_candidates(provider, entry));
    }
    if (update.base_url) entry["base_url"] = trim(*update.base_url);
    // make_active is honoured only for chat-capable providers, and the runtime is refreshed only
    // in that case.
    bool activated = update.make_active && is_chat_capable(provider);
    if (activated) file["active_provider"] = provider;
    bool has_key = !all_empty(arr);
    save_provider_file(file);
    if (activated) refresh_active(file);
    std::string message = provider + " configured" + (has_key ? " with API key" : " without API key");
    if (activated) message += "; now set as active provider";
    return {true, message};
}

Json set_ai_routing_config(const Json& routing) {
    FileLock lock(apikey_file_path());
    Json file = ensure_apikey_file();
    file["routing"] = normalize_routing(routing);
    save_provider_file(file);
    // The caller gets the routing in its normalised form, which can differ from what was passed
    // in.
    return file["routing"];
}

} // namespace dz::providers
