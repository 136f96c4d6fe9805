/*
 * Keeps the recovery queue as one JSON document with a pending "items" list and a finished
 * "history" list, each trimmed to its limit on every load and save. Enqueueing builds a normalized
 * ticket and appends it under the file lock. Processing picks the first due ticket under the lock
 * and runs it with the lock released. It then retakes the lock, reloads the queue, removes the
 * ticket by id, and either files it into history or requeues it with a growing delay. Because the
 * queue is reloaded after the run, tickets enqueued meanwhile survive.
 */
#include "pipeline/recovery_queue.hpp"

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/json_store.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "pipeline/recovery_run.hpp"
#include "tasks/task_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>

namespace dz::pipeline {

namespace {

// Produces UUID text from 16 bytes taken from random_bytes, or from std::random_device when that
// fails, with the version-4 and variant bits forced as the UUID standard requires.
std::string uuid4() {
    unsigned char b[16];
    if (!random_bytes(b, sizeof b)) {
        std::random_device rd;
        for (auto& byte : b)
            byte = static_cast<unsigned char>(rd());
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out += fmt::format("{:02x}", b[i]);
    }
    return out;
}

// Keeps only the object elements of doc[key]; a missing key or a non-array gives an empty array,
// so malformed entries drop out of the queue.
Json object_list(const Json& doc, std::string_view key) {
    Json out = Json::array();
    const Json* list = json_get(doc, key);
    if (list && list->is_array())
        for (const auto& item : *list)
            if (item.is_object()) out.push_back(item);
    return out;
}

// Only "items" and "history" survive, so any other top-level key in the file is dropped; each list
// is cut by json_last_items to RECOVERY_PENDING_LIMIT or RECOVERY_HISTORY_LIMIT.
Json normalized_queue(const Json& raw) {
    return Json{{"items", json_last_items(object_list(raw, "items"), RECOVERY_PENDING_LIMIT)},
                {"history", json_last_items(object_list(raw, "history"), RECOVERY_HISTORY_LIMIT)}};
}

Json load_queue() {
    return normalized_queue(load_json(recovery_queue_file()));
}

// Callers hold the FileLock; normalizing here trims lists that grew past their limit through
// appends.
void save_queue(const Json& queue) {
    save_json(recovery_queue_file(), normalized_queue(queue));
}

// Absent or non-numeric values give the fallback, so an "attempts" stored as text counts as the
// fallback.
double number_or(const Json& obj, std::string_view key, double fallback) {
    const Json* v = json_get(obj, key);
    return v && v->is_number() ? v->get<double>() : fallback;
}

std::string text_or(const Json& obj, std::string_view key) {
    const Json* v = json_get(obj, key);
    return v && v->is_string() ? v->get<std::string>() : "";
}

// Drops every item with that id, duplicates included.
Json without_id(const Json& items, const std::string& id) {
    Json out = Json::array();
    for (const auto& item : items)
        if (json_str(item, "id") != id) out.push_back(item);
    return out;
}

// Gives 90 s per attempt, counting at least one attempt, capped at 1800 s: 0 or 1 attempts give
// 90, 3 give 270, 20 or more give 1800.
double retry_delay(int attempts) {
    return std::min(1800.0, 90.0 * std::max(1, attempts));
}

} // namespace

std::filesystem::path recovery_queue_file() {
    return data_file("recovery_queue.json");
}

// Rewrites the file only when normalization changed it, for example when there are extra keys,
// non-object entries or more than 24 items.
Json ensure_recovery_queue_file() {
    FileLock lock(recovery_queue_file());
    const Json raw = load_json(recovery_queue_file());
    const Json queue = normalized_queue(raw);
    if (raw != queue) save_json(recovery_queue_file(), queue);
    return queue;
}

OpResult enqueue_recovery_ticket(const RecoveryTicketRequest& request) {
    const std::string now = timestamp();
    Json paths = Json::array();
    // Keeps at most 12 trimmed, non-empty string paths; other entries are skipped without error.
    if (request.artifact_paths.is_array())
        for (const auto& p : request.artifact_paths) {
            if (!p.is_string() || trim(p.get<std::string>()).empty()) continue;
            paths.push_back(trim(p.get<std::string>()));
            if (paths.size() == 12) break;
        }
    const std::string event_type = trim(request.event_type);
    const std::string source = trim(request.source);
    // A delay of 5 becomes 20, and 7200 becomes 3600.
    const double delay = std::clamp(request.delay_sec, 20.0, 3600.0);
    // "next_run_at" is absolute epoch seconds, which process_due_recovery_ticket compares with the
    // clock; a payload that is neither an object nor an array is stored as {}.
    Json ticket{{"id", uuid4()},
                {"created_at", now},
                {"updated_at", now},
                {"request_text", trim(request.request_text)},
                {"event_type", event_type.empty() ? std::string("recovery") : event_type},
                {"reason", short_text(request.reason, 260)},
                {"status", "queued"},
                {"attempts", 0},
                {"max_attempts", std::clamp(request.max_attempts, 1, 8)},
                {"next_run_at", dz::clock().epoch_seconds() + delay},
                {"action_payload", request.payload.is_object() || request.payload.is_array()
                                       ? request.payload
                                       : Json::object()},
                {"artifact_paths", paths},
                {"source", source.empty() ? std::string("system") : source},
                {"metadata", request.metadata.is_object() ? request.metadata : Json::object()}};
    {
        // Holding the lock across load and save keeps a concurrent enqueue or processing pass from
        // overwriting this append; save_queue then trims items to RECOVERY_PENDING_LIMIT.
        FileLock lock(recovery_queue_file());
        Json queue = load_queue();
        queue["items"].push_back(ticket);
        save_queue(queue);
    }
    return OpResult::success(ticket);
}

// Fields with the wrong JSON type, and blank event_type or source, keep the RecoveryTicketRequest
// defaults.
OpResult enqueue_recovery_ticket_json(const Json& request) {
    RecoveryTicketRequest r;
    r.request_text = text_or(request, "request_text");
    if (const std::string t = text_or(request, "event_type"); !trim(t).empty()) r.event_type = t;
    r.reason = text_or(request, "reason");
    if (const Json* p = json_get(request, "payload"); p && (p->is_object() || p->is_array())) r.payload = *p;
    if (const Json* p = json_get(request, "artifact_paths"); p && p->is_array()) r.artifact_paths = *p;
    r.delay_sec = number_or(request, "delay_sec", 120.0);
    // Clamping to ±1e6 before the int cast keeps huge values in range; enqueue_recovery_ticket
    // then narrows the count to 1..8.
    r.max_attempts =
        static_cast<int>(std::clamp(number_or(request, "max_attempts", RECOVERY_MAX_ATTEMPTS), -1e6, 1e6));
    if (const std::string s = text_or(request, "source"); !trim(s).empty()) r.source = s;
    if (const Json* m = json_get(request, "metadata"); m && m->is_object()) r.metadata = *m;
    return enqueue_recovery_ticket(r);
}

// Reads without the file lock. A limit of 0 gives 1 and 100 gives 40, and pending entries come
// from the front of items, which is the earliest appended.
Json recovery_queue_snapshot(int limit) {
    const Json queue = load_queue();
    const Json& items = queue["items"];
    const Json& history = queue["history"];
    const std::size_t n = static_cast<std::size_t>(std::clamp(limit, 1, 40));
    Json pending = Json::array();
    for (std::size_t i = 0; i < items.size() && i < n; ++i)
        pending.push_back(items[i]);
    return Json{{"pending", pending},
                {"history", json_last_items(history, 10)},
                {"pending_count", items.size()},
                {"history_count", history.size()}};
}

// The first phase runs under the lock and takes the first item whose next_run_at is at or before
// now; a missing next_run_at counts as 0, so that item is due at once.
OpResult process_due_recovery_ticket(const TicketRun& run_ticket) {
    Json ticket;
    {
        FileLock lock(recovery_queue_file());
        const Json queue = load_queue();
        if (queue["items"].empty()) return OpResult::failure(Json{{"message", "queue empty"}});
        const double now = dz::clock().epoch_seconds();
        for (const auto& item : queue["items"])
            if (number_or(item, "next_run_at", 0.0) <= now) {
                ticket = item;
                break;
            }
        // ticket stays null when nothing matched, because a default Json is null.
        if (ticket.is_null()) return OpResult::failure(Json{{"message", "no due ticket"}});
    }
    const std::string id = json_str(ticket, "id");

    // run_ticket is called with no lock held, so enqueues can proceed during a long run.
    OpResult run;
    try {
        run = run_ticket(ticket);
    } catch (const tasks::TaskCancelledError& e) {
        // A user stop is not the ticket's fault: no attempt is counted, but it waits before the next try.
        log_warn(std::string("[RECOVERY][loop_error] ") + e.what(), "recovery");
        // Only next_run_at and updated_at change; the stored attempts set the delay, so a ticket
        // with 0 attempts waits 90 s. If the ticket is gone, the queue is saved unchanged.
        FileLock lock(recovery_queue_file());
        Json queue = load_queue();
        for (auto& item : queue["items"])
            if (json_str(item, "id") == id) {
                item["next_run_at"] = dz::clock().epoch_seconds() +
                                      retry_delay(static_cast<int>(number_or(item, "attempts", 0)));
                item["updated_at"] = timestamp();
            }
        save_queue(queue);
        return OpResult::failure(Json{{"message", "stopped"}, {"error", e.what()}});
    } catch (const std::exception& e) {
        // A run that keeps raising must use up its attempts rather than run every round for ever.
        log_warn(std::string("[RECOVERY][loop_error] ") + e.what(), "recovery");
        // Turning the exception into a failed result sends it through the attempt counting below.
        run = OpResult::failure(Json{{"status", "run_error"}, {"error", e.what()}});
    }

    // The count comes from the copy taken before the run, not from the reloaded queue.
    const int attempts = static_cast<int>(number_or(ticket, "attempts", 0)) + 1;
    // With max_attempts 4, failures 1 to 3 requeue after 90, 180 and 270 s, and the fourth failure
    // moves the ticket to history as "failed".
    const int max_attempts =
        std::clamp(static_cast<int>(number_or(ticket, "max_attempts", RECOVERY_MAX_ATTEMPTS)), 1, 8);
    ticket["attempts"] = attempts;
    ticket["updated_at"] = timestamp();
    ticket["last_result"] = run.result;
    {
        FileLock lock(recovery_queue_file());
        Json queue = load_queue();
        // Removing by id and then re-appending puts a retried ticket behind tickets queued
        // meanwhile.
        queue["items"] = without_id(queue["items"], id);
        if (run.ok) {
            ticket["status"] = "resolved";
            queue["history"].push_back(ticket);
        } else if (attempts >= max_attempts) {
            ticket["status"] = "failed";
            queue["history"].push_back(ticket);
        } else {
            ticket["status"] = "queued";
            ticket["next_run_at"] = dz::clock().epoch_seconds() + retry_delay(attempts);
            queue["items"].push_back(ticket);
        }
        save_queue(queue);
    }
    // The result is cut to 500 characters by safe_json_text so a large run record cannot flood the
    // log.
    const std::string line = "[RECOVERY][" + json_str(ticket, "status") + "] " + json_str(ticket, "reason") +
                             " | " + safe_json_text(run.result, 500);
    if (run.ok)
        log_info(line, "recovery");
    else
        log_warn(line, "recovery");
    return OpResult{run.ok, Json{{"ticket", ticket}, {"result", run.result}}};
}

} // namespace dz::pipeline
