#pragma once
// Plugins: parts of this program built as their own shared libraries and loaded on first use, so that a
// command-line run never maps (or runs the start-up code of) the libraries they bring, such as the HTTP
// server with its TLS stack or the Python interpreter.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dz::platform {

// The entry point `symbol` of the plugin library `file_name` ("libdozude_<name>.so"), loaded once and
// kept for the life of the process. The library is looked up in DOZUDE_PLUGIN_DIR when it is set, else
// beside the executable (its "plugins" folder, then "../lib/dozude"), else in the build tree it came from.
// Null with `error` set when the library or the symbol cannot be found. With `shared_scope`, the symbols of
// the plugin and its libraries become visible to libraries loaded later (the first load decides).
void* plugin_symbol(std::string_view file_name, const char* symbol, std::string* error = nullptr,
                    bool shared_scope = false);

// The folders plugin_symbol looks in, in its order of search. Code found there runs inside the agent, so
// nothing but an install may write them.
std::vector<std::filesystem::path> plugin_search_dirs();

} // namespace dz::platform
