/*
 * Builds the skill catalog from three sources: active skills from the loaded manifest tables,
 * historical skills from the self-improvement event log, and archived skill folders found by
 * scanning several roots on disk. Scan results are cached under g_archive_mu and reused while they
 * are younger than SKILL_ARCHIVE_CACHE_SEC and every module and read.txt stamp still matches.
 * Export names come from the interpreter, looked up first by source digest. Newly parsed results
 * queue in g_pending_definitions until flush_definitions saves them at the end of
 * discover_archived_skill_entries and build_skill_catalog.
 */
#include "skills/catalog.hpp"

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/json_store.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "python/modules.hpp"
#include "skills/discovery.hpp"
#include "skills/manifest_cache.hpp"
#include "skills/names.hpp"
#include "skills/safe_copy.hpp"

#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace dz::skills {

namespace {

// Entries at this depth or deeper are neither descended into nor taken as skills; direct children
// of a root have depth 0.
constexpr int kArchiveScanDepth = 12;
// Counted across all roots together: once passed, each remaining root stops at its first entry.
constexpr std::size_t kArchiveScanEntries = 20000;

std::string readme_of(const fs::path& dir) {
    return read_text_lenient(dir / "read.txt");
}

// The newer of the two mtimes in seconds, with a missing file counting as 0; a module at 5e9 ns
// and no readme give 5.0.
double modified_seconds(const FileStamp& a, const FileStamp& b) {
    std::int64_t ns = std::max(a.exists ? a.mtime_ns : 0, b.exists ? b.mtime_ns : 0);
    return static_cast<double>(ns) / 1e9;
}

Json string_array(const std::vector<std::string>& names) {
    Json out = Json::array();
    for (const auto& n : names)
        out.push_back(n);
    return out;
}

// ---- archive cache --------------------------------------------------------------------------------------

struct ArchivedFound {
    Json entry;
    FileStamp module_stamp, readme_stamp;
    fs::path py_path, readme_path;
};

struct ArchiveCache {
    std::vector<ArchivedFound> found;
    double filled = 0.0; // monotonic seconds
    bool filled_once = false;
};

std::mutex g_archive_mu;
ArchiveCache& archive_cache() {
    static auto* c = new ArchiveCache();
    return *c;
}

bool archive_cache_servable(const ArchiveCache& c) {
    // An empty result is never served, so a scan that found nothing is repeated on every call.
    if (!c.filled_once || c.found.empty()) return false;
    const double age = dz::clock().monotonic_seconds() - c.filled;
    if (age >= SKILL_ARCHIVE_CACHE_SEC) return false;
    // Only folders already found are checked, so a newly added archive folder shows up only after
    // the cache ages out or a forced scan.
    for (const auto& f : c.found)
        if (stamp_of(f.py_path) != f.module_stamp || stamp_of(f.readme_path) != f.readme_stamp) return false;
    return true;
}

std::optional<ArchivedFound> archived_entry(const fs::path& dir) {
    // A folder without a module file is not treated as an archived skill.
    std::optional<fs::path> py = module_file_of(dir);
    if (!py) return std::nullopt;
    ArchivedFound f;
    f.py_path = *py;
    f.readme_path = dir / "read.txt";
    f.module_stamp = stamp_of(f.py_path);
    f.readme_stamp = stamp_of(f.readme_path);
    const std::string folder = dir.filename().string();
    const std::string source = read_text_lenient(*py);
    const std::vector<std::string> exports = top_level_exports(source);
    f.entry = Json{{"folder", folder},
                   {"module_alias", folder},
                   {"file_alias", py->stem().string()},
                   {"py_file", py->filename().string()},
                   {"archive_path", dir.string()},
                   {"readme", short_text(readme_of(dir), 1200)},
                   {"source_preview", short_text(source, 1800)},
                   {"exports", string_array(exports)},
                   {"status", "archived"},
                   {"modified", modified_seconds(f.module_stamp, f.readme_stamp)},
                   {"call_examples", call_examples(folder, exports)}};
    return f;
}

std::vector<ArchivedFound> scan_archives() {
    std::map<std::string, ArchivedFound> best;
    std::size_t visited = 0;
    for (const fs::path& root : skill_archive_scan_roots()) {
        std::error_code ec;
        // symlink_status means a root that is a symlink, missing, or not a directory is skipped.
        if (!fs::is_directory(fs::symlink_status(root, ec))) continue;
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
        // An iteration error ends the walk of that root only.
        for (; !ec && it != end; it.increment(ec)) {
            if (++visited > kArchiveScanEntries) break;
            std::error_code sec;
            // Symlinks to directories and plain files are skipped.
            if (!fs::is_directory(it->symlink_status(sec)) || sec) continue;
            const std::string name = it->path().filename().string();
            if (name == "__pycache__" || it.depth() >= kArchiveScanDepth) {
                it.disable_recursion_pending();
                continue;
            }
            // Folders with other names are still descended into, and so are accepted skill
            // folders, so nested copies are found too.
            if (!is_plain_lib_folder_name(name)) continue;
            std::optional<ArchivedFound> f = archived_entry(it->path());
            if (!f) continue;
            // The latest modified copy of a folder name wins; a later-found one wins ties.
            auto at = best.find(name);
            if (at == best.end() || json_num(f->entry, "modified") >= json_num(at->second.entry, "modified"))
                best[name] = std::move(*f);
        }
    }
    // Comes out ordered by folder name, since it is built from the map.
    std::vector<ArchivedFound> out;
    for (auto& [name, f] : best)
        out.push_back(std::move(f));
    return out;
}

// ---- history --------------------------------------------------------------------------------------------

struct History {
    int count = 0;
    Json last = Json::object();
    std::string last_time;
    std::vector<std::string> operations; // the last 12
};

// Events are read in stored order, so last and last_time come from the most recently appended
// event for each folder. Events without an object entry or a folder are skipped, and a missing
// operation adds an empty string.
std::map<std::string, History> history_by_folder(const Json& store) {
    std::map<std::string, History> out;
    const Json* events = json_get(store, "events");
    if (!events || !events->is_array()) return out;
    for (const auto& ev : *events) {
        const Json* entry = json_get(ev, "entry");
        if (!entry || !entry->is_object()) continue;
        const std::string folder = json_str(*entry, "folder");
        if (folder.empty()) continue;
        History& h = out[folder];
        ++h.count;
        h.last = *entry;
        h.last_time = json_str(ev, "time");
        h.operations.push_back(json_str(*entry, "operation"));
        if (h.operations.size() > 12) h.operations.erase(h.operations.begin());
    }
    return out;
}

// Shallow: each top-level key of extra overwrites the target's, and a non-object extra changes
// nothing.
void merge_into(Json& target, const Json& extra) {
    if (!extra.is_object()) return;
    for (auto it = extra.begin(); it != extra.end(); ++it)
        target[it.key()] = it.value();
}

} // namespace

fs::path self_improvement_file() {
    return data_file("self_improvement.json");
}

fs::path skill_catalog_file() {
    return data_file("skill_catalog.json");
}

std::vector<fs::path> skill_archive_scan_roots() {
    // The order matters: with the tie rule in scan_archives, a copy under release beats an equally
    // recent one under the repo directory.
    return {skill_repo_dir(), base_dir() / "package_ready", base_dir() / "release"};
}

const std::vector<std::string>& skill_doctor_safe_exports() {
    static const std::vector<std::string> names = {"describe",       "health_check",   "status",
                                                   "list_examples",  "list_templates", "list_boards",
                                                   "list_functions", "version",        "self_test"};
    return names;
}

// Copies base_dir/folder into the skill repo, skipping unchanged files. Answers the target on
// success and an empty path for an invalid name, a working folder that is a symlink or not a
// directory, or a failed copy.
fs::path snapshot_skill_folder(std::string_view folder) {
    if (!is_plain_lib_folder_name(folder)) return {};
    const fs::path working = base_dir() / std::string(folder);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(working, ec))) return {};
    const fs::path target = skill_repo_dir() / std::string(folder);
    CopyReport r = copy_folder_safely(working, target, CopyOptions{.skip_unchanged = true});
    return r.ok ? target : fs::path();
}

namespace {

std::mutex g_pending_mu;
std::vector<std::pair<std::string, std::vector<std::string>>> g_pending_definitions;

// The list is swapped out under the lock and saved outside it, so other threads can keep queueing
// while it is written.
void flush_definitions() {
    std::vector<std::pair<std::string, std::vector<std::string>>> pending;
    {
        std::lock_guard lk(g_pending_mu);
        pending.swap(g_pending_definitions);
    }
    save_definitions(pending);
}

} // namespace

std::vector<std::string> top_level_exports(const std::string& source) {
    // Parsing needs the interpreter; the result is kept by digest of the text, also across processes.
    const std::string digest = sha256_hex(source, 32);
    std::vector<std::string> defs;
    if (auto known = cached_definitions(digest)) {
        defs = std::move(*known);
    } else {
        // A parse failure is queued as an empty list, so that text yields no exports until it
        // changes.
        defs = python::top_level_definitions(source).value_or(std::vector<std::string>{});
        std::lock_guard lk(g_pending_mu);
        g_pending_definitions.emplace_back(digest, defs);
    }
    std::vector<std::string> names;
    for (auto& n : defs) {
        // The cached list keeps every definition; dropping names that start with '_' and applying
        // LIB_EXPORTS_LIMIT happen only here.
        if (n.empty() || n[0] == '_') continue;
        names.push_back(std::move(n));
        if (names.size() >= LIB_EXPORTS_LIMIT) break;
    }
    return names;
}

Json collect_skill_repo_entry(std::string_view folder) {
    // An empty object for an invalid name or a folder without a module, so merge_into adds
    // nothing.
    if (!is_plain_lib_folder_name(folder)) return Json::object();
    const fs::path dir = skill_repo_dir() / std::string(folder);
    std::optional<fs::path> py = module_file_of(dir);
    if (!py) return Json::object();
    const std::string source = read_text_lenient(*py);
    return Json{{"repo_path", dir.string()},
                {"repo_py_file", py->filename().string()},
                {"repo_exports", string_array(top_level_exports(source))},
                {"repo_readme", short_text(readme_of(dir), 1200)},
                {"repo_source_preview", short_text(source, 1800)}};
}

Json load_self_improvement_store() {
    Json store = load_json(self_improvement_file());
    if (!store.is_object()) store = Json::object();
    // Guarantees the "events" array that history_by_folder and the catalog counts read.
    if (!store.contains("events") || !store["events"].is_array()) store["events"] = Json::array();
    return store;
}

void record_self_improvement(const Json& entry) {
    update_json(self_improvement_file(), [&](Json& store) {
        if (!store.is_object()) store = Json::object();
        if (!store.contains("events") || !store["events"].is_array()) store["events"] = Json::array();
        Json& events = store["events"];
        events.push_back(Json{{"time", timestamp()}, {"entry", entry}});
        // The oldest events are trimmed: with a limit of 100 and 103 stored, the first 3 are
        // erased.
        if (events.size() > SELF_IMPROVEMENT_LIMIT)
            events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(
                                                              events.size() - SELF_IMPROVEMENT_LIMIT));
    });
}

Json call_examples(const std::string& library_in, const std::vector<std::string>& exports) {
    const std::string library = library_in.empty() ? "lib_demo" : library_in;
    std::string function;
    // The preference order beats export order: exports {helper, run, ping} pick run. With none of
    // these present, the first export is used, or run when there are none.
    for (const char* preferred : {"bridge_task", "run", "describe", "ping", "main"})
        if (std::find(exports.begin(), exports.end(), preferred) != exports.end()) {
            function = preferred;
            break;
        }
    if (function.empty()) function = exports.empty() ? "run" : exports.front();
    return Json::array(
        {Json{{"type", "lib_call"},
              {"lib", library},
              {"function", function},
              {"args", Json::array()},
              {"kwargs", Json::object()}},
         Json{{"type", "python"},
              {"python_code", "result = libs[" + Json(library).dump() + "]." + function + "()"}}});
}

Json discover_archived_skill_entries(bool force) {
    std::lock_guard lk(g_archive_mu);
    ArchiveCache& c = archive_cache();
    // The scan runs while holding g_archive_mu, so concurrent callers wait for one scan instead of
    // repeating it.
    if (force || !archive_cache_servable(c)) {
        c.found = scan_archives();
        c.filled = dz::clock().monotonic_seconds();
        c.filled_once = true;
    }
    Json out = Json::array();
    for (const auto& f : c.found)
        out.push_back(f.entry);
    // Saves the digests queued while archived modules were parsed.
    flush_definitions();
    return out;
}

void forget_archive_cache() {
    std::lock_guard lk(g_archive_mu);
    // The next discover call rescans, since filled_once is false again.
    archive_cache() = ArchiveCache{};
}

Json build_skill_catalog(const LibTables& tables) {
    const Json store = load_self_improvement_store();
    const std::map<std::string, History> history = history_by_folder(store);
    const Json archived = discover_archived_skill_entries(false);
    // Pointers into archived, which stays unchanged until the function returns.
    std::map<std::string, const Json*> archive_by_folder;
    for (const auto& a : archived)
        archive_by_folder[json_str(a, "folder")] = &a;

    std::set<std::string> active_folders;
    Json active = Json::array();
    for (const auto& e : tables.meta) {
        active_folders.insert(e.folder);
        Json row{{"folder", e.folder},
                 {"module_alias", e.folder},
                 {"file_alias", e.file_alias},
                 {"py_file", e.py_file},
                 {"readme", short_text(e.readme, 1200)},
                 {"exports", string_array(e.exports)},
                 {"load_error", e.load_error},
                 {"status", e.load_error.empty() ? "active" : "load_error"},
                 {"call_examples", call_examples(e.folder, e.exports)}};
        // Adds only repo_-prefixed keys, which do not clash with the row's own.
        merge_into(row, collect_skill_repo_entry(e.folder));
        if (auto h = history.find(e.folder); h != history.end()) {
            row["history_count"] = h->second.count;
            row["last_improvement_time"] = h->second.last_time;
        }
        active.push_back(std::move(row));
    }

    Json historical = Json::array();
    // Only folders with history that are not currently loaded; a folder that has an archive copy
    // also appears again in archived_rows.
    for (const auto& [folder, h] : history) {
        if (active_folders.count(folder)) continue;
        const Json* archive = archive_by_folder.count(folder) ? archive_by_folder[folder] : nullptr;
        // Module name priority: the last event's module, then the archive's alias, then the folder
        // name.
        std::string module = json_str(h.last, "module");
        if (module.empty() && archive) module = json_str(*archive, "module_alias");
        if (module.empty()) module = folder;
        Json exports =
            archive ? archive->value("exports", Json::array()) : h.last.value("exports", Json::array());
        if (!exports.is_array()) exports = Json::array();
        Json row{{"folder", folder},
                 {"module_alias", module},
                 {"exports", exports},
                 {"last_time", h.last_time},
                 {"history_count", h.count},
                 {"operations", string_array(h.operations)},
                 {"load_error", json_str(h.last, "load_error")},
                 {"status", archive ? "archived_available" : "historical_only"},
                 {"archive_path", archive ? json_str(*archive, "archive_path") : ""},
                 {"readme", archive ? json_str(*archive, "readme") : ""},
                 {"call_examples", call_examples(module, strings_of(exports))}};
        merge_into(row, collect_skill_repo_entry(folder));
        historical.push_back(std::move(row));
    }

    Json archived_rows = Json::array();
    for (const auto& a : archived)
        if (!active_folders.count(json_str(a, "folder"))) archived_rows.push_back(a);

    const Json* events = json_get(store, "events");
    Json catalog{
        {"active_skills", active},
        {"historical_skills", historical},
        {"archived_skills", archived_rows},
        {"counts", Json{{"active", active.size()},
                        {"historical", historical.size()},
                        {"archived", archived_rows.size()},
                        {"self_improvement_events", events && events->is_array() ? events->size() : 0}}}};
    // Saves the digests queued by collect_skill_repo_entry for the repo copies.
    flush_definitions();
    return catalog;
}

Json list_skill_catalog() {
    return build_skill_catalog(*manifest_tables());
}

void write_skill_catalog_file(const Json& catalog) {
    save_json(skill_catalog_file(), catalog);
}

} // namespace dz::skills
