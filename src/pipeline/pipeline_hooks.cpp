#include "pipeline/pipeline_hooks.hpp"

#include <mutex>

namespace dz::pipeline {

namespace {
std::mutex g_mu;
RecoveryEnqueuer g_enqueuer;
ConversationRunner g_runner;
} // namespace

void set_recovery_enqueuer(RecoveryEnqueuer enqueuer) {
    std::lock_guard lock(g_mu);
    g_enqueuer = std::move(enqueuer);
}

RecoveryEnqueuer recovery_enqueuer() {
    std::lock_guard lock(g_mu);
    return g_enqueuer;
}

void set_conversation_runner(ConversationRunner runner) {
    std::lock_guard lock(g_mu);
    g_runner = std::move(runner);
}

ConversationRunner conversation_runner() {
    std::lock_guard lock(g_mu);
    return g_runner;
}

} // namespace dz::pipeline
