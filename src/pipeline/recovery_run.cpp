/*
 * Tries three plans for one recovery ticket, in order. If every artifact path already exists, the
 * ticket is satisfied. Otherwise a stored action payload is executed again with a 180 s timeout,
 * or else the request text goes once more through the conversation pipeline. In the last two
 * plans, success also needs every named artifact to exist afterwards. Payload runs additionally
 * fail on any result record judged failed, while conversation runs go by the reply's "ok". Without
 * paths, payload or request text, the answer is no_recovery_plan.
 */
#include "pipeline/recovery_run.hpp"

#include "actions/dispatch/dispatcher.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "pipeline/conversation.hpp"

#include <array>
#include <filesystem>

namespace dz::pipeline {

namespace {

constexpr double RECOVERY_EXECUTION_TIMEOUT_SEC = 180.0;
constexpr std::string_view RECOVERY_SOURCE = "recovery_supervisor";

// Lower-cases the result, taking strings as they are and other JSON through text_form, then looks
// for any marker substring; "File not found" matches. A null or missing result never counts.
bool result_text_names_failure(const Json& record) {
    static constexpr std::array<std::string_view, 12> marks = {
        "not found",         "no module named", "missing",    "api key",
        "permission denied", "unsupported",     "empty task", "command timeout",
        "python not found",  "pip not found",   "/path/to/",  "can't open file"};
    const Json* result = json_get(record, "result");
    if (!result || result->is_null()) return false;
    const std::string text = to_lower(result->is_string() ? result->get<std::string>() : text_form(*result));
    for (std::string_view m : marks)
        if (text.find(m) != std::string::npos) return true;
    return false;
}

bool payload_present(const Json& payload) {
    return (payload.is_object() || payload.is_array()) && !payload.empty();
}

Json ticket_paths(const Json& ticket) {
    const Json* paths = json_get(ticket, "artifact_paths");
    return paths && paths->is_array() ? *paths : Json::array();
}

// Counts a path that resolves as an existing source path, or one that resolves as a user-writable
// path and exists on disk; a filesystem error reads as absent.
bool path_exists(const std::string& path) {
    if (resolve_existing_source_path(Json(path)).ok) return true;
    PathResult writable = resolve_user_writable_path(Json(path));
    std::error_code ec;
    return writable.ok && std::filesystem::exists(writable.path, ec);
}

} // namespace

Json collect_failed_results(const Json& results) {
    Json failed = Json::array();
    if (!results.is_array()) return failed;
    // Each copy keeps every field but forces ok to false, so a record with ok true whose text says
    // "permission denied" is still reported as failed.
    for (const auto& record : results) {
        if (!record.is_object()) continue;
        const Json* ok = json_get(record, "ok");
        const bool ok_false = ok && ok->is_boolean() && !ok->get<bool>();
        if (ok_false || result_text_names_failure(record)) {
            Json copy = record;
            copy["ok"] = false;
            failed.push_back(std::move(copy));
        }
    }
    return failed;
}

bool recovery_ticket_artifacts_ok(const Json& ticket) {
    const Json paths = ticket_paths(ticket);
    // An empty list gives false, so run_recovery_ticket never treats a ticket without artifacts as
    // already satisfied.
    if (paths.empty()) return false;
    for (const auto& p : paths)
        if (!p.is_string() || !path_exists(p.get<std::string>())) return false;
    return true;
}

OpResult run_recovery_ticket(const Json& ticket) {
    const Json paths = ticket_paths(ticket);
    if (recovery_ticket_artifacts_ok(ticket))
        return OpResult::success(Json{{"status", "already_satisfied"}, {"artifacts", paths}});

    const Json* payload = json_get(ticket, "action_payload");
    if (payload && payload_present(*payload)) {
        const Json results = actions::execute_actions_for_web(*payload, RECOVERY_EXECUTION_TIMEOUT_SEC);
        const Json failures = collect_failed_results(results);
        // With no paths, a payload run succeeds on its results alone.
        const bool artifacts_ok = paths.empty() || recovery_ticket_artifacts_ok(ticket);
        return OpResult{failures.empty() && artifacts_ok, Json{{"status", "executed_payload"},
                                                               {"results", results},
                                                               {"artifacts_ok", artifacts_ok},
                                                               {"failures", failures}}};
    }

    const std::string request = trim(json_str(ticket, "request_text"));
    if (!request.empty()) {
        // The request runs once more the whole way, as if it had just arrived.
        std::string event_type = trim(json_str(ticket, "event_type"));
        if (event_type.empty()) event_type = "recovery";
        // The trailing true is the execute flag, so planned actions really run.
        const Json reply =
            process_remote_chat_message(request, std::string(RECOVERY_SOURCE), event_type, true);
        const Json* all = json_get(reply, "all_execution_results");
        const Json results = all && all->is_array() ? *all : Json::array();
        const bool artifacts_ok = paths.empty() || recovery_ticket_artifacts_ok(ticket);
        const bool reply_ok = json_bool(reply, "ok");
        return OpResult{reply_ok && artifacts_ok, Json{{"status", "executed_conversation"},
                                                       {"reply_ok", reply_ok},
                                                       {"text", json_str(reply, "text")},
                                                       {"results", results},
                                                       {"artifacts_ok", artifacts_ok},
                                                       {"failures", collect_failed_results(results)}}};
    }
    return OpResult::failure(Json{{"status", "no_recovery_plan"}});
}

} // namespace dz::pipeline
