#include "scheduling/speech.hpp"

#include "actions/dispatch/registry.hpp"
#include "actions/dispatch/speak_sink.hpp"
#include "core/log.hpp"

namespace dz::scheduling {

void announce(const std::string& text) {
    if (actions::has_speak_sink()) {
        actions::speak(text);
        return;
    }
    log_info("[SPEAK] no voice output installed; not spoken: " + text, "scheduler");
}

} // namespace dz::scheduling
