#pragma once

namespace dz::memory {

// Registers the long_memory and workspace_memory actions and the memory sections of the agent state.
void register_memory();

} // namespace dz::memory
