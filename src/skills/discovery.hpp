#pragma once
// Finding skill folders: the working folders in the program folder and their copies in the skill store,
// and the file stamps that tell whether what was found last time is still what lies on disk.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dz::skills {

namespace fs = std::filesystem;

inline constexpr std::size_t LIB_SOURCE_CHARS = 2600;
inline constexpr std::size_t LIB_README_CHARS = 1200;
inline constexpr std::size_t LIB_SOURCE_MAX_BYTES = 4u << 20; // larger module files are not loaded

fs::path skill_repo_dir(); // DATA/skill_repo

// What stat tells about one file or folder; two stamps differ when the entry changed in between.
struct FileStamp {
    bool exists = false;
    std::int64_t mtime_ns = 0;
    std::uint64_t size = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const fs::path& p); // of the entry itself, a symbolic link not followed

// The module file of a skill folder: its alphabetically first regular ".py" file not beginning with "_"
// (symbolic links are not module files); nullopt when none.
std::optional<fs::path> module_file_of(const fs::path& folder);

struct DiscoveredSkill {
    std::string folder;     // the folder name, also `module_alias`
    std::string file_alias; // module file name without ".py"
    std::string py_file;    // module file name
    fs::path py_path;
    fs::path dir;            // the folder
    fs::path root;           // the scanned folder it came from
    std::string readme;      // first LIB_README_CHARS characters of read.txt
    std::string source;      // first LIB_SOURCE_CHARS characters of the module
    std::string full_source; // the whole module text (what is loaded)
    std::string full_readme;
    FileStamp dir_stamp, module_stamp, readme_stamp; // taken before the files were read
    bool source_too_large = false;
};

// Where one skill folder name was found, without reading the files.
struct SkillLocation {
    std::string folder;
    fs::path dir;
    fs::path root;
    fs::path py_path;
    bool operator==(const SkillLocation&) const = default;
};

// The skill folders of the program folder and of the skill store (when present), in folder-name order.
// A name found in both is taken from the program folder: the working copy is what the user and the skill
// writer edit, the store copy keeps serving a skill whose working folder was removed. Only plain
// "lib_..." folder names count, and a folder that is a symbolic link is not a skill.
std::vector<SkillLocation> locate_skill_folders(const fs::path& base, const fs::path& repo);

// Reads one located skill (UTF-8 with a byte-order mark allowed, undecodable bytes dropped).
DiscoveredSkill read_skill_folder(const SkillLocation& loc);

// The text of a file read as UTF-8 (byte-order mark skipped, undecodable bytes dropped); empty when
// missing or unreadable.
std::string read_text_lenient(const fs::path& p, std::size_t max_bytes = LIB_SOURCE_MAX_BYTES,
                              bool* too_large = nullptr);

} // namespace dz::skills
