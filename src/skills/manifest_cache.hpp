#pragma once
// The manifest of the last reload, kept on disk between processes, so that a process that only lists
// skills (the command line's catalog, the prompt texts) neither starts the interpreter nor executes
// every module while nothing under the skill folders changed since that reload. The same file keeps the
// top-level definitions found in module texts, keyed by a digest of the text.
#include "core/json.hpp"
#include "skills/discovery.hpp"
#include "skills/library.hpp"

#include <optional>
#include <string>
#include <vector>

namespace dz::skills {

fs::path skill_manifest_cache_file(); // DATA/skill_manifest_cache.json

// One skill as the reload found and loaded it.
struct CachedSkill {
    SkillLocation location;
    FileStamp dir_stamp, module_stamp, readme_stamp;
    std::string file_alias, py_file;
    std::vector<std::string> exports;
    std::string load_error;
};

void save_skill_manifest_cache(const fs::path& base, const fs::path& repo,
                               const std::vector<CachedSkill>& skills);

// The recorded manifest when the skill folders found now are exactly the recorded ones and none of their
// files changed since (nor so recently that a change could hide inside the file system's clock tick);
// nullopt otherwise.
std::optional<std::vector<ManifestEntry>> load_skill_manifest_cache(const fs::path& base,
                                                                    const fs::path& repo);

// The recorded top-level definitions of module texts, by text digest; new ones are added in one write.
std::optional<std::vector<std::string>> cached_definitions(const std::string& digest);
void save_definitions(const std::vector<std::pair<std::string, std::vector<std::string>>>& found);

// The text elements of a JSON list, in order (other elements left out).
std::vector<std::string> strings_of(const Json& list);

} // namespace dz::skills
