#pragma once

namespace dz::agent {

// Installs the multi-agent pipeline and the repair role as the router's and the conversation pipeline's
// runners (agent_hooks.hpp).
void register_multi_agent();

} // namespace dz::agent
