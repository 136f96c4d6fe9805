#pragma once

namespace dz::remote {

// The `notify` action handler; both settings files are owner-only secret files and exist afterwards.
void register_remote();

} // namespace dz::remote
