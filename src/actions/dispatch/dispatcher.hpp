#pragma once
// The action document, type detection and the web-side executor.
#include "core/json.hpp"

#include <string>
#include <string_view>

namespace dz::actions {

std::string extract_json_fragment(std::string_view text);
Json parse_json_response(const Json& raw, const Json& fallback = Json());
Json extract_actions_payload(const Json& payload); // list of actions
std::string detect_action_type(const Json& action);
std::string infer_action_type(const Json& action);
std::string canonical_action_type(std::string_view type); // aliases applied
bool is_placeholder_path(std::string_view path);
bool is_placeholder_command(std::string_view command);
std::string public_action_summary(const Json& action);

// execute web action fallback: an ActionResult, a list of them, or null.
Json execute_web_action(const Json& action);
// Adds what execute_web_action answered to `answers`: each result of a list, or the one result; nulls are
// dropped.
void append_web_answers(Json& answers, Json answer);
// Runs the payload's actions one by one here; always a list. `timeout_sec` is what a desktop controller's
// worker would be given to run them; no desktop controller is built into this program.
Json execute_actions_for_web(const Json& payload, double timeout_sec = 60.0);

// The executor seen by the workflow runner: runs one action or each action of a list.
class ActionExecutor {
  public:
    virtual ~ActionExecutor() = default;
    virtual Json handle_ai(const Json& action, bool notify_completion) = 0;
};
// The executor of the web side: hands each action to the dispatcher.
class WebActionProxy : public ActionExecutor {
  public:
    Json handle_ai(const Json& action, bool notify_completion) override;
};

} // namespace dz::actions
