#pragma once
// Alarm phrases recognised without a model ("10分鐘後提醒我關火", "每天 7:30 提醒我吃藥",
// "remind me to call mom at 3pm").
#include "core/json.hpp"

#include <ctime>
#include <optional>
#include <string_view>

namespace dz::agent {

// `parse_direct_alarm_request`: an alarm object {time, message, repeat, source "direct_intent"} in the
// alarm action's format, or nothing. `time` is "%Y-%m-%d %H:%M" for a one-time alarm and "HH:MM" for a
// daily one. `now` (epoch seconds, read in local time) defaults to the process clock.
std::optional<Json> parse_direct_alarm_request(std::string_view text,
                                               std::optional<std::time_t> now = std::nullopt);

} // namespace dz::agent
