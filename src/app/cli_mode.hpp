#pragma once
#include <utility>

namespace dz::app {

// `run_cli_mode`: (handled, exit code). Not handled when no option selects command-line mode. The result
// document is the only thing written to standard output; the exit code is 0 when its "ok" is true.
std::pair<bool, int> run_cli_mode(int argc, const char* const* argv);

} // namespace dz::app
