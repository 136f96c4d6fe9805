#pragma once
// Copying skill folders (snapshots, restores, imports) so that nothing lands outside the target folder.
#include <filesystem>
#include <string>
#include <vector>

namespace dz::skills {

namespace fs = std::filesystem;

struct CopyOptions {
    bool skip_python_caches = false; // "__pycache__" folders and ".pyc"/".pyo" files stay behind
    bool skip_unchanged = false;     // a target file of the same size, not older than the source, stays
    std::size_t max_files = 0;       // stop with an error after this many files (0: no limit)
};

struct CopyReport {
    bool ok = false;
    std::string error;                // why nothing was copied (source missing, target unusable)
    std::size_t files = 0;            // files written
    std::vector<std::string> skipped; // "relative/path: reason" for entries left out
};

// Copies the content of the folder `source` into `target` (created when missing), merging: a file of
// the same name is replaced, other content of the target stays. Entries are taken one name at a time
// from the source's own listing, so no name can climb out of the target; a symbolic link in the source
// is copied as the file it points to only when that file lies inside the source folder (links to
// folders are not followed); a symbolic link met in the target is removed, never written through; a
// target that is itself a symbolic link is refused. Files that cannot be copied are skipped.
CopyReport copy_folder_safely(const fs::path& source, const fs::path& target, const CopyOptions& opts = {});

} // namespace dz::skills
