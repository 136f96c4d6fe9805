// The policy record, its normalisation and the file that holds it.
#include "core/json_store.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "security/policy.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>

namespace dz::security {

namespace {

// Names are listed in file order. `is_known_tool` searches this list, `default_security_policy`
// switches each one on, and `normalize_security_policy` reads only these names, so any other key
// under tool_permissions in the file is dropped on normalisation.
const std::vector<std::string> kToolNames = {"message",
                                             "memory",
                                             "workspace_memory",
                                             "context_memory",
                                             "long_memory",
                                             "workflow",
                                             "batch",
                                             "agent_decision",
                                             "run",
                                             "command",
                                             "python",
                                             "file",
                                             "computer",
                                             "gui_agent",
                                             "download",
                                             "image_search",
                                             "image_generate",
                                             "table",
                                             "office",
                                             "notify",
                                             "mcp",
                                             "alarm",
                                             "browser_task",
                                             "browser",
                                             "interpreter",
                                             "environment",
                                             "skill",
                                             "lib_call",
                                             "schedule",
                                             "calendar",
                                             "esp"};

// Each entry pairs a top-level permission key with the value `default_security_policy` gives it.
// `closed_security_policy` sets every one of them to false, whatever its fallback.
struct PermissionKey {
    const char* key;
    bool fallback;
};
// Global permissions in file order; allow_system_command_override is not part of the summary.
constexpr std::array<PermissionKey, 5> kPermissionKeys = {{{"allow_file_delete", false},
                                                           {"allow_browser_interactive", true},
                                                           {"allow_environment_install", true},
                                                           {"allow_system_command_override", false},
                                                           {"allow_openclaw_skill_import", true}}};

// Used when the file has no quarantine_dir, or when the value is null or blank after trimming.
constexpr std::string_view kDefaultQuarantine = "quarantine";

// Only one damaged-file message per distinct problem reaches the log; checks run for every action.
std::mutex g_damage_log_mu;
// The reason last written to the log. `note_repaired` clears it, so the same damage coming back
// after a good read or save is logged again.
std::string g_last_damage_logged;

// Compares and updates under the mutex so that concurrent checks cannot both log. For example, two
// checks that fail with the same parse error produce one log line, and a later different error
// produces a second.
void note_damage(const std::string& reason) {
    std::lock_guard lock(g_damage_log_mu);
    if (reason == g_last_damage_logged) return;
    g_last_damage_logged = reason;
    log_error("[SECURITY_POLICY][damaged] " + reason +
                  " (every tool except message is refused until the file "
                  "is fixed)",
              "security");
}

// Called after every good `ensure_security_policy_file` and every successful save.
void note_repaired() {
    std::lock_guard lock(g_damage_log_mu);
    g_last_damage_logged.clear();
}

// A file that exists but holds nothing but blanks (or a byte-order mark) was cut short by a writer that
// did not replace it atomically; it is as damaged as a file that does not parse.
bool is_blank_existing_file(const fs::path& path) {
    std::error_code ec;
    // Anything that is not a regular file, or cannot be opened, is not treated as blank here. It
    // goes on to `load_json_checked`, which decides its status.
    if (!fs::is_regular_file(path, ec)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
    return trim(bytes).empty();
}

// An empty error reads as "unreadable". The policy is always the closed one, so a damaged file
// never widens what is allowed.
PolicyState damaged_state(std::string error) {
    PolicyState state;
    state.policy = closed_security_policy();
    state.damaged = true;
    state.reason = "security policy file is damaged: " + (error.empty() ? std::string("unreadable") : error);
    return state;
}

// The result of one read. `error` can be set even when `usable` is true, to note that a backup was
// used.
struct FileRead {
    bool usable = false; // `value` is what the file (or its restored backup) holds
    bool exists = false;
    bool rewrite = false; // the file must be written again even when `value` is normal
    Json value = Json::object();
    std::string error;
};

// Tries a blank file's ".bak" before the normal load. Every other file goes through
// `load_json_checked`, whose status decides whether the content is usable.
FileRead read_policy_file(const fs::path& path) {
    FileRead read;
    std::error_code ec;
    read.exists = fs::exists(path, ec);
    if (read.exists && is_blank_existing_file(path)) {
        // The store reads a blank file as empty; try its backup the way it would for a damaged one.
        fs::path bak = path;
        bak += ".bak";
        // If the backup is also missing, also blank, or fails to load, control falls through and
        // the file is reported as empty and unusable.
        if (fs::exists(bak, ec) && !is_blank_existing_file(bak)) {
            LoadResult from_bak = load_json_checked(bak);
            if (from_bak.status == LoadStatus::ok || from_bak.status == LoadStatus::restored) {
                log_warn("[SECURITY_POLICY][restore_backup] " + path.string() + " <- " + bak.string(),
                         "security");
                read.usable = true;
                // Set even when the backup already holds a normal policy, so that
                // `ensure_security_policy_file` writes it back over the blank file.
                read.rewrite = true;
                read.value = from_bak.value;
                read.error = "blank file restored from backup";
                return read;
            }
        }
        read.error = "file is empty";
        return read;
    }
    LoadResult loaded = load_json_checked(path);
    switch (loaded.status) {
    case LoadStatus::ok:
    case LoadStatus::restored:
    // A missing file counts as usable. `exists` is cleared so that `ensure_security_policy_file`
    // writes the normalised defaults to disk.
    case LoadStatus::missing:
        read.usable = true;
        read.value = std::move(loaded.value);
        if (loaded.status == LoadStatus::missing) read.exists = false;
        if (loaded.status == LoadStatus::restored) read.error = "restored from backup";
        break;
    // Only these statuses make the read unusable, and so lead to the closed policy.
    case LoadStatus::damaged:
    case LoadStatus::io_error:
        read.error = loaded.error.empty() ? std::string("file could not be parsed") : loaded.error;
        break;
    }
    return read;
}

} // namespace

const std::vector<std::string>& default_tool_names() {
    return kToolNames;
}

bool is_known_tool(std::string_view tool) {
    return std::find(kToolNames.begin(), kToolNames.end(), tool) != kToolNames.end();
}

// Worked cases: " Off " and "NO" are false after trim and lower-casing, "yes" and "2" are true,
// 0.0 is false, [] is false and [0] is true.
bool switch_value(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_null()) return false;
    if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
    if (value.is_number_float()) return value.get<double>() != 0.0;
    if (value.is_string()) {
        std::string text = to_lower(trim(value.get<std::string>()));
        return !(text.empty() || text == "false" || text == "0" || text == "no" || text == "off");
    }
    if (value.is_array() || value.is_object()) return !value.empty();
    return false; // binary and discarded values carry no switch meaning
}

// Every tool on, each permission at its fallback, quarantine folder "quarantine".
// `normalize_security_policy` starts from this record and overlays the values it finds.
Json default_security_policy() {
    Json policy = Json::object();
    Json tools = Json::object();
    for (const auto& name : kToolNames)
        tools[name] = true;
    policy["tool_permissions"] = std::move(tools);
    for (const auto& key : kPermissionKeys)
        policy[key.key] = key.fallback;
    policy["quarantine_dir"] = std::string(kDefaultQuarantine);
    return policy;
}

// Starts from the defaults so that the record keeps the same keys and quarantine folder; only the
// switches are changed.
Json closed_security_policy() {
    Json policy = default_security_policy();
    for (auto& [name, on] : policy["tool_permissions"].items())
        on = (name == "message");
    for (const auto& key : kPermissionKeys)
        policy[key.key] = false;
    return policy;
}

// Worked case: {"tool_permissions":{"python":"off","foo":true},"allow_file_delete":1} gives python
// false, drops foo, sets allow_file_delete true and keeps the defaults for the rest. Input that is
// not an object yields the defaults.
Json normalize_security_policy(const Json& raw) {
    Json policy = default_security_policy();
    if (!raw.is_object()) return policy;
    if (const Json* tools = json_get(raw, "tool_permissions"); tools && tools->is_object()) {
        for (const auto& name : kToolNames) {
            auto it = tools->find(name);
            if (it != tools->end()) policy["tool_permissions"][name] = switch_value(*it);
        }
    }
    for (const auto& key : kPermissionKeys) {
        auto it = raw.find(key.key);
        if (it != raw.end()) policy[key.key] = switch_value(*it);
    }
    if (auto it = raw.find("quarantine_dir"); it != raw.end() && !it->is_null()) {
        // A quarantine_dir that is not a string is taken in its `text_form`. The result is
        // trimmed, and a blank one leaves the default in place.
        std::string dir = trim(it->is_string() ? it->get<std::string>() : text_form(*it));
        if (!dir.empty()) policy["quarantine_dir"] = dir;
    }
    return policy;
}

fs::path security_policy_file() {
    return data_file(SECURITY_POLICY_FILE_NAME);
}

// The first read takes no lock. The lock is taken only when the file needs writing, so a check on
// an already normal file only reads.
PolicyState ensure_security_policy_file(const fs::path& path) {
    FileRead read = read_policy_file(path);
    if (!read.usable) {
        PolicyState state = damaged_state(read.error);
        note_damage(state.reason);
        return state;
    }
    Json policy = normalize_security_policy(read.value);
    // A write is needed when the file was missing, was restored from a blank file's backup, or
    // differs from its normalised form (unknown keys, non-boolean switches, absent keys).
    if (!read.exists || read.rewrite || read.value != policy) {
        // Rewrite under the file's lock, reading again so that a save that landed in between wins.
        FileLock lock(path);
        // Without this second read under the lock, a save made by another writer since the first
        // read would be overwritten with the older content.
        FileRead again = read_policy_file(path);
        if (!again.usable) {
            PolicyState state = damaged_state(again.error);
            note_damage(state.reason);
            return state;
        }
        policy = normalize_security_policy(again.value);
        // The result of `save_json` is not checked here. The normalised policy is answered as not
        // damaged either way.
        if (!again.exists || again.rewrite || again.value != policy) save_json(path, policy);
    }
    note_repaired();
    return PolicyState{std::move(policy), false, ""};
}

PolicyState load_policy_state() {
    return ensure_security_policy_file(security_policy_file());
}

// The payload is normalised before writing, so whatever is on disk always has the normal shape. A
// successful save also resets the damage log.
Json save_security_policy(const fs::path& path, const Json& payload, bool* saved) {
    Json policy = normalize_security_policy(payload);
    bool ok = false;
    {
        FileLock lock(path);
        ok = save_json(path, policy);
    }
    if (ok) note_repaired();
    if (saved) *saved = ok;
    return policy;
}

Json get_security_policy() {
    return load_policy_state().policy;
}
Json load_security_policy() {
    return get_security_policy();
}
Json save_security_policy(const Json& payload) {
    return save_security_policy(security_policy_file(), payload);
}

// On failure the normalised policy is still returned, with ok false and the failure message.
SetPolicyResult set_security_policy(const Json& payload) {
    bool saved = false;
    Json policy = save_security_policy(security_policy_file(), payload, &saved);
    if (!saved) return {false, "security policy could not be saved", policy};
    return {true, "security policy updated", policy};
}

// Normalises the input first, so any raw record can be summarised. For the closed policy this
// gives enabled_count 1 (["message"]) and disabled_count 30. allow_system_command_override is left
// out.
Json summarize_security_policy(const Json& raw) {
    Json policy = normalize_security_policy(raw);
    Json enabled = Json::array();
    Json disabled = Json::array();
    std::vector<std::string> on, off;
    // `get<bool>` cannot fail here because normalisation stores every tool switch as a boolean.
    for (const auto& [name, value] : policy["tool_permissions"].items())
        (value.get<bool>() ? on : off).push_back(name);
    // Both lists are sorted by name, so their order does not depend on the order in the file.
    std::sort(on.begin(), on.end());
    std::sort(off.begin(), off.end());
    for (auto& n : on)
        enabled.push_back(n);
    for (auto& n : off)
        disabled.push_back(n);
    Json summary = Json::object();
    summary["enabled_count"] = on.size();
    summary["disabled_count"] = off.size();
    summary["enabled_tools"] = std::move(enabled);
    summary["disabled_tools"] = std::move(disabled);
    summary["allow_file_delete"] = policy["allow_file_delete"];
    summary["allow_browser_interactive"] = policy["allow_browser_interactive"];
    summary["allow_environment_install"] = policy["allow_environment_install"];
    summary["allow_openclaw_skill_import"] = policy["allow_openclaw_skill_import"];
    summary["quarantine_dir"] = policy["quarantine_dir"];
    return summary;
}

} // namespace dz::security
