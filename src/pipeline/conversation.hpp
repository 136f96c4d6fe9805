#pragma once
// `process_remote_chat_message`: one request from outside the desktop window, from arrival to the reply
// document: router, execution, one repair round and follow-up, local fallback, artifact check, reply,
// reflection, outcome memory, task record and recovery ticket.
#include "core/json.hpp"

#include <string>

namespace dz::pipeline {

// Time limits handed to the executor, in seconds.
inline constexpr double MAIN_EXECUTION_TIMEOUT_SEC = 75.0;
inline constexpr double REPAIR_EXECUTION_TIMEOUT_SEC = 120.0;
inline constexpr double FOLLOWUP_EXECUTION_TIMEOUT_SEC = 75.0;

Json process_remote_chat_message(const std::string& message, const std::string& source = "web",
                                 const std::string& event_type = "web_chat", bool execute = true);

} // namespace dz::pipeline
