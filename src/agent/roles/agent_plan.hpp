#pragma once
// The planner's plan: merged with the execution brief, written as text, searched for missing skills, and
// attached to the accepted payload as agent metadata.
#include "core/json.hpp"

#include <string>

namespace dz::agent {

// `merge_plan_with_codex_brief`: row defaults filled (non-object rows dropped), the brief's contract
// rows when no row is left, notes extended with the brief's lines (at most 10), `codex_brief` set.
Json merge_plan_with_codex_brief(const Json& plan_payload, const Json& brief);

// `make_plan_text`: brief lines (mode, requested artifacts), then one numbered line per plan row.
std::string make_plan_text(const Json& plan_payload);

// `skill_specs_from_plan`: {name, purpose, step_id} for every row that needs a skill nobody has yet.
// A row that asks for an update of its skill (`reuse_existing_skill` "update", or a skill action whose
// operation is an update) also carries `update` true and is kept even when a usable skill exists.
Json skill_specs_from_plan(const Json& plan_payload);

// `attach_agent_metadata`: a list payload becomes a `batch`, any other non-object a `message` holding
// its JSON text (1200); then `agent_task_id`, `agent_plan`, `agent_plan_text`, `agent_created_skills`.
Json attach_agent_metadata(const Json& payload, const Json& task_record, const Json& plan_payload,
                           const Json& created_skills);

} // namespace dz::agent
