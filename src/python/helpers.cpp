/*
 * Keeps the process-wide table that maps each helper name offered to Python code to a pair helper
 * or a value helper plus an optional tool switch. Each function that reads or changes the table
 * first calls ensure_builtins, which puts the built-ins in once per process, and then takes g_mu.
 * call_helper copies the entry out under the lock, refuses it when its tool switch has no check or
 * reads as off, and then runs it. offered_helper_names merges the fixed advertised list, the
 * in-process extras and the other registered names, each once.
 */
#include "python/helpers.hpp"

#include <map>
#include <mutex>
#include <set>

namespace dz::python {

void register_builtin_helpers(); // builtin_helpers.cpp

namespace {

struct Entry {
    PairHelper pair;
    ValueHelper value;
    ToolSwitch tool;
};

std::mutex g_mu;
// A function-local static, so it exists before any registration made during another file's
// start-up; std::less<> lets find and count take a string_view without building a string.
std::map<std::string, Entry, std::less<>>& table() {
    static std::map<std::string, Entry, std::less<>> t;
    return t;
}

// register_builtin_helpers calls register_value_helper, which calls ensure_builtins again on the
// same thread inside call_once; this flag makes that nested call return instead of waiting on
// itself. Other threads wait in call_once until the built-ins are in.
thread_local bool t_registering_builtins = false;

// Built-ins go in first, so that a module registering the same name later replaces them.
void ensure_builtins() {
    if (t_registering_builtins) return;
    static std::once_flag once;
    std::call_once(once, [] {
        t_registering_builtins = true;
        register_builtin_helpers();
        t_registering_builtins = false;
    });
}

// Names of the in-process table that are not part of the advertised skill runtime API.
const std::vector<std::string> kInProcessExtras = {
    "append_task",     "get_context_snapshot", "esp_send",          "load_json",
    "save_json",       "create_lib_skill",     "inspect_lib_skill", "refresh_lib_skills",
    "list_lib_skills", "skill_runtime_info",   "list_skills",
};

} // namespace

// A keyword wins over position: with args ["a"] and kwargs {"path": "b"}, arg("path", 0) is "b";
// when neither is present, a shared static null is returned.
const Json& HelperCall::arg(std::string_view name, std::size_t position) const {
    static const Json null_value;
    if (kwargs.is_object()) {
        auto it = kwargs.find(std::string(name));
        if (it != kwargs.end()) return *it;
    }
    if (args.is_array() && position < args.size()) return args[position];
    return null_value;
}

void register_helper(const std::string& name, PairHelper fn, ToolSwitch tool) {
    ensure_builtins();
    std::lock_guard lk(g_mu);
    // Assignment replaces any entry of the same name whole, so a pair helper registered here drops
    // an earlier value helper.
    table()[name] = Entry{std::move(fn), nullptr, std::move(tool)};
}

void register_value_helper(const std::string& name, ValueHelper fn, ToolSwitch tool) {
    ensure_builtins();
    std::lock_guard lk(g_mu);
    table()[name] = Entry{nullptr, std::move(fn), std::move(tool)};
}

void unregister_helper(const std::string& name) {
    ensure_builtins();
    std::lock_guard lk(g_mu);
    table().erase(name);
}

bool has_helper(std::string_view name) {
    ensure_builtins();
    std::lock_guard lk(g_mu);
    return table().count(name) > 0;
}

std::vector<std::string> registered_helper_names() {
    ensure_builtins();
    std::lock_guard lk(g_mu);
    std::vector<std::string> names;
    for (const auto& [k, v] : table())
        names.push_back(k);
    return names;
}

const std::vector<std::string>& advertised_helper_names() {
    static const std::vector<std::string> names = {
        "read_text_file",
        "write_text_file",
        "load_json_file",
        "save_json_file",
        "run_action",
        "run_shell",
        "run_shell_session",
        "file_action",
        "computer_action",
        "browser_task_action",
        "download_action",
        "image_search_action",
        "image_generate_action",
        "table_action",
        "office_action",
        "workspace_memory_action",
        "notify_action",
        "mcp_action",
        "remember_long_term",
        "environment_action",
        "run_python_session",
        "lib_call",
        "create_skill",
        "inspect_skill",
        "skill_action",
        "inspect_openclaw_skill",
        "import_openclaw_skill_action",
        "refresh_skills",
        "list_skill_catalog",
        "restore_skill",
        "provider_health_snapshot",
        "enqueue_recovery_action",
        "recovery_queue_snapshot",
        "append_context_event",
    };
    return names;
}

std::vector<std::string> offered_helper_names() {
    std::vector<std::string> names = advertised_helper_names();
    std::set<std::string> seen(names.begin(), names.end());
    for (const auto& n : kInProcessExtras)
        if (seen.insert(n).second) names.push_back(n);
    for (const auto& n : registered_helper_names())
        if (seen.insert(n).second) names.push_back(n);
    return names;
}

HelperAnswer call_helper(std::string_view name, const HelperCall& call) {
    ensure_builtins();
    Entry entry;
    {
        std::lock_guard lk(g_mu);
        auto it = table().find(name);
        if (it == table().end())
            return {true, OpResult::failure("helper not available: " + std::string(name)), Json()};
        // Copied out so the helper runs without g_mu held, which lets it register or call other
        // helpers.
        entry = it->second;
    }
    if (!entry.tool.tool.empty()) {
        // Without its check the tool switch cannot be read: refuse rather than allow.
        if (!entry.tool.check)
            return {true, OpResult::failure("tool refused: no tool permission check is installed"), Json()};
        auto [allowed, reason] = entry.tool.check(entry.tool.tool);
        if (!allowed) return {true, OpResult::failure(reason), Json()};
    }
    if (entry.pair) return {true, entry.pair(call), Json()};
    return {false, OpResult{}, entry.value(call)};
}

} // namespace dz::python
