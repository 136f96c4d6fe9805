// The handler table: each type's handler and glue, with the built-in handlers always present.
#include "actions/dispatch/registry.hpp"

#include "actions/dispatch/builtin_handlers.hpp"
#include "actions/dispatch/dispatcher.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace dz::actions {

namespace {

// Registrations are keyed by canonical type. The shared mutex lets many lookups run together while
// a registration waits for exclusive access.
struct Table {
    std::shared_mutex mu;
    std::map<std::string, Registration, std::less<>> handlers;
};

// Built-ins are raw handlers with default-constructed glue, and they overwrite any entry of the
// same name.
void install_builtins(std::map<std::string, Registration, std::less<>>& table) {
    for (const auto& [type, raw] : builtin_raw_handlers())
        table[type] = Registration{type, nullptr, raw, {}};
}

// The table is built and its built-ins installed on first use, under the language's once-only
// static initialisation. It is allocated with new and never deleted, so it is never destroyed at
// exit.
Table& table() {
    static Table* h = [] {
        auto* created = new Table;
        install_builtins(created->handlers);
        return created;
    }();
    return *h;
}

// A type outside the table gets the prefix "<type> executed(web): " and the event "<type>_exec",
// with every other field at its TypeGlue default; "foo" gives "foo executed(web): " and
// "foo_exec".
TypeGlue default_glue(const std::string& type) {
    if (auto g = builtin_type_glue(type)) return *g;
    TypeGlue g;
    g.context_prefix = type + " executed(web): ";
    g.context_event_type = type + "_exec";
    return g;
}

} // namespace

// Aliases collapse to one canonical key, and a later registration for that key replaces the
// earlier one.
void register_action_handler(const std::string& type, Handler handler, std::optional<TypeGlue> glue) {
    std::string t = canonical_action_type(type);
    TypeGlue g = glue ? *glue : default_glue(t);
    auto& h = table();
    std::unique_lock lock(h.mu);
    h.handlers[t] = Registration{t, std::move(handler), nullptr, std::move(g)};
}

void register_raw_action_handler(const std::string& type, RawHandler handler) {
    std::string t = canonical_action_type(type);
    auto& h = table();
    std::unique_lock lock(h.mu);
    h.handlers[t] = Registration{t, nullptr, std::move(handler), default_glue(t)};
}

// Returns a copy, taken under the shared lock, so a caller can change its glue (run_glue does)
// without touching the table.
std::optional<Registration> find_action_handler(std::string_view type) {
    std::string t = canonical_action_type(type);
    auto& h = table();
    std::shared_lock lock(h.mu);
    auto it = h.handlers.find(t);
    if (it == h.handlers.end()) return std::nullopt;
    return it->second;
}

void unregister_action_handler(std::string_view type) {
    std::string t = canonical_action_type(type);
    auto& h = table();
    std::unique_lock lock(h.mu);
    h.handlers.erase(t);
}

// The built-ins are reinstalled, so "none", "message" and "batch" survive a clear.
void clear_action_handlers() {
    auto& h = table();
    std::unique_lock lock(h.mu);
    h.handlers.clear();
    install_builtins(h.handlers);
}

} // namespace dz::actions
