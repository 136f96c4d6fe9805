#pragma once
// What a file is right now, as far as a stat tells: device, inode, size and change times. Two equal
// identities mean the file was not replaced or written in between, except for a rewrite in place with the
// same size within one time-stamp tick; `settled` tells whether that doubt is over, and for this process's
// own writes the kernel's report of the inode tells it at once (`SeenFile`).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <utility>

namespace dz {

struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{}, ctime{};
    bool operator==(const FileIdentity& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

// nullopt when the path is missing or not a regular file.
std::optional<FileIdentity> identity_of(const std::filesystem::path& file);

// True when the last change lies more than `margin_sec` in the past (real time): a later write in place
// would then show as a new time stamp, so an equal identity really means an unchanged file.
bool settled(const FileIdentity& id, double margin_sec = 0.1);

// File times come from the kernel's coarse clock (one tick of at most 10 ms): an identity older than this
// cannot be shared with a later write.
inline constexpr double kFileTimeSettleSeconds = 0.02;

// This process's own whole-file write of a file, as the kernel reports it untouched since (see
// core/file_watch.hpp): the watch of its inode, the watch's serial and its count of events then.
struct OwnWriteMark {
    int wd = -1;
    std::uint64_t serial = 0;
    std::uint64_t events = 0;
};

// What a reader last saw of a file, for a cache of what it read: the identity, taken before the bytes were
// read (or after they were written, under the file's lock), and whether it proves the bytes unchanged when it
// is found again. It does when it was settled then, or when it is this process's own write that the kernel
// reports untouched (`own`): then only while it still reports nothing on the inode. Otherwise the bytes must
// be compared.
struct SeenFile {
    std::optional<FileIdentity> identity;
    bool trusted = false;
    std::optional<OwnWriteMark> own; // set when trusted as an own write that was not settled yet

    static SeenFile of(const std::filesystem::path& file);
    // `identity`: the file's, just taken. Times in whole seconds come from a file system that keeps no
    // more (some keep two seconds): they are trusted only once that much has passed.
    static SeenFile taken_now(std::optional<FileIdentity> identity) {
        SeenFile seen{std::move(identity), false, std::nullopt};
        if (seen.identity) {
            const bool whole_seconds = seen.identity->mtime.tv_nsec == 0 && seen.identity->ctime.tv_nsec == 0;
            seen.trusted = settled(*seen.identity,
                                   whole_seconds ? 2.0 + kFileTimeSettleSeconds : kFileTimeSettleSeconds);
        }
        return seen;
    }
    // The file is as it was when this was taken, as far as `now` (taken later) shows.
    bool unchanged_at(const SeenFile& now) const;
};

} // namespace dz
