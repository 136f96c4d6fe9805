#pragma once
// Files that hold keys, tokens or security switches, or that steer where the program reads and writes
// (runtime_paths.json names the work root). File actions never read or change them; settings change them
// through their own routes. The folders the program loads its plugins from are refused the same way.
#include <filesystem>
#include <optional>
#include <string>

namespace dz::exec {

// The secret file's name when `path` is one of them, a companion of one (its ".bak", temporary or lock
// file), or another name for one (a symbolic or hard link). Answers nothing for ordinary files.
std::optional<std::string> secret_file_name(const std::filesystem::path& path);

// The refusal text naming the secret file or the plugin folder, or nothing for an ordinary file.
std::optional<std::string> secret_refusal(const std::filesystem::path& path);

} // namespace dz::exec
