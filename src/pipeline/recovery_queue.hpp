#pragma once
// The recovery queue (recovery_queue.json): tickets for requests that ended unfinished, retried later by
// the supervisor with growing delays until they succeed or their attempts are used up.
#include "core/json.hpp"
#include "pipeline/recovery_run.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace dz::pipeline {

inline constexpr double RECOVERY_LOOP_INTERVAL_SEC = 20.0;
inline constexpr int RECOVERY_MAX_ATTEMPTS = 4;
inline constexpr double RECOVERY_RUNNING_STALE_SEC = 420.0;
inline constexpr std::size_t RECOVERY_PENDING_LIMIT = 24;
inline constexpr std::size_t RECOVERY_HISTORY_LIMIT = 80;

std::filesystem::path recovery_queue_file(); // DATA/recovery_queue.json

// `ensure_recovery_queue_file`: the queue document {items, history}, created with empty lists when missing.
// A malformed file reads as empty lists.
Json ensure_recovery_queue_file();

struct RecoveryTicketRequest {
    std::string request_text;
    std::string event_type = "recovery";
    std::string reason;
    Json payload = Json::object();
    Json artifact_paths = Json::array();
    double delay_sec = 120.0;
    int max_attempts = RECOVERY_MAX_ATTEMPTS;
    std::string source = "system";
    Json metadata = Json::object();
};

// `enqueue_recovery_ticket`: (true, the ticket). Attempts are clamped to 1..8, the delay to 20..3600 s;
// the queue keeps the last 24 pending tickets.
OpResult enqueue_recovery_ticket(const RecoveryTicketRequest& request);
// The same from the object the conversation pipeline and skills pass ("payload", "delay_sec", ...).
OpResult enqueue_recovery_ticket_json(const Json& request);

// `recovery_queue_snapshot`: {pending (first `limit`, 1..40), history (last 10), pending_count,
// history_count}.
Json recovery_queue_snapshot(int limit = 10);

// `process_due_recovery_ticket`: (false, {message "queue empty"}), (false, {message "no due ticket"}) or
// (ok, {ticket, result}). The ticket runs outside the queue lock; tickets filed meanwhile are kept.
// A run that raises counts as a failed attempt; a stop of the current task only postpones the ticket.
// `run` is run_recovery_ticket (recovery_run.hpp) for the supervisor; tests hand over runs that raise.
using TicketRun = std::function<OpResult(const Json& ticket)>;
OpResult process_due_recovery_ticket(const TicketRun& run = run_recovery_ticket);

} // namespace dz::pipeline
