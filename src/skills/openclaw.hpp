#pragma once
// Skills described by a SKILL.md file: inspected, copied into the data folder and wrapped in a generated
// skill library "lib_openclaw_{slug}" whose functions read the instructions, list and search the
// resources and run the skill's own scripts.
#include "core/json.hpp"

#include <filesystem>
#include <string>

namespace dz::skills {

namespace fs = std::filesystem;

inline constexpr std::size_t OPENCLAW_IMPORT_MAX_FILES = 5000;
inline constexpr std::string_view OPENCLAW_SCRIPT_HELPER = "run_openclaw_script";

fs::path openclaw_skills_dir(); // DATA/openclaw_skills

// `inspect_openclaw_skill`: the inspection record. Throws std::runtime_error for a missing path or a
// folder without an instruction file.
Json inspect_openclaw_skill(const fs::path& source_path);

// `import_openclaw_skill(source_path, library_root, storage_root)`: the import record. Throws like the
// inspection, and when the skill folder holds the storage or library folder (copying it would copy
// the copy) or cannot be copied.
Json import_openclaw_skill_into(const std::string& source_path, const fs::path& library_root,
                                const fs::path& storage_root);

// The generated wrapper module, bound to the imported copy's folder, name and description.
std::string openclaw_wrapper_module_text(const fs::path& imported_root, const std::string& name,
                                         const std::string& description);

// What the wrapper's `run_script` asks of the agent: runs a script of the imported copy at `root` (which
// must lie in the imported-skills folder) without a shell, with the command policy, a time limit of 5 to
// 600 s and the child's whole process group ended at the limit. Answers {ok, command, returncode, output}
// or {ok false, error}; a run past its limit throws std::runtime_error.
Json run_openclaw_script(const std::string& root, const std::string& script_name, const Json& args,
                         double timeout_sec);

} // namespace dz::skills
