#pragma once
// The skill libraries: the tables of loaded skills, their refresh, the resolution of a library name and
// `execute_lib_call`.
#include "core/json.hpp"
#include "python/modules.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dz::skills {

namespace fs = std::filesystem;

inline constexpr std::size_t LIB_EXPORTS_LIMIT = 80;
inline constexpr double LIB_CALL_TIMEOUT_SEC = 300.0; // a lib_call may ask for another limit
inline constexpr double SKILL_LOAD_TIMEOUT_SEC = 20.0;

// One published skill library, as the manifest lists it.
struct ManifestEntry {
    std::string folder; // also `module_alias`
    std::string file_alias;
    std::string py_file;
    std::string readme; // first 1200 characters
    std::string source; // first 2600 characters
    std::vector<std::string> exports;
    std::string load_error; // empty when the module loaded
    fs::path py_path;
    fs::path dir;
    fs::path root;
    Json to_json() const; // {folder, module_alias, file_alias, py_file, readme, source, exports, load_error}
};

struct DiscoveredSkill;
// The entry of a discovered folder, before its exports or load error are known.
ManifestEntry manifest_entry_of(const DiscoveredSkill& d);

// The manifest entries and the loaded modules (alias -> module, in table order). Replaced whole at every
// reload, never changed in place, so a caller keeps using the tables it received.
struct LibTables {
    std::vector<ManifestEntry> meta;
    std::vector<std::pair<std::string, python::ModuleHandle>> libs;
    Json manifest_json() const;
};
using Tables = std::shared_ptr<const LibTables>;

// `refresh_external_libs`: the current tables. The skill folders are read, and the modules executed
// anew, only when something under them changed on disk since the last reload (or `force`); a reload
// snapshots the working folders into the skill store and rewrites the skill catalog file. Inside the
// loading of a skill module the tables of before that reload are served (the reload is waiting for the
// module). Raises TaskCancelledError when a module's loading was stopped by a stop request.
Tables refresh_external_libs(bool force = false);
// The manifest alone, for views that call nothing (catalog, prompt texts, listings): the tables of the
// last reload when still current, else the manifest a reload recorded on disk when nothing changed
// since, else a reload. Its `libs` may be empty.
Tables manifest_tables();
// `refresh_lib_skills`: the manifest list.
Json refresh_lib_skills();

bool is_skill_meta_usable(const ManifestEntry& entry);
bool is_skill_meta_usable(const Json& entry);
// `active_skill_entry`: the manifest entry whose folder, module alias or file alias equals `name` or its
// normalised folder name.
const ManifestEntry* active_skill_entry(const LibTables& tables, std::string_view name);
// Whether the manifest holds a usable active skill of this name (the skill writers leave it alone).
bool usable_active_skill_exists(std::string_view name);

// `resolve_library_module`: (resolved alias, module), the module null when nothing matches.
std::pair<std::string, python::ModuleHandle> resolve_library_module(const LibTables& tables,
                                                                    std::string_view name);

// `execute_lib_call`. The function runs on a worker thread for at most `timeout_sec`; an exception,
// SystemExit, KeyboardInterrupt or a run past the limit is a failed result; TaskCancelledError passes.
OpResult execute_lib_call(std::string_view lib_name, std::string_view func_name, const Json& args = Json(),
                          const Json& kwargs = Json(), double timeout_sec = LIB_CALL_TIMEOUT_SEC);

// Time limits of module loading (tests shorten it); <= 0 restores the default.
void set_skill_load_timeout(double seconds);

// Forgets the cached tables, so the next refresh reloads (tests, and after the roots moved).
void invalidate_skill_tables();

} // namespace dz::skills
