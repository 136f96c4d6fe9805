/*
 * Writes the built-in starter skill files into the program folder, one top-level folder at a time,
 * and passes over any folder already present there or in the skill store.
 */
#include "skills/starter.hpp"

#include "core/file_replace.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "skills/discovery.hpp"
#include "skills/names.hpp"

#include <map>

namespace dz::skills {

std::vector<std::string> ensure_starter_skills() {
    // Files are grouped by the part of their path before the first "/"; a path without one is
    // ignored. The map visits folders in name order.
    std::map<std::string, std::vector<const StarterFile*>> by_folder;
    for (const auto& f : starter_files()) {
        const std::string path(f.path);
        const std::size_t slash = path.find('/');
        if (slash == std::string::npos) continue;
        by_folder[path.substr(0, slash)].push_back(&f);
    }
    std::vector<std::string> written;
    for (const auto& [folder, files] : by_folder) {
        if (!is_plain_lib_folder_name(folder)) continue;
        std::error_code ec;
        // symlink_status lets even a dangling link at either place count as present, so the folder
        // is not written.
        if (fs::exists(fs::symlink_status(base_dir() / folder, ec)) ||
            fs::exists(fs::symlink_status(skill_repo_dir() / folder, ec)))
            continue;
        bool ok = true;
        for (const StarterFile* f : files) {
            const fs::path target = base_dir() / std::string(f->path);
            fs::create_directories(target.parent_path(), ec);
            std::string error;
            // A failed file is logged and the remaining files are still written, but the folder is
            // then left out of the answer.
            if (!replace_text_file(target, f->content, error)) {
                log_warn("[SKILL_RUNTIME][starter_error] " + target.string() + ": " + error, "skill");
                ok = false;
            }
        }
        if (ok) written.push_back(folder);
    }
    return written;
}

} // namespace dz::skills
