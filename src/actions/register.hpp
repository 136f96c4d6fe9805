#pragma once

namespace dz::actions {

// Installs what the actions module offers the layers below it (the payload reading used by the task
// summary). The "none", "message" and "batch" handlers are always present.
void register_actions();

} // namespace dz::actions
