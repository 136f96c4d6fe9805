// The handler table, the frame's gates, the speak sink and the other hooks the capabilities install.
#include "actions/registry.hpp"
#include "actions/speak_sink.hpp"

#include "actions/builtin_handlers.hpp"
#include "actions/dispatcher.hpp"
#include "core/text.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace dz::actions {

namespace {

// All process-wide hook state sits behind one shared_mutex. Getters and callers take a shared
// lock, setters a unique lock.
struct Hooks {
    std::shared_mutex mu;
    std::map<std::string, Registration, std::less<>> handlers;
    std::function<void(const std::string&)> speak_sink;
    Gate permission_gate;
    Gate repeat_guard_gate;
    std::function<std::string(const Json&)> device_name_resolver;
    DesktopExecutor desktop_executor;
};

// Built-ins get only the raw handler and an empty glue, and they overwrite any entry already in
// the table under the same type.
void install_builtins(std::map<std::string, Registration, std::less<>>& table) {
    for (const auto& [type, raw] : builtin_raw_handlers())
        table[type] = Registration{type, nullptr, raw, {}};
}

// Built on first call and never freed, so calls made late in shutdown still find it. C++ runs the
// static initializer once even when first calls race, so the built-ins are installed exactly once.
Hooks& hooks() {
    static Hooks* h = [] {
        auto* created = new Hooks;
        install_builtins(created->handlers);
        return created;
    }();
    return *h;
}

// Types without built-in glue get the other TypeGlue defaults. For type "file" the context prefix
// is "file executed(web): " and the event type is "file_exec".
TypeGlue default_glue(const std::string& type) {
    if (auto g = builtin_type_glue(type)) return *g;
    TypeGlue g;
    g.context_prefix = type + " executed(web): ";
    g.context_event_type = type + "_exec";
    return g;
}

} // namespace

// The type is canonicalized, so registrations and lookups written differently meet in one entry. A
// later registration replaces an earlier one, built-ins included. The glue is computed before the
// lock is taken.
void register_action_handler(const std::string& type, Handler handler, std::optional<TypeGlue> glue) {
    std::string t = canonical_action_type(type);
    TypeGlue g = glue ? *glue : default_glue(t);
    auto& h = hooks();
    std::unique_lock lock(h.mu);
    h.handlers[t] = Registration{t, std::move(handler), nullptr, std::move(g)};
}

// Raw handlers always get the default glue for their canonical type.
void register_raw_action_handler(const std::string& type, RawHandler handler) {
    std::string t = canonical_action_type(type);
    auto& h = hooks();
    std::unique_lock lock(h.mu);
    h.handlers[t] = Registration{t, nullptr, std::move(handler), default_glue(t)};
}

// Returns a copy, so the caller may use it after the lock is released, even if the entry is
// unregistered meanwhile.
std::optional<Registration> find_action_handler(std::string_view type) {
    std::string t = canonical_action_type(type);
    auto& h = hooks();
    std::shared_lock lock(h.mu);
    auto it = h.handlers.find(t);
    if (it == h.handlers.end()) return std::nullopt;
    return it->second;
}

// Removing a built-in lasts until clear_action_handlers reinstalls it.
void unregister_action_handler(std::string_view type) {
    std::string t = canonical_action_type(type);
    auto& h = hooks();
    std::unique_lock lock(h.mu);
    h.handlers.erase(t);
}

// Reinstalling right after clearing means the built-ins are present again once the lock is
// released.
void clear_action_handlers() {
    auto& h = hooks();
    std::unique_lock lock(h.mu);
    h.handlers.clear();
    install_builtins(h.handlers);
}

void set_speak_sink(std::function<void(const std::string&)> sink) {
    auto& h = hooks();
    std::unique_lock lock(h.mu);
    h.speak_sink = std::move(sink);
}

// The sink is copied under the shared lock and called outside it, so a sink may itself call the
// setters without deadlocking. With no sink, the text is dropped.
void speak(const std::string& text) {
    std::function<void(const std::string&)> sink;
    {
        auto& h = hooks();
        std::shared_lock lock(h.mu);
        sink = h.speak_sink;
    }
    if (sink) sink(text);
}

bool has_speak_sink() {
    auto& h = hooks();
    std::shared_lock lock(h.mu);
    return static_cast<bool>(h.speak_sink);
}

void set_permission_gate(Gate gate) {
    auto& h = hooks();
    std::unique_lock lock(h.mu);
    h.permission_gate = std::move(gate);
}

void set_repeat_guard_gate(Gate gate) {
    auto& h = hooks();
    std::unique_lock lock(h.mu);
    h.repeat_guard_gate = std::move(gate);
}

// A frame whose check was never installed refuses: an unwired safety check must not read as "allowed".
static GateDecision run_gate(Gate Hooks::*which, const Json& action, const std::string& type,
                             const char* missing) {
    // The member pointer picks which gate to copy. It is called outside the lock for the same
    // reason as speak.
    Gate gate;
    {
        auto& h = hooks();
        std::shared_lock lock(h.mu);
        gate = h.*which;
    }
    // The refusal carries the given message, with null guard info and an empty signature.
    if (!gate) return GateDecision{false, missing, Json(), ""};
    return gate(action, type);
}

GateDecision check_permission(const Json& action, const std::string& type) {
    return run_gate(&Hooks::permission_gate, action, type,
                    "action refused: no permission check is installed in this executor");
}

GateDecision check_repeat_guard(const Json& action, const std::string& type) {
    return run_gate(&Hooks::repeat_guard_gate, action, type,
                    "action refused: no repeat guard is installed in this executor");
}

void set_device_name_resolver(std::function<std::string(const Json& payload)> resolver) {
    auto& h = hooks();
    std::unique_lock lock(h.mu);
    h.device_name_resolver = std::move(resolver);
}

// Only exceptions derived from std::exception fall back; others propagate. The fallback takes the
// first non-empty trimmed value of "device", "name", "device_id". For example, {"device":"
// ","name":"kitchen"} gives "kitchen", and with none of them the result is empty.
std::string resolve_device_name(const Json& payload) {
    std::function<std::string(const Json&)> resolver;
    {
        auto& h = hooks();
        std::shared_lock lock(h.mu);
        resolver = h.device_name_resolver;
    }
    if (resolver) {
        try {
            return resolver(payload);
        } catch (const std::exception&) {
            // fall back to the names the payload carries
        }
    }
    for (const char* key : {"device", "name", "device_id"}) {
        std::string v = trim(json_str(payload, key));
        if (!v.empty()) return v;
    }
    return "";
}

void set_desktop_executor(DesktopExecutor executor) {
    auto& h = hooks();
    std::unique_lock lock(h.mu);
    h.desktop_executor = std::move(executor);
}

bool has_desktop_executor() {
    auto& h = hooks();
    std::shared_lock lock(h.mu);
    return static_cast<bool>(h.desktop_executor);
}

// Returns a copy, usable without holding the lock.
DesktopExecutor desktop_executor() {
    auto& h = hooks();
    std::shared_lock lock(h.mu);
    return h.desktop_executor;
}

} // namespace dz::actions
