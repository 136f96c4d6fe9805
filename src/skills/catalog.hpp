#pragma once
// The skill store mirror, the self-improvement history, archived copies, and the skill catalog that
// merges active, historical and archived skills (also written to skill_catalog.json for the dashboard).
#include "core/json.hpp"
#include "skills/library.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dz::skills {

namespace fs = std::filesystem;

inline constexpr std::size_t SELF_IMPROVEMENT_LIMIT = 120;
inline constexpr double SKILL_ARCHIVE_CACHE_SEC = 45.0;

fs::path self_improvement_file(); // the self-improvement history
fs::path skill_catalog_file();    // SKILL_CATALOG_FILE
// The folders searched for archived skill copies: the skill store, BASE/package_ready, BASE/release.
std::vector<fs::path> skill_archive_scan_roots();
// The exports the skill check may call as a harmless probe, in order of preference.
const std::vector<std::string>& skill_doctor_safe_exports();

// `snapshot_skill_folder`: the store copy's path, empty when the working folder does not exist.
fs::path snapshot_skill_folder(std::string_view folder);
// `collect_skill_repo_entry`: store entry, an empty object when the store has no copy.
Json collect_skill_repo_entry(std::string_view folder);

// `load_self_improvement_store` and `record_self_improvement` (the last 120 events kept).
Json load_self_improvement_store();
void record_self_improvement(const Json& entry);

// "Top-level exports of a source text": top-level function and class names, in source order, not
// beginning with "_", at most 80; none when the source does not parse.
std::vector<std::string> top_level_exports(const std::string& source);

// Call examples for a library (a lib_call action and a python action).
Json call_examples(const std::string& library, const std::vector<std::string>& exports);

// `discover_archived_skill_entries`: served from a cache younger than 45 s unless `force`; a cache whose
// entries changed or vanished on disk is never served.
Json discover_archived_skill_entries(bool force = false);
void forget_archive_cache(); // tests

// `build_skill_catalog` over the given tables; `list_skill_catalog` refreshes first.
Json build_skill_catalog(const LibTables& tables);
Json list_skill_catalog();
void write_skill_catalog_file(const Json& catalog); // a failure is ignored

} // namespace dz::skills
