#include "memory/register.hpp"

#include "actions/registry.hpp"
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
        return Json{{"count", count_notes(workspace_memory_dir(), 200)}};
    });
    tasks::register_snapshot_section("long_term_memory", [] {
        Json count_and_titles = Json{{"count", 0}, {"recent_titles", Json::array()}};
        try {
            Json items = recent_memory_items(long_term_memory_file(), 60);
            count_and_titles["count"] = items.size();
            for (std::size_t i = 0; i < items.size() && i < 6; ++i) {
                std::string title = trim(json_str(items[i], "title"));
                if (!title.empty()) count_and_titles["recent_titles"].push_back(title);
            }
        } catch (const std::exception&) {
        }
        return count_and_titles;
    });
    // The store exists from start-up on.
    try {
        ensure_long_term_memory_file(long_term_memory_file());
    } catch (const std::exception&) {
    }
}

} // namespace dz::memory
