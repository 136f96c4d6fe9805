#pragma once
#include "core/json.hpp"

namespace dz::pipeline {

// The status field "recovery_summary": the queue snapshot with the supervisor's state.
Json recovery_summary();

} // namespace dz::pipeline
