/*
 * Holds the router's main prompt template and fills it from a context bundle. Each placeholder
 * maps to one bundle key, mostly the capped *_json text fields, read through field, so a missing
 * or null key becomes an empty string and a non-string value becomes compact JSON. event_type and
 * event_data come from the arguments instead. The two-argument render takes the event text from
 * the bundle's event_json and forwards to the three-argument form, which performs the single
 * substitution pass.
 */
#include "agent/routing/main_prompt.hpp"

#include "core/text.hpp"

namespace dz::agent {

namespace {

// The machine line states the truth about this host so that generated commands run here.
constexpr std::string_view kMainPrompt =
    R"(You are DozuDE, the local automation brain.
Return valid JSON only.
Machine: Linux (Debian) with bash as the shell and python3 as Python; file paths use "/" (relative paths land in the work root); open files and pages with xdg-open.
Context:
- memory: {memory}
- ui_memory: {ui_memory}
- schedule: {schedule}
- esp: {esp}
- context_memory: {context_memory}
- workspace_memory: {workspace_memory}
- long_term_memory: {long_term_memory}
- agent_state: {agent_state}
- codex_brief: {codex_brief}
- skill_spec: {skill_spec}
- lib_interfaces: {lib_interfaces}
- event_type: {event_type}
- event_data: {event_data}
- time_context: {time_context}
Rules:
1. A simple task gets one direct action or a tiny batch.
2. A complex task gets a workflow with a short plan and ordered steps.
3. Keep the codex_brief behaviour: preserve the requested artifacts, reuse context first, verify outputs before finishing.
4. Reuse existing lib_* skills first; when one is needed, create it and use it in the same answer.
5. For local domains (STL, voice, family care, video, image, office, table, RNN, MCP, Arduino, or computer ops) prefer the matching local skill over cloud-heavy planning.
6. Respect the security policy and never delete files permanently.
7. Prefer direct actions to browser automation.
8. Reuse earlier workflow outputs through workflow.named references.
9. Save explicit output paths when creating artifacts.
10. Use run/command/python/file/computer/download/image_search/image_generate/browser_task/table/office/environment/skill/lib_call as needed; commands run in bash, code in python3.
11. After task_completed, return only the remaining repair steps or a short completion message.)";

// Strings are inserted without quotes; objects, arrays, numbers and booleans become compact JSON
// text, so a key holding structured JSON still renders.
std::string field(const Json& bundle, const char* key) {
    const Json* v = json_get(bundle, key);
    if (!v || v->is_null()) return "";
    return v->is_string() ? v->get<std::string>() : compact_json(*v);
}

} // namespace

// A view of a compile-time constant, valid for the whole program.
std::string_view main_prompt_template() {
    return kMainPrompt;
}

std::string render_main_prompt(const Json& bundle, std::string_view event_type) {
    // Uses event_json, the capped text in the bundle, rather than the raw event data.
    return render_main_prompt(bundle, event_type, field(bundle, "event_json"));
}

std::string render_main_prompt(const Json& bundle, std::string_view event_type, std::string_view event_json) {
    // Each template placeholder needs an entry here; one left out would stay in the prompt as
    // literal text, since other braces are left untouched. event_type and the given event text are
    // inserted as passed, without a length cap.
    return render_prompt_template(kMainPrompt, {{"memory", field(bundle, "memory_json")},
                                                {"ui_memory", field(bundle, "ui_memory_json")},
                                                {"schedule", field(bundle, "schedule_json")},
                                                {"esp", field(bundle, "esp_json")},
                                                {"context_memory", field(bundle, "context_json")},
                                                {"workspace_memory", field(bundle, "workspace_memory_json")},
                                                {"long_term_memory", field(bundle, "long_term_memory_json")},
                                                {"agent_state", field(bundle, "agent_state_json")},
                                                {"codex_brief", field(bundle, "codex_brief_json")},
                                                {"skill_spec", field(bundle, "skill_spec")},
                                                {"lib_interfaces", field(bundle, "lib_interfaces")},
                                                {"event_type", std::string(event_type)},
                                                {"event_data", std::string(event_json)},
                                                {"time_context", field(bundle, "time_context_json")}});
}

} // namespace dz::agent
