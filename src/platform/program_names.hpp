#pragma once
// The program names the agent emits for the desktop it was first written for (winword, excel,
// notepad, msedge, ...) mapped to the programs that do the same job here.
#include <string>
#include <string_view>
#include <vector>

namespace dz::platform {

// The argument-vector prefix that starts `name` here: {"libreoffice", "--writer"} for winword, the
// first installed text editor for notepad, chromium for msedge. Case, a folder part and a ".exe"
// suffix are ignored for the look-up. An unknown name answers itself (without ".exe" when only that
// form is installed).
std::vector<std::string> platform_program_command(std::string_view name);

// True when `name` is one of the mapped names (whatever is installed).
bool is_mapped_program_name(std::string_view name);

} // namespace dz::platform
