#pragma once

namespace dz::providers {

// Marks the provider file as secret, and offers the last provider and model used to the agent state.
void register_providers();

} // namespace dz::providers
