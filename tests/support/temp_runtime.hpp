#pragma once
// A private runtime for one test: its own BASE (DOZUDE_HOME), work root and HOME in a fresh temporary
// folder, removed afterwards. The core is re-initialised on these roots.
#include "core/json.hpp"

#include <filesystem>
#include <string>

namespace dz::testing {

namespace fs = std::filesystem;

class TempRuntime {
  public:
    TempRuntime();
    ~TempRuntime();
    TempRuntime(const TempRuntime&) = delete;
    TempRuntime& operator=(const TempRuntime&) = delete;

    fs::path root; // the temporary folder holding everything below
    fs::path base; // BASE
    fs::path data; // BASE/assistant_data
    fs::path work; // WORK_ROOT
    fs::path home; // HOME

    // Writes a file (creating folders) and answers its path.
    fs::path write(const fs::path& path, const std::string& content) const;
    std::string read(const fs::path& path) const;
};

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& content);

} // namespace dz::testing
