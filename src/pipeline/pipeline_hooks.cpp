/*
 * Stores the recovery enqueuer in one process-wide slot; the setter replaces it and the getter
 * returns it by value.
 */
#include "pipeline/pipeline_hooks.hpp"

#include "core/hook_slot.hpp"

namespace dz::pipeline {

namespace {
HookSlot<RecoveryEnqueuer> g_enqueuer;
} // namespace

void set_recovery_enqueuer(RecoveryEnqueuer enqueuer) {
    g_enqueuer.set(std::move(enqueuer));
}

RecoveryEnqueuer recovery_enqueuer() {
    return g_enqueuer.get();
}

} // namespace dz::pipeline
