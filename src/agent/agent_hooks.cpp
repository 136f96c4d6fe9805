#include "agent/agent_hooks.hpp"

#include <mutex>

namespace dz::agent {

namespace {
std::mutex g_mu;
MultiAgentRunner g_multi;
RepairRunner g_repair;
} // namespace

void set_multi_agent_runner(MultiAgentRunner runner) {
    std::lock_guard lock(g_mu);
    g_multi = std::move(runner);
}

void set_repair_runner(RepairRunner runner) {
    std::lock_guard lock(g_mu);
    g_repair = std::move(runner);
}

MultiAgentRunner multi_agent_runner() {
    std::lock_guard lock(g_mu);
    return g_multi;
}

RepairRunner repair_runner() {
    std::lock_guard lock(g_mu);
    return g_repair;
}

} // namespace dz::agent
