#pragma once
// The plugin's side of python/code_reader.hpp.
#include "core/json.hpp"

#include <string_view>

namespace dz::python {

void ensure_interpreter_here(); // interpreter_host.cpp
// Takes the GIL itself; answers null when the reader failed.
Json read_python_syntax_here(std::string_view code, const Json& watch);

} // namespace dz::python
