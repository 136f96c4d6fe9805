/*
 * Takes stat-based identities of regular files and decides whether an identity proves a file
 * unchanged: either its change times lie far enough back, or the inotify hub vouches for it as
 * this process's own untouched write. SeenFile::of is taken before reading, and unchanged_at later
 * compares it with a newer one.
 */
#include "core/file_identity.hpp"
#include "core/file_watch.hpp"

#include <ctime>

namespace dz {

std::optional<FileIdentity> identity_of(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool settled(const FileIdentity& id, double margin_sec) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto seconds = [](const timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; };
    // The later of mtime and ctime decides, since attribute changes and renames move only ctime.
    const double latest = std::max(seconds(id.mtime), seconds(id.ctime));
    return seconds(now) - latest > margin_sec;
}

SeenFile SeenFile::of(const std::filesystem::path& file) {
    SeenFile seen = taken_now(identity_of(file));
    if (seen.identity && !seen.trusted) {
        seen.own = vouched_own_write(file, *seen.identity);
        seen.trusted = seen.own.has_value();
    }
    return seen;
}

bool SeenFile::unchanged_at(const SeenFile& now) const {
    if (!trusted || !identity || !now.identity || !(*identity == *now.identity)) return false;
    // An identity trusted because it was settled needs no kernel report to stay trusted.
    if (!own) return true;
    // `now` found the same mark still holding when it was taken: nothing happened on the inode until then.
    if (now.own && now.own->wd == own->wd && now.own->serial == own->serial && now.own->events == own->events)
        return true;
    return own_write_unchanged(*own);
}

} // namespace dz
