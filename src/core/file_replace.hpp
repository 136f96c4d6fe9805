#pragma once
// Whole-file replacement of text files through a temporary file and a rename, and the clean-up of the
// temporary files that a killed writer leaves behind. The JSON store writes its files the same way.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dz {

// The name a whole-file write goes through before its rename: "<path>.<pid>.<32 hex digits>.tmp". A process
// killed between the two leaves it behind.
std::string temporary_name_for(const std::filesystem::path& path);

// Replaces a text file whole, so a kill at any moment leaves the old or the new version, never a cut one.
// An existing file keeps its mode; a new one gets `new_mode` less the umask. False with `error` set when it
// could not (the old file is then untouched).
bool replace_text_file(const std::filesystem::path& path, std::string_view text, std::string& error,
                       unsigned new_mode = 0666);

// Removes the temporary files of our own naming (temporary_name_for, and their backup companions) that a
// process which has ended left behind in `dirs` and their sub-folders (two levels): the process named in
// the file name no longer runs and the file was last written before `started`. The number removed.
std::size_t remove_stale_temporary_files(const std::vector<std::filesystem::path>& dirs,
                                         std::int64_t started);

} // namespace dz
