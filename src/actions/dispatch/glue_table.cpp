// The per-type glue of the web-side executor: result lengths, the payload handed over and the context
// event written after each action. Capabilities register only their handler; the row comes from here.
#include "actions/dispatch/dispatcher.hpp"
#include "actions/dispatch/registry.hpp"
#include "core/text.hpp"

#include <array>

namespace dz::actions {

namespace {

using Form = TypeGlue::Form;
using Payload = TypeGlue::Payload;

// Mirrors TypeGlue field by field. run_summary defaults to false, so only the rows that need it
// spell it out.
struct Row {
    std::string_view type;
    std::size_t result_limit;
    Form form;
    std::size_t context_limit;
    std::string_view prefix;
    std::string_view event_type;
    bool details;
    bool include_data;
    Payload payload;
    bool always_ok;
    std::string_view result_type;
    bool run_summary = false;
};

// Short names keep the table's columns narrow.
constexpr Form T = Form::text;
constexpr Form J = Form::json;
constexpr Payload NESTED = Payload::nested;
constexpr Payload FLAT = Payload::flat;
// Rows with an empty event type (workflow, agent_decision, multi_skill, schedule, calendar and
// message) write no context event, so their context limit is never read. browser and interpreter
// report ok once they have run. The "command" row fixes the result type to "command", so its
// aliases report that name. schedule, calendar and message shorten results to 220 characters and
// carry no "data".
constexpr Payload MERGED = Payload::merged;

// clang-format off
constexpr std::array<Row, 31> kRows = {{
    // type              res  form lim  context prefix                        event type           details data  payload always_ok result type  run summary
    {"workflow",         320, T,   0,   "",                                   "",                  false,  true,  NESTED, false, "", true},
    {"agent_decision",   320, T,   0,   "",                                   "",                  false,  true,  NESTED, false, "", true},
    {"multi_skill",      320, T,   0,   "",                                   "",                  false,  true,  NESTED, false, "", true},
    {"browser",          320, T,   400, "{type} executed(web): ",             "browser",           false,  true,  FLAT,   true,  ""},
    {"interpreter",      320, T,   400, "{type} executed(web): ",             "interpreter",       false,  true,  FLAT,   true,  ""},
    {"python",           320, T,   400, "{type} executed(web): ",             "python_exec",       false,  true,  FLAT,   false, ""},
    {"task",             320, T,   400, "{type} executed(web): ",             "python_exec",       false,  true,  FLAT,   false, ""},
    {"run",              320, J,   700, "run executed(web): ",                "run_exec",          false,  true,  MERGED, false, ""},
    {"command",          320, T,   400, "command executed(web): ",            "command_exec",      true,   true,  FLAT,   false, "command"},
    {"skill",            320, J,   700, "skill executed(web): ",              "skill_exec",        false,  true,  NESTED, false, ""},
    {"file",             320, T,   400, "file executed(web): ",               "file_exec",         true,   true,  NESTED, false, ""},
    {"workspace_memory", 320, J,   500, "workspace executed(web): ",          "workspace_memory",  true,   true,  NESTED, false, ""},
    {"esp",              320, J,   500, "esp executed(web): ",                "esp_exec",          true,   true,  NESTED, false, ""},
    {"alarm",            320, J,   500, "alarm executed(web): ",              "alarm_exec",        true,   true,  NESTED, false, ""},
    {"long_memory",      320, J,   700, "long_memory executed(web): ",        "long_memory",       true,   true,  NESTED, false, ""},
    {"computer",         320, T,   400, "computer executed(web): ",           "computer_exec",     false,  true,  NESTED, false, ""},
    {"gui_agent",        320, J,   700, "gui_agent executed(web): ",          "gui_agent_exec",    false,  true,  NESTED, false, ""},
    {"download",         320, J,   500, "download executed(web): ",           "download_exec",     false,  true,  NESTED, false, ""},
    {"image_search",     320, J,   500, "image_search executed(web): ",       "image_search_exec", false,  true,  NESTED, false, ""},
    {"image_generate",   320, J,   500, "image_generate executed(web): ",     "image_generate_exec", false, true, NESTED, false, ""},
    {"browser_task",     320, J,   700, "browser_task executed(web): ",       "browser_task_exec", false,  true,  NESTED, false, ""},
    {"table",            320, J,   500, "table executed(web): ",              "table_exec",        true,   true,  NESTED, false, ""},
    {"office",           320, J,   500, "office executed(web): ",             "office_exec",       true,   true,  NESTED, false, ""},
    {"notify",           320, J,   500, "notify executed(web): ",             "notify_exec",       false,  true,  NESTED, false, ""},
    {"mcp",              320, J,   700, "mcp executed(web): ",                "mcp_exec",          false,  true,  NESTED, false, ""},
    {"lib_call",         320, T,   300, "lib_call(web) {lib}.{function}: ",   "lib_call",          false,  true,  FLAT,   false, ""},
    {"function",         320, T,   300, "function(web) {lib}.{function}: ",   "function_call",     false,  true,  FLAT,   false, ""},
    {"environment",      320, J,   500, "environment(web): ",                 "environment_exec",  false,  true,  NESTED, false, ""},
    {"schedule",         220, T,   0,   "",                                   "",                  false,  false, NESTED, false, ""},
    {"calendar",         220, T,   0,   "",                                   "",                  false,  false, NESTED, false, ""},
    {"message",          220, T,   0,   "",                                   "",                  false,  false, NESTED, false, ""},
}};
// clang-format on

} // namespace

// The type is canonicalised first, so an alias finds its canonical row. The 31 rows are scanned
// linearly and the first match is copied field by field. For example, "function" gives T300, the
// prefix "function(web) {lib}.{function}: ", the event "function_call" and a flat payload. A type
// without a row gives nullopt, and the registry then builds a plain default for it.
std::optional<TypeGlue> builtin_type_glue(std::string_view type) {
    std::string t = canonical_action_type(type);
    for (const Row& r : kRows) {
        if (r.type != t) continue;
        TypeGlue g;
        g.result_limit = r.result_limit;
        g.context_form = r.form;
        g.context_limit = r.context_limit;
        g.context_prefix = std::string(r.prefix);
        g.context_event_type = std::string(r.event_type);
        g.details = r.details;
        g.include_data = r.include_data;
        g.payload = r.payload;
        g.always_ok = r.always_ok;
        g.result_type = std::string(r.result_type);
        g.run_summary = r.run_summary;
        return g;
    }
    return std::nullopt;
}

} // namespace dz::actions
