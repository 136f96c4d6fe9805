// The handler table, and the hooks through which the frame calls outside this module.
#include "actions/dispatch/registry.hpp"

#include "actions/dispatch/builtin_handlers.hpp"
#include "actions/dispatch/dispatcher.hpp"
#include "core/text.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace dz::actions {

namespace {

struct Hooks {
    std::shared_mutex mu;
    std::map<std::string, Registration, std::less<>> handlers;
    ExecutorHooks installed;
};

void install_builtins(std::map<std::string, Registration, std::less<>>& table) {
    for (const auto& [type, raw] : builtin_raw_handlers())
        table[type] = Registration{type, nullptr, raw, {}};
}

Hooks& hooks() {
    static Hooks* h = [] {
        auto* created = new Hooks;
        install_builtins(created->handlers);
        return created;
    }();
    return *h;
}

TypeGlue default_glue(const std::string& type) {
    if (auto g = builtin_type_glue(type)) return *g;
    TypeGlue g;
    g.context_prefix = type + " executed(web): ";
    g.context_event_type = type + "_exec";
    return g;
}

} // namespace

void register_action_handler(const std::string& type, Handler handler, std::optional<TypeGlue> glue) {
    std::string t = canonical_action_type(type);
    TypeGlue g = glue ? *glue : default_glue(t);
    auto& h = hooks();
    std::unique_lock lock(h.mu);
    h.handlers[t] = Registration{t, std::move(handler), nullptr, std::move(g)};
}

void register_raw_action_handler(const std::string& type, RawHandler handler) {
    std::string t = canonical_action_type(type);
    auto& h = hooks();
    std::unique_lock lock(h.mu);
    h.handlers[t] = Registration{t, nullptr, std::move(handler), default_glue(t)};
}

std::optional<Registration> find_action_handler(std::string_view type) {
    std::string t = canonical_action_type(type);
    auto& h = hooks();
    std::shared_lock lock(h.mu);
    auto it = h.handlers.find(t);
    if (it == h.handlers.end()) return std::nullopt;
    return it->second;
}

void unregister_action_handler(std::string_view type) {
    std::string t = canonical_action_type(type);
    auto& h = hooks();
    std::unique_lock lock(h.mu);
    h.handlers.erase(t);
}

void clear_action_handlers() {
    auto& h = hooks();
    std::unique_lock lock(h.mu);
    h.handlers.clear();
    install_builtins(h.handlers);
}

void install_executor_hooks(ExecutorHooks installed) {
    auto& h = hooks();
    std::unique_lock lock(h.mu);
    h.installed = std::move(installed);
}

ExecutorHooks executor_hooks() {
    auto& h = hooks();
    std::shared_lock lock(h.mu);
    return h.installed;
}

// A frame whose check was never installed refuses: an unwired safety check must not read as "allowed".
static GateDecision run_gate(Gate ExecutorHooks::*which, const Json& action, const std::string& type,
                             const char* missing) {
    Gate gate;
    {
        auto& h = hooks();
        std::shared_lock lock(h.mu);
        gate = h.installed.*which;
    }
    if (!gate) return GateDecision{false, missing, Json(), ""};
    return gate(action, type);
}

GateDecision check_permission(const Json& action, const std::string& type) {
    return run_gate(&ExecutorHooks::permission_gate, action, type,
                    "action refused: no permission check is installed in this executor");
}

GateDecision check_repeat_guard(const Json& action, const std::string& type) {
    return run_gate(&ExecutorHooks::repeat_guard_gate, action, type,
                    "action refused: no repeat guard is installed in this executor");
}

} // namespace dz::actions
