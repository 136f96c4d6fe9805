#pragma once
// The skill-writer role: one model run per missing skill, at most two at once, and the creation of the
// skills each writer answers with through the skill library.
#include "core/json.hpp"

#include <string_view>

namespace dz::agent {

inline constexpr int SKILL_WRITER_WORKERS = 2;

// `create_skills_from_writer_output`: one {ok, name, result} per object of the answer's `skills`.
// Code the Python check refuses is not handed on, and a usable skill of the same name is never
// overwritten unless `spec` asks for an update of that very skill.
Json create_skills_from_writer_output(const Json& writer_payload, const Json& spec = Json());

// Runs the writers for `specs` on SKILL_WRITER_WORKERS threads and answers the created-skill records in
// the order the writers finished.
Json run_skill_writers(const Json& specs, std::string_view request, std::string_view lib_interfaces,
                       std::string_view brief_mode);

} // namespace dz::agent
