#pragma once
// Internals of the protection rule and the quarantine shared by their sources (and their tests).
#include "core/json.hpp"

#include <filesystem>
#include <string>

namespace dz::security {

// The absolute path with every symlink along it followed, dangling ones included (a link to a file not
// yet created in /etc still leads into /etc). Gives up following after 40 links.
std::filesystem::path resolve_symlinks(const std::filesystem::path& p);

// The protection rule on a path whose folders are already resolved, without following its last
// component (a link is judged by where it lives).
bool is_protected_location(const std::filesystem::path& resolved_path);

// The move across file systems: copy under a temporary name in `dir`, verify, claim the stamped name,
// then remove the source. A failed copy is deleted and the source stays.
OpResult quarantine_by_copy(const std::filesystem::path& source, const std::filesystem::path& dir,
                            const std::string& stamp, const std::string& name);

} // namespace dz::security
