#pragma once
// The pybind11 side of the Python host, for modules that hand Python objects around (skill loading).
// Everything here requires the GIL to be held by the caller.
#include "core/json.hpp"
#include "python/modules.hpp"

#include <functional>
#include <pybind11/pybind11.h>
#include <string>

namespace dz::python {

pybind11::object to_python(const Json& value);
// Python values as JSON: dicts, lists, tuples and scalars as themselves, anything else (a set too) as its
// text form.
Json from_python(const pybind11::handle& value);

// A Python callable that forwards to the helper registry (releasing the GIL during the call).
pybind11::object make_helper_proxy(const std::string& name);

// The names offered to in-process code, built fresh for each run; with
// `with_libraries`, also `libs` filled and one name per published skill library.
pybind11::dict build_exec_env(bool with_libraries = true);
// Puts the published libraries into `env`: `libs[alias]`, and `alias` itself where the name is free.
void add_published_libraries(pybind11::dict& env);

// The text of a Python exception: its message, else its type name; SystemExit as "SystemExit: {code}".
std::string exception_text(pybind11::error_already_set& e);
// Adds names to every environment (skill libraries, the desktop controller). Hooks run with the GIL
// held and must not wait for C++ locks; release the GIL around such work.
using EnvHook = std::function<void(pybind11::dict& env)>;
void add_env_hook(const std::string& name, EnvHook hook); // a later hook of the same name replaces it

void ensure_interpreter_here();

// The kept-module entries of the plugin (python/modules.hpp).
ModuleLoad load_module_here(const std::string& unique_name, const std::string& file_path,
                            const std::string& source, void** module_out);
ModuleCall call_module_here(void* module, const std::string& function, const Json& args, const Json& kwargs);
void release_object_here(void* object);
void publish_libraries_here(const std::vector<std::pair<std::string, void*>>& aliases);
void interrupt_thread_here(unsigned long thread_id);
std::optional<std::vector<std::string>> top_level_definitions_here(std::string_view source);

// The Python class of TaskCancelledError (a BaseException, so `except Exception` does not swallow a stop).
pybind11::handle task_cancelled_type();

} // namespace dz::python
