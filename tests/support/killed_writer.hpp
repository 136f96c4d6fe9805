#pragma once
// A writer killed at an arbitrary moment, for tests of what a kill leaves on disk.
#include <functional>

namespace dz::testing {

// Forks a child that calls `write(n)` for n = 1, 2, 3, ... until it is killed. Once `ready_after` calls have
// returned, the child is given `delay_us` more microseconds and then killed with SIGKILL; returns when it
// has been reaped. False when the child could not be started or never got ready.
bool kill_writer_midway(const std::function<void(int)>& write, int ready_after, unsigned delay_us);

} // namespace dz::testing
