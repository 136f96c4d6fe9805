#pragma once
// For tests of the executor frame's own mechanics (results, traces, glue) with fake handlers: gates that
// let every action through, installed on purpose. An executor without gates refuses every action.
#include "actions/dispatch/registry.hpp"

#include <functional>

namespace dz::testing {

void allow_every_action();

// Installs the executor hooks with `change` applied to the installed ones (a test replaces one member).
void change_executor_hooks(const std::function<void(actions::ExecutorHooks&)>& change);

} // namespace dz::testing
