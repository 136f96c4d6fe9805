// Program entry: command-line mode, or the agent.
#include "app/cli_mode.hpp"
#include "app/registration.hpp"
#include "core/paths.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    dz::init_runtime();
    dz::app::register_all_modules();
    auto [handled, code] = dz::app::run_cli_mode(argc, argv);
    if (handled) return code;
    std::fputs(
        "DozuDE: the agent mode is not built yet; run one request with a --cli-... option (see --help).\n",
        stdout);
    return 0;
}
