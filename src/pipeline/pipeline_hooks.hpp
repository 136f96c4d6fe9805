#pragma once
// Seams between the conversation pipeline and the recovery queue, installed at start-up.
#include "core/json.hpp"

#include <functional>
#include <string>

namespace dz::pipeline {

// `enqueue_recovery_ticket`: the request is an object with "request_text", "event_type" ("recovery"),
// "reason", "payload", "artifact_paths", "delay_sec" (120), "max_attempts" (4), "source" ("system") and
// "metadata". Answers (true, the ticket). Unset: no ticket is filed.
using RecoveryEnqueuer = std::function<OpResult(const Json& request)>;
void set_recovery_enqueuer(RecoveryEnqueuer enqueuer);
RecoveryEnqueuer recovery_enqueuer();

} // namespace dz::pipeline
