// Program entry: command-line mode, or the agent.
#include "app/cli_mode.hpp"
#include "app/registration.hpp"
#include "app/startup.hpp"
#include "core/paths.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    dz::init_runtime();
    dz::app::register_all_modules();
    auto [handled, code] = dz::app::run_cli_mode(argc, argv);
    if (handled) return code;
    if (dz::app::headless_requested(argc, argv)) return dz::app::run_headless_agent();
    std::fputs("DozuDE: the desktop mode with windows is not built yet; starting without windows.\n", stderr);
    return dz::app::run_headless_agent();
}
