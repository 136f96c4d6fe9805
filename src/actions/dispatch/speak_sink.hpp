#pragma once
// Whether a speak sink is installed (ExecutorHooks::speak_sink in registry.hpp); callers that have
// something to announce log that it was not spoken instead of handing it to nobody.

namespace dz::actions {

bool has_speak_sink();

} // namespace dz::actions
