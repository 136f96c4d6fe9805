#pragma once

namespace dz::app {

// Calls the register function of every module built into this program (handlers, hooks, sections).
void register_all_modules();

} // namespace dz::app
