#pragma once
#include "core/json.hpp"

namespace dz::pipeline {

// Installs the recovery enqueuer for the conversation pipeline (pipeline_hooks.hpp).
void register_recovery();

// The status field "recovery_summary": the queue snapshot with the supervisor's state.
Json recovery_summary();

} // namespace dz::pipeline
