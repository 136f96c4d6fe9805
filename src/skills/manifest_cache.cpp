/*
 * Keeps one JSON file that serves two caches: the manifest entries of the last reload, with the
 * file stamps of every skill folder, and a table of definition names keyed by text digest.
 * save_skill_manifest_cache rewrites only the version, root and entries keys, and save_definitions
 * rewrites only the definitions key, so neither write drops the other's data.
 * load_skill_manifest_cache trusts the record only when the folders found now match it position by
 * position and every stamp is equal and old enough. Any difference yields nullopt, which sends the
 * caller to a reload. The definitions table is also mirrored in memory under a mutex.
 */
#include "skills/manifest_cache.hpp"

#include "core/json_store.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

#include <chrono>
#include <mutex>

namespace dz::skills {

namespace {

// A record written under another version number is never loaded back.
constexpr int kVersion = 1;
constexpr std::int64_t kSettledNs = 1'000'000'000; // a change within this long may share a clock tick
constexpr std::size_t kDefinitionsLimit = 2000;

Json stamp_json(const FileStamp& s) {
    return Json::array({s.exists, s.mtime_ns, s.size, s.inode});
}

// Anything other than a four-element array holding the expected types yields a default FileStamp
// instead of throwing.
FileStamp stamp_from(const Json& j) {
    FileStamp s;
    if (!j.is_array() || j.size() != 4) return s;
    try {
        s.exists = j[0].get<bool>();
        s.mtime_ns = j[1].get<std::int64_t>();
        s.size = j[2].get<std::uint64_t>();
        s.inode = j[3].get<std::uint64_t>();
    } catch (const std::exception&) {
        return FileStamp{};
    }
    return s;
}

// A missing file counts as settled. An existing one is settled only when its modification time is
// at least one second before now, so a file changed 0.4 s ago is unsettled and keeps the cache
// from being used.
bool settled(const FileStamp& s, std::int64_t now) {
    return !s.exists || now - s.mtime_ns >= kSettledNs;
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::mutex g_definitions_mu;
Json* g_definitions = nullptr; // loaded on first use, then kept

// The caller must hold g_definitions_mu. A stored "definitions" value that is not an object is
// replaced by an empty object.
Json& definitions_locked() {
    if (!g_definitions) {
        Json stored = load_json(skill_manifest_cache_file()).value("definitions", Json::object());
        g_definitions = new Json(stored.is_object() ? stored : Json::object());
    }
    return *g_definitions;
}

} // namespace

fs::path skill_manifest_cache_file() {
    return data_file("skill_manifest_cache.json");
}

void save_skill_manifest_cache(const fs::path& base, const fs::path& repo,
                               const std::vector<CachedSkill>& skills) {
    // The entries keep the order of skills, and the loader compares them by position with
    // locate_skill_folders, so entries in any other order simply fail its check.
    Json entries = Json::array();
    for (const auto& s : skills)
        entries.push_back(Json{{"folder", s.location.folder},
                               {"dir", s.location.dir.string()},
                               {"root", s.location.root.string()},
                               {"py_path", s.location.py_path.string()},
                               {"dir_stamp", stamp_json(s.dir_stamp)},
                               {"module_stamp", stamp_json(s.module_stamp)},
                               {"readme_stamp", stamp_json(s.readme_stamp)},
                               {"file_alias", s.file_alias},
                               {"py_file", s.py_file},
                               {"exports", s.exports},
                               {"load_error", s.load_error}});
    update_json(skill_manifest_cache_file(), [&](Json& doc) {
        if (!doc.is_object()) doc = Json::object();
        doc["version"] = kVersion;
        doc["base"] = base.string();
        doc["repo"] = repo.string();
        doc["entries"] = entries;
    });
}

std::optional<std::vector<ManifestEntry>> load_skill_manifest_cache(const fs::path& base,
                                                                    const fs::path& repo) {
    // Version, base and repo must all equal what is asked for; otherwise the record was made for
    // other roots.
    const Json doc = load_json(skill_manifest_cache_file());
    if (json_num(doc, "version") != kVersion || json_str(doc, "base") != base.string() ||
        json_str(doc, "repo") != repo.string())
        return std::nullopt;
    const Json* entries = json_get(doc, "entries");
    if (!entries || !entries->is_array()) return std::nullopt;
    const std::vector<SkillLocation> found = locate_skill_folders(base, repo);
    // Adding or removing a folder changes the count, which rejects the whole record.
    if (found.size() != entries->size()) return std::nullopt;
    const std::int64_t now = now_ns();
    std::vector<ManifestEntry> out;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const Json& e = (*entries)[i];
        const SkillLocation& loc = found[i];
        if (loc.folder != json_str(e, "folder") || loc.dir.string() != json_str(e, "dir") ||
            loc.root.string() != json_str(e, "root") || loc.py_path.string() != json_str(e, "py_path"))
            return std::nullopt;
        // Stamps are read fresh from disk and compared with the recorded ones. The readme and
        // source texts also come from this fresh read; only the exports and load error come from
        // the record.
        DiscoveredSkill d = read_skill_folder(loc);
        if (d.dir_stamp != stamp_from(e.value("dir_stamp", Json())) ||
            d.module_stamp != stamp_from(e.value("module_stamp", Json())) ||
            d.readme_stamp != stamp_from(e.value("readme_stamp", Json())))
            return std::nullopt;
        // Even equal stamps are refused while a file is too recent, because a second change within
        // the same clock tick could leave its stamp unchanged.
        if (!settled(d.dir_stamp, now) || !settled(d.module_stamp, now) || !settled(d.readme_stamp, now))
            return std::nullopt;
        ManifestEntry m = manifest_entry_of(d);
        m.exports = strings_of(e.value("exports", Json::array()));
        m.load_error = json_str(e, "load_error");
        out.push_back(std::move(m));
    }
    return out;
}

std::optional<std::vector<std::string>> cached_definitions(const std::string& digest) {
    std::lock_guard lk(g_definitions_mu);
    const Json& defs = definitions_locked();
    auto it = defs.find(digest);
    // A missing digest, or a stored value that is not an array, counts as a miss.
    if (it == defs.end() || !it->is_array()) return std::nullopt;
    return strings_of(*it);
}

void save_definitions(const std::vector<std::pair<std::string, std::vector<std::string>>>& found) {
    if (found.empty()) return;
    {
        std::lock_guard lk(g_definitions_mu);
        Json& defs = definitions_locked();
        // The table is never trimmed entry by entry. When the additions would push it past 2000 it
        // is emptied first, so 1990 stored plus 15 new leaves just the 15.
        if (defs.size() + found.size() > kDefinitionsLimit) defs = Json::object();
        for (const auto& [digest, names] : found)
            defs[digest] = names;
    }
    // The file is written after the lock is released. Its own table is checked against the limit
    // separately, because its count can differ from the memory copy.
    update_json(skill_manifest_cache_file(), [&](Json& doc) {
        if (!doc.is_object()) doc = Json::object();
        Json& defs = doc["definitions"];
        if (!defs.is_object() || defs.size() + found.size() > kDefinitionsLimit) defs = Json::object();
        for (const auto& [digest, names] : found)
            defs[digest] = names;
    });
}

std::vector<std::string> strings_of(const Json& list) {
    std::vector<std::string> out;
    // Input that is not an array gives an empty list.
    if (list.is_array())
        for (const auto& v : list)
            if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

} // namespace dz::skills
