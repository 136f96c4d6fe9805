#pragma once

namespace dz::app {

// The scheduling module's web routes (/api/ai_alarms, /api/tasks_text), status fields, prompt schedule
// source and its loops' start-up and shutdown steps.
void wire_scheduling();

} // namespace dz::app
