#pragma once
// Internals of the protection rule and the quarantine shared by their sources (and their tests).
#include "core/json.hpp"
#include "core/protected_path.hpp"

#include <filesystem>
#include <string>

namespace dz::security {

// The symlink resolution and the protection rule on resolved folders (core/protected_path.hpp).
using dz::is_protected_location;
using dz::resolve_symlinks;

// The move across file systems: copy under a temporary name in `dir`, verify, claim the stamped name,
// then remove the source. A failed copy is deleted and the source stays.
OpResult quarantine_by_copy(const std::filesystem::path& source, const std::filesystem::path& dir,
                            const std::string& stamp, const std::string& name);

} // namespace dz::security
