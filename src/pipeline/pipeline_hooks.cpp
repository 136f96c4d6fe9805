#include "pipeline/pipeline_hooks.hpp"

#include "core/hook_slot.hpp"

namespace dz::pipeline {

namespace {
HookSlot<ConversationRunner> g_runner;
} // namespace

void set_conversation_runner(ConversationRunner runner) {
    g_runner.set(std::move(runner));
}

ConversationRunner conversation_runner() {
    return g_runner.get();
}

} // namespace dz::pipeline
