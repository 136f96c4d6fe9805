#pragma once
// Children that must not outlive the agent, even when it is killed without a chance to clean up: the
// kernel sends them SIGKILL when the thread that started them ends (util-linux's `setpriv --pdeathsig`).
// The "parent" is the starting thread, not the process: start such a child from a thread that lives
// exactly as long as the child should.
#include <string>
#include <vector>

namespace dz::platform {

// `argv` (argv[0] an absolute path) wrapped so that the child is tethered; unchanged when `setpriv` is
// missing, in which case only an orderly shutdown ends the child.
std::vector<std::string> tethered_argv(std::vector<std::string> argv);

} // namespace dz::platform
