#pragma once
// A group of files written by one settings change, kept as they were so that a failed change can put every
// one of them back: a change is kept whole or not at all.
#include "core/json_store.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dz::settings {

class FileGroupSnapshot {
  public:
    // Takes each file's owning lock (held until destruction, in the order given) and records its bytes
    // and those of its .bak.
    explicit FileGroupSnapshot(std::vector<std::filesystem::path> files);
    FileGroupSnapshot(const FileGroupSnapshot&) = delete;
    FileGroupSnapshot& operator=(const FileGroupSnapshot&) = delete;
    // Puts every file back as recorded (a file that did not exist is removed). False when one could not be.
    bool restore();

  private:
    struct Kept {
        std::filesystem::path path;
        std::optional<std::string> bytes; // nothing: the file did not exist
    };
    std::vector<std::unique_ptr<FileLock>> locks_;
    std::vector<Kept> kept_;
};

} // namespace dz::settings
