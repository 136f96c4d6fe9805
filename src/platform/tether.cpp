/*
 * Prefixes a child's argument vector with setpriv's death-signal options so the kernel kills the
 * child when its starting thread ends; an empty vector or missing setpriv returns it unchanged.
 */
#include "platform/tether.hpp"

#include "platform/process.hpp"

namespace dz::platform {

std::vector<std::string> tethered_argv(std::vector<std::string> argv) {
    std::string setpriv = program_path("setpriv");
    if (setpriv.empty() || argv.empty()) return argv;
    std::vector<std::string> out{setpriv, "--pdeathsig", "KILL", "--"};
    out.insert(out.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
    return out;
}

} // namespace dz::platform
