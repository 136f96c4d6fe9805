/*
 * Wires the memory features into the action dispatcher and the agent-state snapshot. Two action
 * handlers pass each call's payload to the long-term and workspace runtimes with details on. Two
 * snapshot sections report the note count and a recent long-term memory overview.
 */
#include "memory/register.hpp"

#include "actions/dispatch/registry.hpp"
#include "core/json_store.hpp"
#include "core/text.hpp"
#include "memory/long_term_memory.hpp"
#include "memory/workspace_notes.hpp"
#include "tasks/snapshot_registry.hpp"

namespace dz::memory {

void register_memory() {
    using actions::TypeGlue;
    actions::register_action_handler(
        "long_memory",
        [](const actions::HandlerCall& call) { return execute_long_memory_runtime(call.payload, true); },
        TypeGlue{.result_limit = 320,
                 .context_form = TypeGlue::Form::json,
                 .context_limit = 700,
                 .context_prefix = "long_memory executed(web): ",
                 .context_event_type = "long_memory",
                 .details = true});
    actions::register_action_handler(
        "workspace_memory",
        [](const actions::HandlerCall& call) { return execute_workspace_memory_runtime(call.payload, true); },
        TypeGlue{.result_limit = 320,
                 .context_form = TypeGlue::Form::json,
                 .context_limit = 500,
                 .context_prefix = "workspace executed(web): ",
                 .context_event_type = "workspace_memory",
                 .details = true});

    tasks::register_snapshot_section("workspace_memory", [] {
        // The count stops at 200, so a larger folder shows as 200.
        return Json{{"count", count_notes(workspace_memory_dir(), 200)}};
    });
    tasks::register_snapshot_section("long_term_memory", [] {
        try {
            // On any exception the section falls back to an empty overview, so a memory failure
            // does not fail the whole snapshot.
            return recent_memory_overview(long_term_memory_file(), 60, 6);
        } catch (const std::exception&) {
            return Json{{"count", 0}, {"recent_titles", Json::array()}};
        }
    });
    // The store exists from start-up on.
    try {
        // A failure here is swallowed so that start-up goes on.
        ensure_long_term_memory_file(long_term_memory_file());
    } catch (const std::exception&) {
    }
}

} // namespace dz::memory
