#pragma once
// Running one recovery ticket: artifacts already there, the stored payload again, or the request once
// more through the conversation pipeline.
#include "core/json.hpp"

namespace dz::pipeline {

// Result records judged failed (copied with `ok` false): `ok` false, or a result text naming a known
// failure ("not found", "missing", "permission denied", ...). Non-objects are skipped.
Json collect_failed_results(const Json& results);

// `recovery_ticket_artifacts_ok`: false when the ticket names no path; else every path exists.
bool recovery_ticket_artifacts_ok(const Json& ticket);

// `run_recovery_ticket`: (success, outcome record). Errors of the run (a stop included) pass through.
OpResult run_recovery_ticket(const Json& ticket);

} // namespace dz::pipeline
