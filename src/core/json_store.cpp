#include "core/json_store.hpp"

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace dz {

namespace {

// Parsed documents by file identity. Every write gives the file a new inode or (see exchange_with_backup) a
// new modification time of its own, and a hand edit changes size or modification time, so an unchanged
// identity means unchanged content.
struct CachedDoc {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    Json value;
};
constexpr std::size_t kCacheMaxEntries = 64;
constexpr off_t kCacheMaxBytes = 4 * 1024 * 1024;
std::mutex g_cache_mu;
std::unordered_map<std::string, CachedDoc>& doc_cache() {
    static std::unordered_map<std::string, CachedDoc> cache;
    return cache;
}

bool same_identity(const CachedDoc& d, const struct stat& st) {
    return d.dev == st.st_dev && d.ino == st.st_ino && d.size == st.st_size &&
           d.mtime.tv_sec == st.st_mtim.tv_sec && d.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

std::optional<Json> cached_doc(const fs::path& path, const struct stat& st) {
    std::lock_guard lock(g_cache_mu);
    auto it = doc_cache().find(path.string());
    if (it == doc_cache().end() || !same_identity(it->second, st)) return std::nullopt;
    return it->second.value;
}

// `st` is the identity the content was read from (or written with), never a later look at the path, so a
// file replaced in between is only a cache miss.
void remember_doc(const fs::path& path, const struct stat& st, const Json& value) {
    if (st.st_size > kCacheMaxBytes) return;
    std::lock_guard lock(g_cache_mu);
    auto& cache = doc_cache();
    if (cache.size() >= kCacheMaxEntries && !cache.count(path.string())) cache.erase(cache.begin());
    cache[path.string()] = CachedDoc{st.st_dev, st.st_ino, st.st_size, st.st_mtim, value};
}

std::mutex g_secret_names_mu;
std::set<std::string> g_secret_names;

std::string random_hex32() {
    // getrandom is cheap to start, unlike the crypto library's generator on its first use, and a unique
    // temporary name is all this needs.
    unsigned char bytes[16];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        auto t = static_cast<unsigned long long>(clock().monotonic_seconds() * 1e9);
        std::memcpy(bytes, &t, sizeof t);
        std::memcpy(bytes + 8, &t, sizeof t);
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

enum class ReadStatus { ok, missing, error };

bool same_version(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A save rewrites in place the inode that was the file two versions earlier (exchange_with_backup), which a
// slow reader may still hold open. So a read is compared with the file as it was before it was opened, and
// read again when a save touched it meanwhile. `version`, when given, is set to the identity the bytes are
// known to belong to (left alone when that could not be established).
ReadStatus read_bytes(const fs::path& path, std::string& out, std::string& error,
                      struct stat* version = nullptr) {
    constexpr int kAttempts = 8;
    for (int attempt = 1;; ++attempt) {
        struct stat before {};
        struct stat after {};
        const bool known = ::stat(path.c_str(), &before) == 0;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) return ReadStatus::missing;
            error = std::strerror(errno);
            return ReadStatus::error;
        }
        out.clear();
        char buf[65536];
        while (true) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                error = std::strerror(errno);
                ::close(fd);
                return ReadStatus::error;
            }
            if (n == 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        const bool stable = known && ::fstat(fd, &after) == 0 && same_version(before, after);
        ::close(fd);
        if (stable && version) *version = after;
        if (stable || attempt == kAttempts) return ReadStatus::ok;
    }
}

std::string strip_bom(std::string text) {
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    return text;
}

bool is_blank(const std::string& text) {
    return trim(text).empty();
}

void log_warn_system(const std::string& text) {
    runtime_log(text, {"WARN", "system", true});
}

bool write_all(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Keeps the damaged bytes beside the file before anything is written over it.
void keep_corrupt_copy(const fs::path& path, const std::string& bytes) {
    fs::path corrupt = path;
    corrupt += ".corrupt";
    std::string existing, err;
    if (read_bytes(corrupt, existing, err) == ReadStatus::ok && existing == bytes) return;
    for (int i = 1; fs::exists(corrupt) && i < 100; ++i) {
        corrupt = path;
        corrupt += ".corrupt." + std::to_string(i);
        if (read_bytes(corrupt, existing, err) == ReadStatus::ok && existing == bytes) return;
    }
    int fd = ::open(corrupt.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    write_all(fd, bytes);
    ::close(fd);
}

// Writes the new version over the backup's own inode and swaps it in, so that the previous version becomes
// the backup. Replacing by rename frees the old inode's blocks and makes the file system write the new
// blocks at once; on a disk mounted with online discard both wait for the device, milliseconds per save,
// while this frees and forces nothing. The backup is first claimed under a name of our own, so a concurrent
// saver (another process without the file's lock) finds none and takes the plain way; readers that still
// hold the inode open from two versions ago notice the change (read_bytes). False when the backup is missing,
// not a plain file of ours, or the file system cannot swap names; the caller then writes a new backup from
// the file.
bool exchange_with_backup(const fs::path& path, const std::string& claimed, const std::string& text,
                          mode_t mode, const struct stat& target, struct stat& written) {
    fs::path bak = path;
    bak += ".bak";
    if (::rename(bak.c_str(), claimed.c_str()) != 0) return false;
    // No link is followed and no FIFO waited for; a backup shared with another name is never written.
    int fd = ::open(claimed.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != ::geteuid() || st.st_dev != target.st_dev) {
        if (fd >= 0) ::close(fd);
        ::rename(claimed.c_str(), bak.c_str()); // left as it was
        return false;
    }
    // A time of our own, finer than the file system's clock, so that a reused inode never shows the identity
    // (size and time) of an earlier version to another process's document cache.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    timespec times[2] = {{0, UTIME_OMIT}, now};
    bool ok = write_all(fd, text) && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0 &&
              ::fchmod(fd, mode) == 0 && ::futimens(fd, times) == 0 && ::fstat(fd, &written) == 0;
    ::close(fd);
    if (ok && ::renameat2(AT_FDCWD, claimed.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
        ::rename(claimed.c_str(), bak.c_str()); // the previous version
        return true;
    }
    ::unlink(claimed.c_str()); // partly rewritten: the plain way writes a new backup
    return false;
}

bool save_impl(const fs::path& path, const Json& value, SaveOptions opts, bool make_backup,
               std::string& error) {
    std::lock_guard io(json_io_lock());
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);

    std::string text;
    try {
        text = pretty_json(value);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }

    struct stat st {};
    bool target_exists = ::stat(path.c_str(), &st) == 0;
    bool secret = opts.secret || is_secret_file_name(path.filename().string());
    mode_t mode;
    if (target_exists)
        mode = st.st_mode & 07777;
    else if (secret)
        mode = 0600;
    else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (secret) mode &= 0600;

    std::string tmp = path.string() + "." + std::to_string(::getpid()) + "." + random_hex32() + ".tmp";
    struct stat written {};
    if (make_backup && target_exists && S_ISREG(st.st_mode) &&
        exchange_with_backup(path, tmp, text, mode, st, written)) {
        remember_doc(path, written, value);
        return true;
    }
    auto write_tmp = [&]() -> bool {
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = std::strerror(errno);
            return false;
        }
        bool ok = write_all(fd, text) && ::fchmod(fd, mode) == 0 && ::fstat(fd, &written) == 0;
        if (!ok) error = std::strerror(errno);
        ::close(fd);
        return ok;
    };
    if (!write_tmp()) {
        ::unlink(tmp.c_str());
        return false;
    }

    if (make_backup && target_exists) {
        fs::path bak = path;
        bak += ".bak";
        std::string bytes, err;
        if (read_bytes(path, bytes, err) == ReadStatus::ok) {
            std::string bak_tmp = tmp + ".bak";
            int fd = ::open(bak_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) {
                bool ok =
                    write_all(fd, bytes) && ::fchmod(fd, st.st_mode & 07777 & (secret ? 0600 : 07777)) == 0;
                timespec times[2] = {st.st_atim, st.st_mtim};
                ::futimens(fd, times);
                ::close(fd);
                if (!ok || ::rename(bak_tmp.c_str(), bak.c_str()) != 0) ::unlink(bak_tmp.c_str());
            }
        }
    }

    bool renamed = false;
    for (int attempt = 0; attempt < 5 && !renamed; ++attempt) {
        if (::rename(tmp.c_str(), path.c_str()) == 0) {
            renamed = true;
            break;
        }
        int err = errno;
        error = std::strerror(err);
        if (err == ENOENT && !fs::exists(tmp)) {
            if (!write_tmp()) break;
            continue;
        }
        if (err == EACCES || err == EBUSY || err == EPERM || err == ETXTBSY) {
            clock().sleep(0.08);
            continue;
        }
        break;
    }
    ::unlink(tmp.c_str());
    if (renamed) remember_doc(path, written, value);
    return renamed;
}

} // namespace

std::recursive_mutex& json_io_lock() {
    static std::recursive_mutex mu;
    return mu;
}

void register_secret_file_name(const std::string& file_name) {
    std::lock_guard lock(g_secret_names_mu);
    g_secret_names.insert(file_name);
}

bool is_secret_file_name(const std::string& file_name) {
    std::lock_guard lock(g_secret_names_mu);
    return g_secret_names.count(file_name) > 0;
}

bool save_json(const fs::path& path, const Json& value, SaveOptions opts) {
    std::string error;
    if (save_impl(path, value, opts, true, error)) return true;
    log_warn_system("[JSON_IO][save_error] " + path.string() + ": " + error);
    return false;
}

LoadResult load_json_checked(const fs::path& path) {
    LoadResult res;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (auto hit = cached_doc(path, st)) {
            res.value = std::move(*hit);
            res.status = LoadStatus::ok;
            return res;
        }
    }
    std::string bytes, error;
    struct stat version {};
    ReadStatus rs = read_bytes(path, bytes, error, &version);
    if (rs == ReadStatus::missing) return res;
    if (rs == ReadStatus::error) {
        res.status = LoadStatus::io_error;
        res.error = error;
        log_warn_system("[JSON_IO][load_error] " + path.string() + ": " + error);
        return res;
    }
    std::string text = strip_bom(bytes);
    if (is_blank(text)) {
        res.status = LoadStatus::ok;
        return res;
    }
    if (auto parsed = parse_json(text)) {
        res.value = std::move(*parsed);
        res.status = LoadStatus::ok;
        if (S_ISREG(version.st_mode)) remember_doc(path, version, res.value);
        return res;
    }
    std::string parse_error = is_valid_utf8(text) ? "invalid JSON" : "invalid UTF-8 or JSON";
    log_warn_system("[JSON_IO][load_error] " + path.string() + ": " + parse_error);

    fs::path bak = path;
    bak += ".bak";
    std::string bak_bytes;
    ReadStatus bs = read_bytes(bak, bak_bytes, error);
    std::string bak_text = strip_bom(bak_bytes);
    if (bs == ReadStatus::ok && !is_blank(bak_text)) {
        if (auto restored = parse_json(bak_text)) {
            log_warn_system("[JSON_IO][restore_backup] " + path.string() + " <- " + bak.string());
            keep_corrupt_copy(path, bytes);
            std::string err;
            // Written without a new .bak, so the good backup is not replaced by the damaged bytes.
            if (!save_impl(path, *restored, {}, false, err))
                log_warn_system("[JSON_IO][save_error] " + path.string() + ": " + err);
            res.value = std::move(*restored);
            res.status = LoadStatus::restored;
            return res;
        }
        log_warn_system("[JSON_IO][backup_restore_failed] " + path.string() + ": invalid JSON in backup");
    }
    keep_corrupt_copy(path, bytes);
    res.status = LoadStatus::damaged;
    res.error = parse_error;
    return res;
}

Json load_json(const fs::path& path) {
    return load_json_checked(path).value;
}

struct FileLock::Entry {
    std::recursive_mutex mu;
    int depth = 0;
    int fd = -1;
};

namespace {
std::mutex g_locks_mu;
std::unordered_map<std::string, std::unique_ptr<FileLock::Entry>>& lock_table() {
    static std::unordered_map<std::string, std::unique_ptr<FileLock::Entry>> table;
    return table;
}
} // namespace

FileLock::FileLock(const fs::path& state_file) {
    std::string key = fs::absolute(state_file).lexically_normal().string();
    {
        std::lock_guard lock(g_locks_mu);
        auto& slot = lock_table()[key];
        if (!slot) slot = std::make_unique<Entry>();
        entry_ = slot.get();
    }
    entry_->mu.lock();
    if (entry_->depth++ == 0) {
        std::error_code ec;
        fs::path p(key);
        if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
        std::string lock_path = key + ".lock";
        entry_->fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (entry_->fd >= 0) {
            while (::flock(entry_->fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
}

FileLock::~FileLock() {
    if (--entry_->depth == 0 && entry_->fd >= 0) {
        ::flock(entry_->fd, LOCK_UN);
        ::close(entry_->fd);
        entry_->fd = -1;
    }
    entry_->mu.unlock();
}

} // namespace dz
