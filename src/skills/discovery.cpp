/*
 * Finds skill folders in the working program folder and in the store, picks one module file per
 * folder, and reads the files with a size limit. locate_skill_folders only lists locations.
 * read_skill_folder then stamps and reads each one, taking the stamps before the reads, so a
 * change made during the read later shows up as a stamp mismatch.
 */
#include "skills/discovery.hpp"

#include "core/paths.hpp"
#include "core/text.hpp"
#include "skills/names.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <sys/stat.h>

namespace dz::skills {

fs::path skill_repo_dir() {
    return data_dir() / "skill_repo";
}

// lstat stamps the entry itself. Any failure returns a default stamp with exists false, so two
// missing entries compare equal. The mtime is kept in nanoseconds, so two writes within one tick
// of the file system's clock give equal stamps.
FileStamp stamp_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return {};
    FileStamp s;
    s.exists = true;
    s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.inode = static_cast<std::uint64_t>(st.st_ino);
    return s;
}

// The smallest name in byte order wins: with "a.py" and "Main.py", "Main.py" is chosen because
// uppercase letters sort first. A name must be longer than ".py" itself, and a folder that cannot
// be read yields nullopt.
std::optional<fs::path> module_file_of(const fs::path& folder) {
    std::error_code ec;
    std::optional<std::string> best;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= 3 || name.compare(name.size() - 3, 3, ".py") != 0 || name[0] == '_') continue;
        std::error_code sec;
        if (!fs::is_regular_file(it->symlink_status(sec)) || sec) continue;
        if (!best || name < *best) best = name;
    }
    if (!best) return std::nullopt;
    return folder / *best;
}

std::string read_text_lenient(const fs::path& p, std::size_t max_bytes, bool* too_large) {
    if (too_large) *too_large = false;
    // The file is opened at its end to learn its size. At most max_bytes are read, and too_large
    // is set when the text is cut.
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    if (!in) return "";
    const std::streamoff size = in.tellg();
    if (size < 0) return "";
    std::size_t want = static_cast<std::size_t>(size);
    if (want > max_bytes) {
        if (too_large) *too_large = true;
        want = max_bytes;
    }
    in.seekg(0);
    std::string bytes(want, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(want));
    // gcount shrinks the buffer when fewer bytes arrived than expected, for example when the file
    // shrank after its size was taken.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
    return sanitize_utf8(bytes);
}

std::vector<SkillLocation> locate_skill_folders(const fs::path& base, const fs::path& repo) {
    // The std::map keys on the folder name, which gives name order. The later pass over base
    // overwrites a store entry of the same name.
    std::map<std::string, SkillLocation> found;
    // The store first, so that a working folder of the same name replaces it.
    for (const fs::path& root : {repo, base}) {
        std::error_code ec;
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!is_plain_lib_folder_name(name)) continue;
            std::error_code sec;
            if (!fs::is_directory(it->symlink_status(sec)) || sec) continue;
            std::optional<fs::path> module = module_file_of(it->path());
            // A folder without a module file is skipped entirely, so a working folder that has no
            // module does not hide its store copy.
            if (!module) continue;
            found[name] = SkillLocation{name, it->path(), root, *module};
        }
    }
    std::vector<SkillLocation> out;
    out.reserve(found.size());
    for (auto& [name, loc] : found)
        out.push_back(std::move(loc));
    return out;
}

DiscoveredSkill read_skill_folder(const SkillLocation& loc) {
    DiscoveredSkill d;
    d.folder = loc.folder;
    d.dir = loc.dir;
    d.root = loc.root;
    d.py_path = loc.py_path;
    d.py_file = loc.py_path.filename().string();
    d.file_alias = loc.py_path.stem().string();
    d.dir_stamp = stamp_of(loc.dir);
    d.module_stamp = stamp_of(loc.py_path);
    d.readme_stamp = stamp_of(loc.dir / "read.txt");
    d.full_source = read_text_lenient(loc.py_path, LIB_SOURCE_MAX_BYTES, &d.source_too_large);
    d.full_readme = read_text_lenient(loc.dir / "read.txt");
    d.source = cp_prefix(d.full_source, LIB_SOURCE_CHARS);
    d.readme = cp_prefix(d.full_readme, LIB_README_CHARS);
    return d;
}

} // namespace dz::skills
