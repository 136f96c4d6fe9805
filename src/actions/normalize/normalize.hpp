#pragma once
// Normalisation of action payloads into canonical action forms, and the payload tests.
#include "core/json.hpp"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dz::actions {

// `NORMALIZE_ACTION_MAX_DEPTH`: levels of nesting (workflow body, batch member, step, wrapped action).
inline constexpr int NORMALIZE_ACTION_MAX_DEPTH = 12;

// Fields that describe a step or a plan rather than an action's parameters.
const std::vector<std::string>& action_wrapper_meta_keys();

// Raised when a payload nests deeper than the normaliser's guard allows. The normaliser itself answers
// the guard message instead; callers keep the type for their own recursion guards.
class NormalizationDepthError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// `normalize_agent_output`: pure JSON -> JSON. `request_text` is the user's request when known.
Json normalize_agent_output(const Json& payload, std::string_view request_text = "");
// The same with a planner result that is compiled into a workflow when the payload holds nothing executable.
Json normalize_agent_output_with_plan(const Json& payload, const Json& plan_payload,
                                      std::string_view request_text);

// `normalize_runtime_action`, `normalize_workflow_step`, `normalize_workflow_payload`,
// `compile_plan_payload`.
Json normalize_runtime_action(const Json& action, std::string_view request_text = "",
                              const Json& step = Json());
Json normalize_workflow_step(const Json& step, std::string_view request_text = "");
Json normalize_workflow_payload(const Json& body, std::string_view request_text = "");
Json compile_plan_payload(const Json& plan_payload, std::string_view request_text = "");

bool payload_has_executable_steps(const Json& payload);
bool action_payload_is_actionable(const Json& payload);
std::vector<std::string>
collect_action_types(const Json& payload); // `collect_action_types` (sorted, distinct)

// `payload_quality_summary`: {"ok", "issues", "types"}.
Json payload_quality_summary(std::string_view request_text, const Json& payload);
// The informational-request test the quality summary applies (help, status, capability questions).
bool is_informational_request_text(std::string_view text);

// Default extensions of a requested output path.
const std::vector<std::string>& default_output_extensions();
// `extract_requested_output_path`: the last path in the request ending in one of `extensions` (the default
// list when empty); empty text when there is none.
std::string extract_requested_output_path(std::string_view request_text,
                                          const std::vector<std::string>& extensions = {});
// `resolve_output_path_for_action`: kind is office_word, office_powerpoint, office_excel, table, file,
// image_generate or any other name.
std::string resolve_output_path_for_action(std::string_view kind, const Json& payload,
                                           std::string_view request_text, std::string_view default_name);

// `unwrap_action_payload`: the action's own fields.
Json unwrap_action_payload(const Json& action, std::string_view type);
// `derive_office_action`: {"type": "office", "office": fields with app, operation, path and defaults}.
Json derive_office_action(const Json& fields, const Json& step = Json(), std::string_view request_text = "");
// `parse_embedded_json_payload`: an object or list written as text, else null.
Json parse_embedded_json_payload(std::string_view text);

} // namespace dz::actions
