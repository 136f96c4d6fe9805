#pragma once
// The entry of the interpreter plugin (plugin/interpreter_host.cpp): the program opens it on the first
// Python run, so a process that runs no Python never maps libpython. Test programs link the plugin's
// objects directly and the same entry is then found without loading anything.
#include "python/interpreter.hpp"
#include "python/modules.hpp"

namespace dz::python {

struct InterpreterApi {
    RunOutcome (*run_code)(std::string_view code);
    void (*ensure_interpreter)();
    bool (*interpreter_started)();
    // python/code_reader.hpp; null when the reader failed.
    Json (*read_python_syntax)(std::string_view code, const Json& watch);
    // Kept modules (python/modules.hpp); a module travels as a new reference to the Python object.
    ModuleLoad (*load_module)(const std::string& unique_name, const std::string& file_path,
                              const std::string& source, void** module_out);
    ModuleCall (*call_module)(void* module, const std::string& function, const Json& args,
                              const Json& kwargs);
    void (*release_object)(void* object);
    void (*publish_libraries)(const std::vector<std::pair<std::string, void*>>& aliases);
    void (*interrupt_thread)(unsigned long thread_id);
    std::optional<std::vector<std::string>> (*top_level_definitions)(std::string_view source);
};

inline constexpr const char* kInterpreterPlugin = "libdozude_python.so";
inline constexpr const char* kInterpreterEntry = "dozude_python_interpreter_v1";

// The plugin's entry, loading the plugin on first use; null (with `error` set) when it cannot be loaded.
const InterpreterApi* interpreter_api(std::string* error = nullptr);

} // namespace dz::python

extern "C" const dz::python::InterpreterApi* dozude_python_interpreter_v1();
