#include "core/file_watch.hpp"

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace dz {

namespace {

// Own writes recorded at most (two watches each): the state files a process keeps are a few dozen.
constexpr std::size_t kMaxOwnWrites = 256;
// Names a folder watch keeps for its next drain at most; more and it tells that it cannot tell them all.
constexpr std::size_t kMaxPendingNames = 4096;

// The id of this process, kept up to date in a forked child: asked on every use of the hub, which may come
// several times per file a request reads or writes.
pid_t this_process() {
    static std::atomic<pid_t> pid = [] {
        ::pthread_atfork(nullptr, nullptr, [] { pid.store(::getpid(), std::memory_order_relaxed); });
        return ::getpid();
    }();
    return pid.load(std::memory_order_relaxed);
}

constexpr std::uint32_t kFolderMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Everything that changes a file's bytes or attributes, or what names it.
constexpr std::uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;

// One inotify instance for the process. The events of each folder watch wait in a list of their own until
// it asks; those of each file watch are counted as they come. Every public call first reads what the kernel
// queued, so a count is up to date when it is compared.
class WatchHub {
  public:
    // Never destroyed: watches held by other static objects still stop at exit.
    static WatchHub& get() {
        static WatchHub* hub = new WatchHub;
        return *hub;
    }

    // A new watch of the folder `root`; -1 when it cannot be watched.
    int add_folder(const std::filesystem::path& root) {
        std::lock_guard lock(mu_);
        if (!ready()) return -1;
        const int wd = ::inotify_add_watch(fd_, root.c_str(), kFolderMask);
        if (wd >= 0) folders_[wd] = Pending{};
        return wd;
    }

    void remove_folder(int wd) {
        std::lock_guard lock(mu_);
        if (fd_ >= 0 && pid_ == this_process()) ::inotify_rm_watch(fd_, wd);
        folders_.erase(wd);
    }

    // Moves the names reported for the folder watch `wd` since the last call into `names`; false when the
    // report does not tell them all (events lost to a full queue, the folder itself moved or removed, a read
    // error).
    bool take(int wd, std::set<std::string>& names) {
        std::lock_guard lock(mu_);
        if (!current() || !read_events()) return false;
        auto it = folders_.find(wd);
        if (it == folders_.end() || it->second.lost) return false;
        names.merge(it->second.names);
        it->second.names.clear();
        return true;
    }

    // A watch of the inode `temporary` names, its count started anew.
    OwnWriteWatch watch_file(const std::filesystem::path& temporary) {
        std::lock_guard lock(mu_);
        if (!ready() || !read_events()) return {};
        // The same inode gives the same watch back: its count starts again under a new serial, so that a
        // mark taken under the old one no longer holds.
        struct stat st {};
        if (::lstat(temporary.c_str(), &st) != 0) return {};
        const int wd = ::inotify_add_watch(fd_, temporary.c_str(), kFileMask | IN_DONT_FOLLOW);
        if (wd < 0) return {};
        files_[wd] = FileState{next_serial_++, 0, 0, false};
        return OwnWriteWatch{wd, files_[wd].serial, st.st_dev, st.st_ino};
    }

    void record(const std::filesystem::path& path, const OwnWriteWatch& watch,
                const std::optional<FileIdentity>& identity) {
        std::lock_guard lock(mu_);
        if (!current()) return; // nothing of this process is recorded yet
        const bool read = read_events();
        const std::string key = path.string();
        std::vector<int> loose; // watches that may no longer be needed
        int previous = -1;
        if (auto old = records_.find(key); old != records_.end()) {
            previous = old->second.wd;
            loose = {old->second.wd, old->second.previous_wd};
            records_.erase(old);
        }
        bool vouched = false;
        // The path must now be the watched inode, and the watch must have seen one move of it and nothing
        // else. One event is not enough alone: the kernel merges equal events in a row, so our rename and
        // another program's moving the file away (before it puts a file of its own in its place) can come
        // as one.
        if (watch.wd >= 0 && identity && read && identity->dev == watch.dev && identity->ino == watch.ino) {
            auto it = files_.find(watch.wd);
            vouched = it != files_.end() && it->second.serial == watch.serial && !it->second.lost &&
                      it->second.events == 1 && (it->second.last_mask & ~IN_ISDIR) == IN_MOVE_SELF;
        }
        if (vouched) {
            if (records_.size() >= kMaxOwnWrites) {
                loose.push_back(records_.begin()->second.wd);
                loose.push_back(records_.begin()->second.previous_wd);
                records_.erase(records_.begin());
            }
            records_[key] = Record{*identity, watch.wd, previous == watch.wd ? -1 : previous, watch.serial,
                                   files_[watch.wd].events};
        } else {
            loose.push_back(watch.wd);
        }
        for (int wd : loose)
            if (wd >= 0) drop_if_unused(wd);
    }

    std::optional<OwnWriteMark> vouched(const std::filesystem::path& path, const FileIdentity& identity) {
        std::lock_guard lock(mu_);
        if (!current()) return std::nullopt;
        auto rec = records_.find(path.string());
        if (rec == records_.end() || !(rec->second.identity == identity) || !read_events())
            return std::nullopt;
        const OwnWriteMark mark{rec->second.wd, rec->second.serial, rec->second.events};
        if (!holds(mark)) return std::nullopt;
        return mark;
    }

    bool unchanged(const OwnWriteMark& mark) {
        std::lock_guard lock(mu_);
        return current() && read_events() && holds(mark);
    }

  private:
    struct Pending {
        std::set<std::string> names;
        bool lost = false;
    };
    struct FileState {
        std::uint64_t serial = 0;
        std::uint64_t events = 0;
        std::uint32_t last_mask = 0;
        bool lost = false;
    };
    struct Record {
        FileIdentity identity;
        int wd = -1;
        // The watch of the path's inode before, which is now its backup: kept, as the next save usually
        // writes into that inode again and then finds its watch there.
        int previous_wd = -1;
        std::uint64_t serial = 0;
        std::uint64_t events = 0; // the count right after the rename
    };

    // Whether the instance is this process's: one inherited through fork is the parent's, whose reports
    // (and records) say nothing that the child may rely on.
    bool current() const { return fd_ >= 0 && pid_ == this_process(); }

    // The instance of this process, opened anew (and everything known forgotten) in a forked child.
    bool ready() {
        if (current()) return true;
        if (fd_ >= 0) ::close(fd_); // the child's copy only
        folders_.clear();
        files_.clear();
        records_.clear();
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        pid_ = this_process();
        return fd_ >= 0;
    }

    bool holds(const OwnWriteMark& mark) const {
        auto it = files_.find(mark.wd);
        return it != files_.end() && it->second.serial == mark.serial && !it->second.lost &&
               it->second.events == mark.events;
    }

    void lose_everything() {
        for (auto& [wd, p] : folders_)
            p.lost = true;
        for (auto& [wd, f] : files_)
            f.lost = true;
    }

    // Removes the watch `wd` when no record uses it.
    void drop_if_unused(int wd) {
        for (const auto& [key, rec] : records_)
            if (rec.wd == wd || rec.previous_wd == wd) return;
        ::inotify_rm_watch(fd_, wd);
        files_.erase(wd);
    }

    // Reads what the kernel queued; false (everything then lost) on a read error.
    bool read_events() {
        alignas(inotify_event) char buf[16384];
        while (true) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return true;
            if (n <= 0) {
                lose_everything();
                return false;
            }
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                if (e->mask & IN_Q_OVERFLOW) {
                    lose_everything();
                    continue;
                }
                if (auto f = files_.find(e->wd); f != files_.end()) {
                    if (e->mask & IN_IGNORED) {
                        files_.erase(f); // the inode is gone, or its watch was removed
                    } else {
                        ++f->second.events;
                        f->second.last_mask = e->mask;
                    }
                    continue;
                }
                auto it = folders_.find(e->wd);
                if (it == folders_.end()) continue;
                if (e->mask & IN_IGNORED) {
                    folders_.erase(it); // the watch is gone (with its folder)
                } else if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                    it->second.lost = true;
                } else if (e->len > 0 && !it->second.lost) {
                    it->second.names.insert(e->name);
                    if (it->second.names.size() > kMaxPendingNames) {
                        it->second.names.clear();
                        it->second.lost = true;
                    }
                }
            }
        }
    }

    std::mutex mu_;
    int fd_ = -1;
    pid_t pid_ = 0;
    std::map<int, Pending> folders_;
    std::unordered_map<int, FileState> files_;
    std::unordered_map<std::string, Record> records_;
    std::uint64_t next_serial_ = 1; // never reused, not even after a fork
};

} // namespace

bool on_local_file_system(const std::filesystem::path& path) {
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) return false;
    switch (static_cast<std::uint32_t>(fs.f_type)) {
    case 0xEF53:     // ext2, ext3, ext4
    case 0x58465342: // xfs
    case 0x9123683E: // btrfs
    case 0x01021994: // tmpfs
    case 0x858458F6: // ramfs
    case 0xF2F52010: // f2fs
    case 0x2FC12FC1: // zfs
    case 0xCA451A4E: // bcachefs
        return true;
    default:
        return false;
    }
}

bool FolderWatch::watching(const struct stat& st) const {
    return wd_ >= 0 && pid_ == this_process() && st.st_dev == dev_ && st.st_ino == ino_;
}

bool FolderWatch::start(const std::filesystem::path& root, const struct stat& st) {
    stop();
    if (!on_local_file_system(root)) return false;
    wd_ = WatchHub::get().add_folder(root);
    pid_ = this_process();
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return wd_ >= 0;
}

void FolderWatch::stop() {
    // A watch inherited through fork is the parent's.
    if (wd_ >= 0 && pid_ == this_process()) WatchHub::get().remove_folder(wd_);
    wd_ = -1;
}

bool FolderWatch::drain(std::set<std::string>& names) {
    if (WatchHub::get().take(wd_, names)) return true;
    stop();
    return false;
}

OwnWriteWatch watch_own_write(const std::filesystem::path& temporary) {
    if (!on_local_file_system(temporary)) return {};
    return WatchHub::get().watch_file(temporary);
}

void record_own_write(const std::filesystem::path& path, const OwnWriteWatch& watch,
                      const std::optional<FileIdentity>& identity) {
    WatchHub::get().record(path, watch, identity);
}

std::optional<OwnWriteMark> vouched_own_write(const std::filesystem::path& path,
                                              const FileIdentity& identity) {
    return WatchHub::get().vouched(path, identity);
}

bool own_write_unchanged(const OwnWriteMark& mark) {
    return WatchHub::get().unchanged(mark);
}

} // namespace dz
