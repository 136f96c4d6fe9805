#pragma once
// The entry of the interpreter plugin (plugin/interpreter_host.cpp): the program opens it on the first
// Python run, so a process that runs no Python never maps libpython. Test programs link the plugin's
// objects directly and the same entry is then found without loading anything.
#include "python/interpreter.hpp"

namespace dz::python {

struct InterpreterApi {
    RunOutcome (*run_code)(std::string_view code);
    void (*ensure_interpreter)();
    bool (*interpreter_started)();
    // python/code_reader.hpp; null when the reader failed.
    Json (*read_python_syntax)(std::string_view code, const Json& watch);
};

inline constexpr const char* kInterpreterPlugin = "libdozude_python.so";
inline constexpr const char* kInterpreterEntry = "dozude_python_interpreter_v1";

} // namespace dz::python

extern "C" const dz::python::InterpreterApi* dozude_python_interpreter_v1();
