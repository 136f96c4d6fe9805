#pragma once
// How the workflow runner reads steps: step lists, step kinds, the action a step runs, titles, aliases
// and the limits of a body.
#include "core/json.hpp"

#include <initializer_list>
#include <string>

namespace dz::actions {

enum class StepKind { conditional, loop, sequence, action };

// The steps of a step list: a list as it is; an object whose values are the steps (each object value
// gets "id" = its key when it has none); a single step object or a text as a one-step list.
Json workflow_step_list(const Json& value);

// A text step holding a dict literal becomes that object; other texts become message actions.
Json text_step_to_object(const std::string& text);

// A step holding a "decision" object: the decision with the step's id, label and failure tolerance.
// A decision with a non-null "if" reads as a conditional, one with a "steps" list as a sequence; any
// other decision (branches, or a "when" condition) runs as an agent_decision action.
Json replace_decision_step(const Json& step);

StepKind workflow_step_kind(const Json& step);

// The action of an action step ("action" object; "action" text with "parameters"; or the step itself).
Json build_step_action(const Json& step);

// step title of a step (a text, an object or anything else).
std::string workflow_step_title(const Json& step);

// The canonical type of an action as far as titles and containers need it; empty when it has none.
std::string workflow_action_type(const Json& action);
bool is_container_action(const Json& action); // workflow, multi_skill, agent_decision

bool step_tolerates_failure(const Json& step); // continue_on_error, allow_failure or optional
std::string step_alias(const Json& step);      // "id", else "store_as", else "as"; empty for none

// The first of `keys` present with a non-null value, else null.
Json first_present(const Json& obj, std::initializer_list<const char*> keys);

// An integer limit: `fallback` when the value is not a number, else clamped to lo..hi.
int clamp_limit(const Json& value, int fallback, int lo, int hi);

} // namespace dz::actions
