/*
 * Unsets every variable in kProviderEnvKeyNames, aims local detection at the /v1 and bare roots of
 * a port from unused_loopback_port(), and forgets the last provider used.
 */
#include "support/provider_env.hpp"

#include "providers/chat.hpp"
#include "providers/local_detection.hpp"
#include "support/http_server.hpp"

#include <cstdlib>
#include <string>

namespace dz::testing {

void isolate_providers() {
    for (const char* name : kProviderEnvKeyNames)
        unsetenv(name);
    const std::string closed = "http://127.0.0.1:" + std::to_string(unused_loopback_port());
    providers::set_local_detection_roots({closed + "/v1", closed, 2.5});
    providers::reset_last_ai_provider_used();
}

} // namespace dz::testing
