/*
 * Keeps the installed multi-agent and repair runners in two hook slots; each setter replaces its
 * slot and each getter returns what the slot holds.
 */
#include "agent/agent_hooks.hpp"

#include "core/hook_slot.hpp"

namespace dz::agent {

namespace {
HookSlot<MultiAgentRunner> g_multi;
HookSlot<RepairRunner> g_repair;
} // namespace

void set_multi_agent_runner(MultiAgentRunner runner) {
    g_multi.set(std::move(runner));
}

void set_repair_runner(RepairRunner runner) {
    g_repair.set(std::move(runner));
}

MultiAgentRunner multi_agent_runner() {
    return g_multi.get();
}

RepairRunner repair_runner() {
    return g_repair.get();
}

} // namespace dz::agent
