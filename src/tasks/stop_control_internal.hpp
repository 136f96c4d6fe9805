#pragma once
// Stop-control steps that the store runs while it holds the store lock (store lock first, then
// the stop control's own lock; never the other way round).
#include "core/json.hpp"

#include <string>

namespace dz::tasks {

// A new task: the control now belongs to it, with no stop requested.
void reset_control_for_task(const std::string& task_id);
// Copies the live control into a record of the same task (the control wins over values passed in).
void mirror_control_into_record(Json& record);
// After a finish: "done" clears the control, other statuses copy the record's stop fields into it.
void settle_control_after_finish(const Json& record, bool done);

} // namespace dz::tasks
