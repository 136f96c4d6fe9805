#include "platform/plugins.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace dz::platform {

std::vector<fs::path> plugin_search_dirs() {
    std::vector<fs::path> dirs;
    if (const char* dir = std::getenv("DOZUDE_PLUGIN_DIR"); dir && *dir) {
        dirs.emplace_back(dir);
        return dirs;
    }
    std::error_code ec;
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

struct Loaded {
    void* handle = nullptr;
    std::string error;
};

std::mutex g_mu;
std::map<std::string, Loaded, std::less<>> g_loaded;

Loaded load(std::string_view file_name, bool shared_scope) {
    Loaded out;
    std::string tried;
    for (const auto& dir : plugin_search_dirs()) {
        const fs::path candidate = dir / file_name;
        std::error_code ec;
        if (!fs::is_regular_file(candidate, ec)) {
            tried += (tried.empty() ? "" : ", ") + dir.string();
            continue;
        }
        out.handle = dlopen(candidate.c_str(), RTLD_NOW | (shared_scope ? RTLD_GLOBAL : RTLD_LOCAL));
        if (!out.handle) {
            const char* why = dlerror();
            out.error = "cannot load " + candidate.string() + ": " + (why ? why : "unknown error");
        }
        return out;
    }
    out.error = "plugin " + std::string(file_name) + " not found (looked in " + tried + ")";
    return out;
}

} // namespace

void* plugin_symbol(std::string_view file_name, const char* symbol, std::string* error, bool shared_scope) {
    std::lock_guard lock(g_mu);
    auto it = g_loaded.find(file_name);
    if (it == g_loaded.end())
        it = g_loaded.emplace(std::string(file_name), load(file_name, shared_scope)).first;
    const Loaded& lib = it->second;
    if (!lib.handle) {
        if (error) *error = lib.error;
        return nullptr;
    }
    void* sym = dlsym(lib.handle, symbol);
    if (!sym && error) *error = "plugin " + std::string(file_name) + " has no entry " + symbol;
    return sym;
}

} // namespace dz::platform
