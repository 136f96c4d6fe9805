/*
 * Combines the queue snapshot, with up to 10 pending tickets, and the supervisor status under
 * "supervisor".
 */
#include "pipeline/recovery_register.hpp"

#include "pipeline/recovery_queue.hpp"
#include "pipeline/recovery_supervisor.hpp"

namespace dz::pipeline {

Json recovery_summary() {
    Json summary = recovery_queue_snapshot(10);
    summary["supervisor"] = recovery_supervisor_status();
    return summary;
}

} // namespace dz::pipeline
