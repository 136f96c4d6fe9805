/*
 * Keeps one process-wide opener name behind a mutex and starts it detached with the target as its
 * only argument, using "xdg-open" whenever no name is set.
 */
#include "platform/opener.hpp"

#include <mutex>

namespace dz::platform {

namespace {

std::mutex& opener_mutex() {
    static std::mutex m;
    return m;
}

std::string& opener_slot() {
    static std::string program;
    return program;
}

} // namespace

void set_opener_program(std::string program) {
    std::lock_guard lock(opener_mutex());
    opener_slot() = std::move(program);
}

std::string opener_program() {
    std::lock_guard lock(opener_mutex());
    return opener_slot().empty() ? std::string("xdg-open") : opener_slot();
}

LaunchResult open_with_default(const std::string& target) {
    // An empty target is refused before anything starts.
    if (target.empty()) {
        LaunchResult out;
        out.error = "empty target";
        return out;
    }
    return launch_detached({opener_program(), target});
}

} // namespace dz::platform
