/*
 * Installs run_multi_agent_pipeline and run_agent_repair_pipeline as the two hook runners,
 * replacing whatever was set before.
 */
#include "agent/multi_agent_register.hpp"

#include "agent/agent_hooks.hpp"
#include "agent/multi_agent_pipeline.hpp"

namespace dz::agent {

void register_multi_agent() {
    set_multi_agent_runner(run_multi_agent_pipeline);
    set_repair_runner(run_agent_repair_pipeline);
}

} // namespace dz::agent
