#pragma once
// The tool switch of a helper offered to Python code: the policy file is read at each call, so a switch
// turned off refuses the very next call.
#include "python/helpers.hpp"

#include <string>

namespace dz::security {

python::ToolSwitch tool_switch(std::string tool);

} // namespace dz::security
