#pragma once
// Whether a voice module installed the speak sink of registry.hpp (set_speak_sink); callers that have
// something to announce log that it was not spoken instead of handing it to nobody.

namespace dz::actions {

bool has_speak_sink();

} // namespace dz::actions
