#pragma once
// The Linux system folders no action may write into or quarantine, and the rule that judges a path
// against them. The writable-path resolvers here and the security analysers share this one list.
#include <filesystem>
#include <vector>

namespace dz {

// The absolute path with every symlink along it followed, dangling ones included (a link to a file not
// yet created in /etc still leads into /etc). Gives up following after 40 links.
std::filesystem::path resolve_symlinks(const std::filesystem::path& p);

// Linux system folders (made canonical) that no action may write into or quarantine.
const std::vector<std::filesystem::path>& protected_system_folders();

// The path made absolute, as written and with symlinks resolved, lies in (or is) a system folder. "/",
// /tmp and the user's home folder are never protected, nor anything inside a home that itself lies below a
// system folder (such as /root for the root user).
bool is_protected_path(const std::filesystem::path& p);

// The same rule on a path whose folders are already resolved, without following its last component (a
// link is judged by where it lives).
bool is_protected_location(const std::filesystem::path& resolved_path);

} // namespace dz
