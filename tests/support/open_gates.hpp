#pragma once
// For tests of the executor frame's own mechanics (results, traces, glue) with fake handlers: gates that
// let every action through, installed on purpose. An executor without gates refuses every action.

namespace dz::testing {

void allow_every_action();

} // namespace dz::testing
