#pragma once
// The pybind11 side of the Python host, for modules that hand Python objects around (skill loading).
// Everything here requires the GIL to be held by the caller.
#include "core/json.hpp"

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

// The names offered to in-process code (`get_runtime_exec_env`), built fresh for each run.
pybind11::dict build_exec_env();
// Adds names to every environment (skill libraries, the desktop controller). Hooks run with the GIL
// held and must not wait for C++ locks; release the GIL around such work.
using EnvHook = std::function<void(pybind11::dict& env)>;
void add_env_hook(const std::string& name, EnvHook hook); // a later hook of the same name replaces it

// The Python class of TaskCancelledError (a BaseException, so `except Exception` does not swallow a stop).
pybind11::handle task_cancelled_type();

} // namespace dz::python
