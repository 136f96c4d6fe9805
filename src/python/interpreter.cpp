#include "python/interpreter.hpp"

#include "platform/plugins.hpp"
#include "python/code_reader.hpp"
#include "python/interpreter_api.hpp"

#include <atomic>
#include <stdexcept>

// Defined when the interpreter's objects are linked in (test programs); the agent loads the plugin.
extern "C" const dz::python::InterpreterApi* dozude_python_interpreter_v1() __attribute__((weak));

namespace dz::python {

namespace {

struct Loaded {
    const InterpreterApi* api = nullptr;
    std::string error;
};

std::atomic<const InterpreterApi*> g_loaded_api{nullptr}; // set once the entry was found

const Loaded& loaded() {
    static const Loaded l = [] {
        Loaded out;
        if (dozude_python_interpreter_v1) {
            out.api = dozude_python_interpreter_v1();
            return out;
        }
        // Shared scope: extension modules of the system library (_ctypes, _decimal, ...) find the
        // interpreter's symbols in the process, not in their own dependencies.
        auto entry = reinterpret_cast<const InterpreterApi* (*)()>(
            platform::plugin_symbol(kInterpreterPlugin, kInterpreterEntry, &out.error, true));
        if (entry) out.api = entry();
        return out;
    }();
    g_loaded_api = l.api;
    return l;
}

std::string unavailable(const Loaded& l) {
    return "the Python interpreter is not available: " + l.error;
}

const InterpreterApi& api() {
    const Loaded& l = loaded();
    if (!l.api) throw std::runtime_error(unavailable(l));
    return *l.api;
}

} // namespace

const InterpreterApi* interpreter_api(std::string* error) {
    const Loaded& l = loaded();
    if (!l.api && error) *error = unavailable(l);
    return l.api;
}

RunOutcome run_code(std::string_view code) {
    const Loaded& l = loaded();
    if (!l.api) {
        RunOutcome out;
        out.error = unavailable(l);
        return out;
    }
    run_before_run_hooks();
    return l.api->run_code(code);
}

void ensure_interpreter() {
    api().ensure_interpreter();
}

std::optional<Json> read_python_syntax(std::string_view code, const Json& watch) {
    const Loaded& l = loaded();
    if (!l.api) return std::nullopt;
    Json facts = l.api->read_python_syntax(code, watch);
    if (facts.is_null()) return std::nullopt;
    return facts;
}

bool interpreter_started() {
    // Asking never loads the interpreter.
    const InterpreterApi* loaded_api = g_loaded_api;
    return loaded_api && loaded_api->interpreter_started();
}

} // namespace dz::python
