// Program entry: command-line mode, or the agent.
#include "app/cli_mode.hpp"
#include "app/registration.hpp"
#include "app/startup.hpp"
#include "core/file_replace.hpp"
#include "core/paths.hpp"

#include <cstdint>
#include <cstdio>
#include <ctime>

int main(int argc, char** argv) {
    const std::int64_t started = std::time(nullptr);
    dz::init_runtime();
    // Saves interrupted by a kill leave their temporary files beside the state files.
    dz::remove_stale_temporary_files({dz::base_dir(), dz::data_dir()}, started);
    dz::app::register_all_modules();
    auto [handled, code] = dz::app::run_cli_mode(argc, argv);
    if (handled) return code;
    if (dz::app::headless_requested(argc, argv)) return dz::app::run_headless_agent();
    std::fputs("DozuDE: the desktop mode with windows is not built yet; starting without windows.\n", stderr);
    return dz::app::run_headless_agent();
}
