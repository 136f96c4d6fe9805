/*
 * Records the bytes of a group of files and of their .bak companions while holding each file's
 * lock, so that restore() can write the recorded bytes back or remove files that did not exist.
 * The constructor fills kept_ in the given order, each file followed by its .bak, and restore()
 * walks that same list.
 */
#include "settings/file_group.hpp"

#include "core/file_replace.hpp"
#include "core/log.hpp"

#include <system_error>

namespace dz::settings {

namespace fs = std::filesystem;

FileGroupSnapshot::FileGroupSnapshot(std::vector<fs::path> files) {
    for (const auto& f : files) {
        locks_.push_back(std::make_unique<FileLock>(f));
        for (fs::path p : {f, fs::path(f.string() + ".bak")}) {
            Kept k{p, std::nullopt};
            std::string bytes;
            std::error_code ec;
            if (fs::exists(p, ec) && read_file_bytes(p, bytes)) k.bytes = std::move(bytes);
            kept_.push_back(std::move(k));
        }
    }
}

bool FileGroupSnapshot::restore() {
    bool all = true;
    for (const auto& k : kept_) {
        std::error_code ec;
        if (!k.bytes) {
            fs::remove(k.path, ec);
            if (ec) all = false;
            continue;
        }
        std::string current;
        // A file that already holds the recorded bytes is left untouched and not rewritten.
        if (read_file_bytes(k.path, current) && current == *k.bytes) continue;
        std::string error;
        if (!replace_text_file(k.path, *k.bytes, error, 0600)) {
            log_error("[SETTINGS] could not put back " + k.path.string() + ": " + error, "settings");
            all = false;
        }
    }
    return all;
}

} // namespace dz::settings
