#pragma once

namespace dz::exec {

// Registers the "file" and "run" action handlers with the dispatcher.
void register_files();

} // namespace dz::exec
