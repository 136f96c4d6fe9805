/*
 * Finds plugin shared libraries, loads each once and resolves entry points from them.
 * plugin_search_dirs gives the folder order, and locate_plugin returns the first folder's regular
 * file of that name. plugin_symbol keeps one LazyLibrary per file name in a mutex-guarded map that
 * lives as long as the process, so every later call reuses it along with its first shared_scope
 * choice.
 */
#include "platform/plugins.hpp"

#include "core/lazy_library.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace dz::platform {

std::vector<fs::path> plugin_search_dirs() {
    std::vector<fs::path> dirs;
    // A set, non-empty DOZUDE_PLUGIN_DIR replaces every other folder, the build-tree one included.
    if (const char* dir = std::getenv("DOZUDE_PLUGIN_DIR"); dir && *dir) {
        dirs.emplace_back(dir);
        return dirs;
    }
    std::error_code ec;
    // If /proc/self/exe cannot be read, only the build-tree folder (when compiled in) is left to
    // search.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        dirs.push_back(exe.parent_path() / "plugins");
        dirs.push_back(exe.parent_path().parent_path() / "lib" / "dozude");
    }
#ifdef DOZUDE_BUILD_PLUGIN_DIR
    // Test programs of the build tree live in other folders than the agent they test.
    dirs.emplace_back(DOZUDE_BUILD_PLUGIN_DIR);
#endif
    return dirs;
}

namespace {

std::mutex g_mu;
std::map<std::string, std::unique_ptr<LazyLibrary>, std::less<>> g_loaded;

// The first search folder that holds `file_name`.
std::string locate_plugin(const std::string& file_name, std::string& error) {
    std::string tried;
    for (const auto& dir : plugin_search_dirs()) {
        const fs::path candidate = dir / file_name;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate.string();
        // Folders without the file are joined with commas for the not-found message.
        tried += (tried.empty() ? "" : ", ") + dir.string();
    }
    error = "plugin " + file_name + " not found (looked in " + tried + ")";
    return {};
}

} // namespace

void* plugin_symbol(std::string_view file_name, const char* symbol, std::string* error, bool shared_scope) {
    LazyLibrary* lib;
    {
        std::lock_guard lock(g_mu);
        auto it = g_loaded.find(file_name);
        if (it == g_loaded.end()) {
            // The name is copied because file_name is only a view.
            auto locate = [name = std::string(file_name)](std::string& why) {
                return locate_plugin(name, why);
            };
            it = g_loaded.emplace(std::string(file_name), std::make_unique<LazyLibrary>(locate, shared_scope))
                     .first;
        }
        lib = it->second.get();
    }
    // Loading runs after g_mu is released, so the map lock is not held during a load.
    if (!lib->load()) {
        if (error) *error = lib->error();
        return nullptr;
    }
    void* sym = lib->symbol(symbol);
    if (!sym && error) *error = "plugin " + std::string(file_name) + " has no entry " + symbol;
    return sym;
}

} // namespace dz::platform
