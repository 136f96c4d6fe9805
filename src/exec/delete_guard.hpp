#pragma once
// Folders a file delete must never move away: the writable scope roots, the program directory, the data
// directory, the work root, the quarantine itself, and every folder that holds one of them.
#include <filesystem>
#include <optional>
#include <string>

namespace dz::exec {

// The absolute quarantine folder named by the security policy ("quarantine_dir", relative to the work
// root unless absolute).
std::filesystem::path quarantine_folder();

// The refusal text when deleting `path` would take one of the folders above with it.
std::optional<std::string> delete_refusal(const std::filesystem::path& path);

} // namespace dz::exec
