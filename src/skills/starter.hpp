#pragma once
// The starter skill libraries that the system's own fixed workflows call. Their files are built into the
// program (from src/skills/starter/) and written into the program folder at start when neither the
// program folder nor the skill store has the skill, so a fresh installation, a build tree and a test's
// private program folder all have them, and a user's edits are never overwritten.
#include <string>
#include <string_view>
#include <vector>

namespace dz::skills {

struct StarterFile {
    std::string_view path; // relative: "lib_stl_workshop/stl_workshop.py"
    std::string_view content;
};
const std::vector<StarterFile>& starter_files(); // generated at build time

// The starter folders written by this call.
std::vector<std::string> ensure_starter_skills();

} // namespace dz::skills
