/*
 * Keeps the loaded skill libraries and their manifest in step with the folders on disk.
 * refresh_external_libs holds g_lib_lock and checks the cached state against file stamps. When the
 * state is stale it reloads every located skill: each module loads on a bounded worker, its
 * exports or error go into a ManifestEntry, and its handle is registered under the folder and file
 * aliases. The new tables go to the interpreter and to g_served, after which store copies, the
 * catalog file and the saved manifest are written. manifest_tables answers from memory or from the
 * saved manifest, and execute_lib_call resolves a library name loosely and runs one function under
 * a time limit.
 */
#include "skills/library.hpp"

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "skills/call_runner.hpp"
#include "skills/catalog.hpp"
#include "skills/discovery.hpp"
#include "skills/manifest_cache.hpp"
#include "skills/names.hpp"
#include "tasks/task_store.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace dz::skills {

namespace {

// A file changed again within the same tick of the file system's clock keeps its stamp; what was read
// less than this long after its last change is compared by content until that much time has passed.
constexpr std::int64_t kRacyWindowNs = 1'000'000'000;

// One watch is kept per located skill from the last reload. It holds the texts that were read, so
// entries marked racy can be compared by content.
struct Watch {
    fs::path dir, py_path, readme_path;
    FileStamp dir_stamp, module_stamp, readme_stamp;
    std::string source, readme; // what was read, for the content comparison of racy entries
    bool racy = false;
};

// valid is cleared before each reload and set only afterwards. If the reload ends in an exception,
// the next call therefore reloads again.
struct CacheState {
    Tables tables = std::make_shared<LibTables>();
    bool valid = false;
    fs::path base, repo;
    FileStamp base_stamp, repo_stamp;
    std::vector<SkillLocation> locations;
    std::vector<Watch> watches;
    bool published = false; // libraries were handed to the interpreter at least once
};

std::mutex g_lib_lock; // one reload at a time, and the cache state
CacheState& state() {
    static auto* s = new CacheState(); // worker threads may outlive static destruction
    return *s;
}
std::mutex g_tables_mu; // the served tables, readable while a reload holds g_lib_lock
Tables g_served = std::make_shared<LibTables>();
// The value is atomic so that set_skill_load_timeout can change it without taking g_lib_lock.
std::atomic<double> g_load_timeout{SKILL_LOAD_TIMEOUT_SEC};

Tables served_tables() {
    std::lock_guard lk(g_tables_mu);
    return g_served;
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Example: an mtime at 10.0 s read at 10.4 s differs by 0.4 s, which is under one second, so the
// entry is racy. A missing entry is never racy.
bool racy(const FileStamp& s, std::int64_t read_at) {
    return s.exists && read_at - s.mtime_ns < kRacyWindowNs;
}

// Stamps are compared first because they are cheap. Racy watches then re-read both files and
// compare their texts. A watch stops being racy once all three stamps are a full window older than
// the check time, and from then on stamps alone decide.
bool watch_still_valid(Watch& w, std::int64_t now) {
    if (stamp_of(w.dir) != w.dir_stamp || stamp_of(w.py_path) != w.module_stamp ||
        stamp_of(w.readme_path) != w.readme_stamp)
        return false;
    if (!w.racy) return true;
    if (read_text_lenient(w.py_path) != w.source || read_text_lenient(w.readme_path) != w.readme)
        return false;
    if (!racy(w.module_stamp, now) && !racy(w.readme_stamp, now) && !racy(w.dir_stamp, now)) w.racy = false;
    return true;
}

bool cache_current(CacheState& s) {
    // The cache is also invalid when base_dir or the store path now resolves somewhere else.
    if (!s.valid || s.base != base_dir() || s.repo != skill_repo_dir()) return false;
    FileStamp b = stamp_of(s.base), r = stamp_of(s.repo);
    // A changed stamp on a top folder only triggers a fresh locate. Only a different location list
    // invalidates the cache, and the new stamps are then adopted so the scan is not repeated on
    // every call.
    if (b != s.base_stamp || r != s.repo_stamp) {
        if (locate_skill_folders(s.base, s.repo) != s.locations) return false;
        s.base_stamp = b;
        s.repo_stamp = r;
    }
    const std::int64_t now = now_ns();
    for (auto& w : s.watches)
        if (!watch_still_valid(w, now)) return false;
    return true;
}

// Both the folder and the file alias are part of the name, so two skills with the same module file
// name get different Python module names.
std::string unique_module_name(const DiscoveredSkill& d) {
    return "ext_" + d.folder + "_" + d.file_alias;
}

// Loads one module on a worker with the load time limit. The answer is shared with the worker, which
// may still be running when the limit has passed.
python::ModuleLoad load_one(const DiscoveredSkill& d) {
    // An oversized source is never handed to a worker, because read_skill_folder kept only its
    // first LIB_SOURCE_MAX_BYTES.
    if (d.source_too_large) {
        python::ModuleLoad out;
        out.error = fmt::format("module file larger than {} bytes", LIB_SOURCE_MAX_BYTES);
        return out;
    }
    auto result = std::make_shared<python::ModuleLoad>();
    // The name, path and source are copied into the lambda, so a worker that outlives the time
    // limit never reads the caller's locals.
    const std::string name = unique_module_name(d), path = d.py_path.string(), source = d.full_source;
    const double limit = g_load_timeout.load();
    if (!run_bounded([result, name, path, source] { *result = python::load_module(name, path, source); },
                     limit, true)) {
        python::ModuleLoad out;
        out.error = fmt::format("skill load timed out after {:g} s", limit);
        return out;
    }
    return *result;
}

// An existing alias is replaced in place, which keeps the table order; otherwise the alias is
// appended. A folder lib_x with module lib_x.py ends up as a single entry, not two.
void put_alias(std::vector<std::pair<std::string, python::ModuleHandle>>& libs, const std::string& alias,
               const python::ModuleHandle& module) {
    for (auto& [name, m] : libs)
        if (name == alias) {
            m = module;
            return;
        }
    libs.emplace_back(alias, module);
}

struct Reloaded {
    Tables tables;
    std::vector<CachedSkill> cached;
    bool cancelled = false;
    std::string cancel_text;
};

Reloaded reload(CacheState& s) {
    s.base = base_dir();
    // The stamps of the top folders are taken before locating, so a change made during the scan
    // makes the next cache_current locate again.
    s.repo = skill_repo_dir();
    s.base_stamp = stamp_of(s.base);
    s.repo_stamp = stamp_of(s.repo);
    s.locations = locate_skill_folders(s.base, s.repo);
    s.watches.clear();

    auto tables = std::make_shared<LibTables>();
    Reloaded out;
    // read_at is taken once, before any file is read, so it is never later than any actual read.
    // Racy marking therefore errs toward content comparison.
    const std::int64_t read_at = now_ns();
    for (const auto& loc : s.locations) {
        DiscoveredSkill d = read_skill_folder(loc);
        Watch w{d.dir,          d.py_path,     d.dir / "read.txt", d.dir_stamp, d.module_stamp,
                d.readme_stamp, d.full_source, d.full_readme,      false};
        w.racy = racy(d.dir_stamp, read_at) || racy(d.module_stamp, read_at) || racy(d.readme_stamp, read_at);
        s.watches.push_back(std::move(w));

        python::ModuleLoad load = load_one(d);
        // A cancelled load does not stop the loop: the remaining skills are still loaded, and the
        // last cancel text is kept.
        if (load.cancelled) {
            out.cancelled = true;
            out.cancel_text = load.error;
        }
        ManifestEntry e = manifest_entry_of(d);
        if (load.ok) {
            e.exports = load.exports;
            // Exports are capped at LIB_EXPORTS_LIMIT, keeping the first ones in the order the
            // loader returned them.
            if (e.exports.size() > LIB_EXPORTS_LIMIT) e.exports.resize(LIB_EXPORTS_LIMIT);
        } else {
            e.load_error = load.error.empty() ? "load failed" : load.error;
        }
        // A module that was created is kept even when its code failed part way.
        if (load.module) {
            put_alias(tables->libs, e.folder, load.module);
            put_alias(tables->libs, e.file_alias, load.module);
        }
        out.cached.push_back(CachedSkill{loc, d.dir_stamp, d.module_stamp, d.readme_stamp, e.file_alias,
                                         e.py_file, e.exports, e.load_error});
        tables->meta.push_back(std::move(e));
    }
    out.tables = tables;
    return out;
}

// Store copies of the working folders, and the catalog file for the dashboard.
void after_reload(const LibTables& tables) {
    // Only working-folder skills that loaded without error are copied to the store, so a broken
    // edit does not replace the stored copy.
    for (const auto& e : tables.meta)
        if (e.load_error.empty() && e.root == base_dir()) snapshot_skill_folder(e.folder);
    // A failure to build or write the catalog is only logged and never fails the reload.
    try {
        write_skill_catalog_file(build_skill_catalog(tables));
    } catch (const std::exception& e) {
        log_warn(std::string("[SKILL_CATALOG][write_error] ") + e.what(), "skill");
    }
}

std::vector<std::string> sorted_aliases(const LibTables& t) {
    std::vector<std::string> names;
    for (const auto& [alias, m] : t.libs)
        names.push_back(alias);
    std::sort(names.begin(), names.end());
    return names;
}

// Example: 30 aliases with a limit of 24 lists the first 24, joined by ", ".
std::string joined_or_none(const std::vector<std::string>& names, std::size_t limit) {
    if (names.empty()) return "(none)";
    std::vector<std::string> head(names.begin(), names.begin() + std::min(limit, names.size()));
    return join(head, ", ");
}

} // namespace

// module_alias repeats folder. py_path, dir and root are left out of the JSON form.
Json ManifestEntry::to_json() const {
    return Json{{"folder", folder},   {"module_alias", folder},  {"file_alias", file_alias},
                {"py_file", py_file}, {"readme", readme},        {"source", source},
                {"exports", exports}, {"load_error", load_error}};
}

Json LibTables::manifest_json() const {
    Json list = Json::array();
    for (const auto& e : meta)
        list.push_back(e.to_json());
    return list;
}

Tables refresh_external_libs(bool force) {
    // The reload that is running waits for this very module: serve the tables it started from.
    if (current_call_context().in_load) return served_tables();
    std::unique_lock lk(g_lib_lock);
    CacheState& s = state();
    // Without force, a current cache returns the same tables without reloading anything.
    if (!force && cache_current(s)) return s.tables;
    s.valid = false;
    Reloaded r = reload(s);
    s.tables = r.tables;
    {
        std::lock_guard tlk(g_tables_mu);
        g_served = r.tables;
    }
    // Publishing is skipped only while nothing has ever been published. After that, even an empty
    // table is published, so removed skills drop out of the interpreter.
    if (!r.tables->libs.empty() || s.published) {
        python::publish_libraries(r.tables->libs);
        s.published = true;
    }
    after_reload(*r.tables);
    // A load cut short by a stop request is tried again by the next refresh.
    s.valid = !r.cancelled;
    // The manifest cache is saved only after a complete reload. On cancellation the exception is
    // thrown after the tables were already published and served, so the partial tables stay in
    // use.
    if (!r.cancelled) save_skill_manifest_cache(s.base, s.repo, r.cached);
    if (r.cancelled) throw tasks::TaskCancelledError(r.cancel_text);
    return r.tables;
}

// The lock scope ends before refresh_external_libs is called, because that function takes the same
// non-recursive mutex.
Tables manifest_tables() {
    if (current_call_context().in_load) return served_tables();
    {
        std::lock_guard lk(g_lib_lock);
        CacheState& s = state();
        if (cache_current(s)) return s.tables;
        // Tables built from the saved manifest carry metadata only, with an empty libs list, and
        // they are not stored in the cache state.
        if (auto recorded = load_skill_manifest_cache(base_dir(), skill_repo_dir())) {
            auto tables = std::make_shared<LibTables>();
            tables->meta = std::move(*recorded);
            return tables;
        }
    }
    return refresh_external_libs();
}

Json refresh_lib_skills() {
    return refresh_external_libs()->manifest_json();
}

void set_skill_load_timeout(double seconds) {
    // A zero or negative value restores the default of SKILL_LOAD_TIMEOUT_SEC.
    g_load_timeout = seconds > 0 ? seconds : SKILL_LOAD_TIMEOUT_SEC;
}

void invalidate_skill_tables() {
    std::lock_guard lk(g_lib_lock);
    // Only forces the next refresh to reload; the served tables stay unchanged until then.
    state().valid = false;
}

// ---- usability ------------------------------------------------------------------------------------------

namespace {

// The pattern of a function whose body calls itself right away, per export name, compiled once: the skill
// tables are checked on every request, and a compile with JIT costs more than the match.
std::shared_ptr<const Regex> self_call_pattern(const std::string& name) {
    constexpr std::size_t kMaxPatterns = 512;
    static std::mutex mu;
    static std::map<std::string, std::shared_ptr<const Regex>> compiled;
    std::lock_guard lock(mu);
    if (auto it = compiled.find(name); it != compiled.end()) return it->second;
    // At 512 entries the whole map is cleared rather than evicting single entries.
    if (compiled.size() >= kMaxPatterns) compiled.clear();
    // Matches "def name(...) ...:" followed within 260 characters by "name(" again, ignoring case
    // and with "." also matching newlines. For example, "def run():\n    return run()" matches.
    auto pattern = std::make_shared<const Regex>("def\\s+" + name + "\\s*\\([^)]*\\)[^:\\n]*:.{0,260}?\\b" +
                                                     name + "\\s*\\(",
                                                 Regex::icase | Regex::dotall);
    compiled.emplace(name, pattern);
    return pattern;
}

bool usable(const std::string& load_error, const std::vector<std::string>& exports, const std::string& source,
            const std::string& readme) {
    if (!load_error.empty() || exports.empty()) return false;
    const std::string text = to_lower(source + "\n" + readme);
    for (const char* marker : {"# code to", "todo", "placeholder", "not implemented", "pass\n", "pass\r"})
        if (text.find(marker) != std::string::npos) return false;
    for (const auto& name : exports) {
        // A function whose body calls itself right away does nothing but recurse.
        if (self_call_pattern(name)->matches(source)) return false;
    }
    return true;
}

std::vector<std::string> string_list(const Json& list) {
    std::vector<std::string> out;
    if (list.is_array())
        for (const auto& v : list)
            if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

} // namespace

bool is_skill_meta_usable(const ManifestEntry& e) {
    return usable(e.load_error, e.exports, e.source, e.readme);
}

bool is_skill_meta_usable(const Json& e) {
    return usable(json_str(e, "load_error"), string_list(e.value("exports", Json::array())),
                  json_str(e, "source"), json_str(e, "readme"));
}

const ManifestEntry* active_skill_entry(const LibTables& tables, std::string_view name) {
    // The trimmed name and, when normalisation succeeds, its folder form are both tried against
    // the folder and the file alias. The first entry in manifest order wins.
    std::set<std::string> wanted{trim(name)};
    try {
        wanted.insert(normalize_lib_folder_name(name));
    } catch (const std::invalid_argument&) {
    }
    for (const auto& e : tables.meta)
        if (wanted.count(e.folder) || wanted.count(e.file_alias)) return &e;
    return nullptr;
}

bool usable_active_skill_exists(std::string_view name) {
    // manifest_tables may answer from the saved manifest without loading any module, so this check
    // uses recorded exports and errors only.
    Tables tables = manifest_tables();
    const ManifestEntry* entry = active_skill_entry(*tables, name);
    return entry && is_skill_meta_usable(*entry);
}

// ---- resolution and calls ---------------------------------------------------------------------------------

std::pair<std::string, python::ModuleHandle> resolve_library_module(const LibTables& tables,
                                                                    std::string_view name_in) {
    const std::string name(name_in);
    // An exact alias match is tried first.
    if (trim(name).empty()) return {"", nullptr};
    for (const auto& [alias, module] : tables.libs)
        if (alias == name) return {alias, module};
    // Case-insensitive: for aliases equal but for case, the first in table order wins.
    std::map<std::string, std::size_t> folded;
    for (std::size_t i = 0; i < tables.libs.size(); ++i)
        folded.emplace(to_lower(tables.libs[i].first), i);

    // Candidates are then tried without regard to case, in this order: the name itself; the name
    // with dashes and spaces turned to "_" and the outer underscores trimmed; the normalised
    // folder; the folder without LIB_PREFIX; and the name with the prefix added or removed. For
    // example, " my tool " becomes "_my_tool_" and then "my_tool".
    std::vector<std::string> candidates{name};
    std::string dashed = replace_all(replace_all(name, "-", "_"), " ", "_");
    std::size_t b = dashed.find_first_not_of('_'), e = dashed.find_last_not_of('_');
    candidates.push_back(b == std::string::npos ? "" : dashed.substr(b, e - b + 1));
    try {
        std::string folder = normalize_lib_folder_name(name);
        candidates.push_back(folder);
        candidates.push_back(folder.substr(LIB_PREFIX.size()));
    } catch (const std::invalid_argument&) {
    }
    candidates.push_back(name.rfind(LIB_PREFIX, 0) == 0 ? name.substr(LIB_PREFIX.size())
                                                        : std::string(LIB_PREFIX) + name);
    std::set<std::string> tried;
    for (const auto& c : candidates) {
        const std::string key = to_lower(c);
        if (key.empty() || !tried.insert(key).second) continue;
        auto it = folded.find(key);
        if (it != folded.end()) return {tables.libs[it->second].first, tables.libs[it->second].second};
    }
    return {"", nullptr};
}

OpResult execute_lib_call(std::string_view lib_name, std::string_view func_name, const Json& args,
                          const Json& kwargs, double timeout_sec) {
    // Without force, this reloads only when something on disk has changed.
    Tables tables = refresh_external_libs();
    auto [alias, module] = resolve_library_module(*tables, lib_name);
    if (!module) {
        std::vector<std::string> aliases = sorted_aliases(*tables);
        std::string message = fmt::format("library not found: {}. available libraries: {}", lib_name,
                                          joined_or_none(aliases, 24));
        const std::string wanted = to_lower(lib_name);
        std::vector<std::string> suggestions;
        for (const auto& a : aliases) {
            const std::string lower = to_lower(a);
            // Suggestions are aliases that contain the wanted name, or are contained in it,
            // ignoring case; at most 12 are shown.
            if (!wanted.empty() &&
                (lower.find(wanted) != std::string::npos || wanted.find(lower) != std::string::npos))
                suggestions.push_back(a);
        }
        if (!suggestions.empty()) message += ". suggestions: " + joined_or_none(suggestions, 12);
        return OpResult::failure(message);
    }
    const std::string label = fmt::format("{}.{}", lib_name, func_name);
    // The call depth comes from the current call context, so nested skill calls stop at
    // LIB_CALL_MAX_DEPTH levels.
    if (current_call_context().depth >= LIB_CALL_MAX_DEPTH)
        return OpResult::failure(
            fmt::format("skill calls nest deeper than {} levels: {}", LIB_CALL_MAX_DEPTH, label));

    // The result holder and the module handle are captured by value, so a worker still running
    // after the time limit writes into memory it owns.
    auto call = std::make_shared<python::ModuleCall>();
    const std::string function(func_name);
    python::ModuleHandle held = module;
    if (!run_bounded([call, held, function, args,
                      kwargs] { *call = python::call_module_function(held, function, args, kwargs); },
                     timeout_sec)) {
        std::string error = fmt::format("skill call timed out after {:g} s: {}", timeout_sec, label);
        log_error("[LIB_CALL][timeout] " + error, "skill");
        return OpResult::failure(error);
    }
    // A failed call leaves the switch and is logged and returned below.
    switch (call->status) {
    case python::ModuleCall::Status::ok:
        return OpResult::success(call->result);
    case python::ModuleCall::Status::missing_function:
        return OpResult::failure(fmt::format("function not found: {}.{}. exported functions: {}", alias,
                                             func_name, joined_or_none(call->callables, 28)));
    case python::ModuleCall::Status::failed:
        break;
    }
    log_error(fmt::format("[LIB_CALL][error] {}: {}", label, call->error), "skill");
    return OpResult::failure(call->error);
}

// exports and load_error are left empty here; reload fills one of them from the load result.
ManifestEntry manifest_entry_of(const DiscoveredSkill& d) {
    ManifestEntry e;
    e.folder = d.folder;
    e.file_alias = d.file_alias;
    e.py_file = d.py_file;
    e.readme = d.readme;
    e.source = d.source;
    e.py_path = d.py_path;
    e.dir = d.dir;
    e.root = d.root;
    return e;
}

} // namespace dz::skills
