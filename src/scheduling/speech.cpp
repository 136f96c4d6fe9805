/*
 * Logs each announcement under the scheduler tag as not spoken, because no voice output exists.
 */
#include "scheduling/speech.hpp"

#include "core/log.hpp"

namespace dz::scheduling {

void announce(const std::string& text) {
    log_info("[SPEAK] no voice output installed; not spoken: " + text, "scheduler");
}

} // namespace dz::scheduling
