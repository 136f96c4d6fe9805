#pragma once
// The three roots (program directory BASE, data directory DATA, work root WORK_ROOT), the files
// they hold, and the resolvers that turn a path given by a model, a caller or a user into an
// absolute path inside the permitted places.
#include "core/json.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace dz {

namespace fs = std::filesystem;

// Folder names whose relative paths are placed under the work root.
inline const std::vector<std::string> MUTABLE_RUNTIME_DIRS = {"data",    "runs",      "memory",
                                                              "outputs", "ai_memory", "tts_audio"};

// Start-up of the runtime core: fixes BASE (DOZUDE_HOME, else the executable's folder), creates the
// data directory and its folders, chooses the work root and normalises runtime_paths.json.
// Safe to call again: tests call it after changing DOZUDE_HOME and HOME.
void init_runtime();

fs::path base_dir();                       // BASE
fs::path data_dir();                       // BASE/assistant_data
fs::path work_root();                      // WORK_ROOT
fs::path home_dir();                       // the user's home folder ($HOME)
fs::path data_file(std::string_view name); // DATA/name
fs::path base_file(std::string_view name); // BASE/name
bool is_development_run();                 // BASE is a build tree of the project

// runtime_paths.json
Json ensure_runtime_paths_file();
Json get_runtime_paths_config();
Json set_runtime_paths_config(const Json& payload);
// The work-root setting: validates, creates the folders, switches WORK_ROOT and records it.
OpResult apply_work_root_setting(const Json& payload);

// Resolver answer: a path, or the exact failure text.
struct PathResult {
    bool ok = false;
    fs::path path;
    std::string error;
    explicit operator bool() const { return ok; }
};

// `resolve_safe_path`: inside BASE or WORK_ROOT. `value` may be any JSON (null = "path is required").
PathResult resolve_safe_path(const Json& value);
// `resolve_existing_source_path`: an existing file or folder anywhere.
PathResult resolve_existing_source_path(const Json& value);
// `resolve_user_writable_path`: not protected, inside one of the writable scope roots.
PathResult resolve_user_writable_path(const Json& value);
std::vector<fs::path> writable_scope_roots();

// Lexical helpers used by the resolvers.
fs::path place_relative_path(std::string_view text); // placing rule for relative paths
bool path_within(const fs::path& child, const fs::path& root);
fs::path canonical_or_lexical(const fs::path& p); // weakly_canonical, falling back to lexical normal

} // namespace dz
