#pragma once

namespace dz::app {

// Registers the conversation pipeline and hands it to the web console's chat route.
void wire_conversation();

} // namespace dz::app
