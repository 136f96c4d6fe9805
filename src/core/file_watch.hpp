#pragma once
// The kernel's report of changes to files and folders (inotify), through one instance per process shared by
// every watch (a user may hold few instances, 128 by default). Two uses:
// - a folder watch tells the names of the entries changed in a folder since it was last asked;
// - an own-write watch tells that a file this process has just written whole (a temporary file renamed over
//   its path) is still exactly what it wrote: nobody wrote, cut, changed, moved or removed it since. A cache
//   then trusts the file's identity at once, without waiting for the time stamps' tick to pass and without
//   reading the bytes back.
// Only on local file systems, where every change goes through this kernel. Whatever the report cannot vouch
// for (a full event queue, a forked child, a watch that could not be added) is not vouched for.
#include "core/file_identity.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace dz {

// Whether every change of the file or folder `path` goes through this kernel (a local file system).
bool on_local_file_system(const std::filesystem::path& path);

// The kernel's report of the changes in one folder: the names of the entries created, written, changed in
// their attributes, moved or removed.
class FolderWatch {
  public:
    FolderWatch() = default;
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;
    ~FolderWatch() { stop(); }

    // Whether it watches the folder `st` in this process.
    bool watching(const struct stat& st) const;
    // Starts watching `root` (which `st` describes); false when it cannot be watched (not local, no watch).
    bool start(const std::filesystem::path& root, const struct stat& st);
    void stop();
    // Adds the names reported since the last call to `names`; false when the report does not tell them all
    // (the watch then stops).
    bool drain(std::set<std::string>& names);

  private:
    int wd_ = -1;
    pid_t pid_ = 0;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// One whole-file write's watch on its temporary file, taken once that file is completely written and before
// it is renamed over its path. Not valid (`wd` < 0) where the write cannot be watched.
struct OwnWriteWatch {
    int wd = -1;
    std::uint64_t serial = 0;
    dev_t dev = 0; // the watched inode: only a path found on it after the rename was written by us
    ino_t ino = 0;
};
OwnWriteWatch watch_own_write(const std::filesystem::path& temporary);

// After the rename of the watched temporary file over `path` (`identity`: the path's, taken right after;
// nullopt when the rename failed): the path counts as this process's own write in that identity when the
// only event the watch saw is the rename itself. Any other outcome forgets the path.
void record_own_write(const std::filesystem::path& path, const OwnWriteWatch& watch,
                      const std::optional<FileIdentity>& identity);

// The mark of the path's own write when `identity` (the path's, just taken) is the one recorded and the
// kernel reported nothing on its inode since; nullopt otherwise.
std::optional<OwnWriteMark> vouched_own_write(const std::filesystem::path& path,
                                              const FileIdentity& identity);

// Whether the kernel still reports nothing on the inode of the mark's write since the mark was taken (and
// has lost no report meanwhile).
bool own_write_unchanged(const OwnWriteMark& mark);

} // namespace dz
