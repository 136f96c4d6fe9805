#include "core/json_store.hpp"
#include "core/file_identity.hpp"
#include "core/file_replace.hpp"
#include "core/file_watch.hpp"

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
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

// Parsed documents by the exact bytes they came from. A load reads the file and parses it only when the
// bytes changed; it reads nothing when the file's identity is the one seen when the bytes were known and
// that identity was settled then (`SeenFile`): a write since, even in place with the same size, would show
// as a new identity. An identity not yet settled proves nothing (times are coarse and a freed inode number
// comes back at once), so the bytes are read and compared, unless it is this process's own write that the
// kernel reports untouched since (`SeenFile::own`). The value is shared, so a save hands its
// document over without copying it. After a save, the texts of its array elements are kept too: the next
// save of the path writes anew only the changed ones.
// Documents are made as objects that are not const (and handed out as const): one that nothing but the
// cache holds may be taken over by a change (`JsonListChange`) instead of copied.
struct CachedDoc {
    std::string bytes;
    std::shared_ptr<const Json> value;
    std::shared_ptr<const MemberElementTexts> texts; // null when the document was read, not written
    SeenFile seen;                                   // the file when `bytes` were read or written
};
constexpr std::size_t kCacheMaxEntries = 64;
constexpr std::size_t kCacheMaxBytes = 4 * 1024 * 1024;
std::mutex g_cache_mu;
std::unordered_map<std::string, CachedDoc>& doc_cache() {
    static std::unordered_map<std::string, CachedDoc> cache;
    return cache;
}

// The cached document when the file is known unchanged by its identity alone (`seen`: taken now).
std::shared_ptr<const Json> cached_unchanged(const fs::path& path, const SeenFile& seen) {
    std::lock_guard lock(g_cache_mu);
    auto it = doc_cache().find(path.string());
    if (it == doc_cache().end() || !it->second.seen.unchanged_at(seen)) return nullptr;
    return it->second.value;
}

// The cached document when the file holds the bytes it came from; `seen` (taken before the bytes were
// read) is then what the entry knows of the file.
std::shared_ptr<const Json> cached_doc(const fs::path& path, const std::string& bytes, const SeenFile& seen) {
    std::lock_guard lock(g_cache_mu);
    auto it = doc_cache().find(path.string());
    if (it == doc_cache().end() || it->second.bytes != bytes) return nullptr;
    it->second.seen = seen;
    return it->second.value;
}

// Whether the file holds `text`, told by the cached bytes when the file is known unchanged by its identity
// alone (`seen`: taken now); nullopt when the cache cannot tell.
std::optional<bool> cached_bytes_equal(const fs::path& path, const SeenFile& seen, const std::string& text) {
    std::lock_guard lock(g_cache_mu);
    auto it = doc_cache().find(path.string());
    if (it == doc_cache().end() || !it->second.seen.unchanged_at(seen)) return std::nullopt;
    return it->second.bytes == text;
}

// The document the cache holds for the path, whatever the file holds now.
std::shared_ptr<const Json> cached_value(const fs::path& path) {
    std::lock_guard lock(g_cache_mu);
    auto it = doc_cache().find(path.string());
    return it == doc_cache().end() ? nullptr : it->second.value;
}

// `bytes` are the ones the value was read from or written as, and `seen` the file then. A null value
// forgets the path.
void remember_doc(const fs::path& path, std::string bytes, std::shared_ptr<const Json> value,
                  const SeenFile& seen, std::shared_ptr<const MemberElementTexts> texts = nullptr) {
    std::lock_guard lock(g_cache_mu);
    auto& cache = doc_cache();
    if (!value || bytes.size() > kCacheMaxBytes) {
        cache.erase(path.string());
        return;
    }
    if (cache.size() >= kCacheMaxEntries && !cache.count(path.string())) cache.erase(cache.begin());
    cache[path.string()] = CachedDoc{std::move(bytes), std::move(value), std::move(texts), seen};
}

// How far past the last reused element a changed list is searched for the next unchanged one.
constexpr std::size_t kReuseLookAhead = 8;

// The element texts of the document last saved to `path` that `value` can keep: in each array member, an
// element equal to one of the same member's elements then keeps its text, in order (unchanged lists,
// appended entries, oldest entries dropped, one entry replaced). Equality, not file identity, decides, so a
// document changed meanwhile by another process only means fewer texts kept.
MemberElementTexts reusable_texts(const fs::path& path, const Json& value) {
    std::shared_ptr<const Json> before;
    std::shared_ptr<const MemberElementTexts> before_texts;
    {
        std::lock_guard lock(g_cache_mu);
        auto it = doc_cache().find(path.string());
        if (it != doc_cache().end()) {
            before = it->second.value;
            before_texts = it->second.texts;
        }
    }
    MemberElementTexts texts;
    if (!before || !before_texts || !before->is_object() || !value.is_object()) return texts;
    texts.resize(value.size());
    std::size_t i = 0;
    for (auto it = value.begin(); it != value.end(); ++it, ++i) {
        if (!it->is_array() || it->empty()) continue;
        std::size_t at = 0;
        auto old = before->begin();
        while (old != before->end() && old.key() != it.key()) {
            ++old;
            ++at;
        }
        if (old == before->end() || !old->is_array() || at >= before_texts->size()) continue;
        const auto& old_texts = (*before_texts)[at];
        if (old_texts.size() != old->size()) continue;
        auto& kept = texts[i];
        kept.assign(it->size(), std::string());
        std::size_t from = 0;
        for (std::size_t j = 0; j < it->size() && from < old->size(); ++j)
            for (std::size_t t = from; t < old->size() && t < from + kReuseLookAhead; ++t)
                if (same_json_text((*it)[j], (*old)[t])) {
                    kept[j] = old_texts[t];
                    from = t + 1;
                    break;
                }
    }
    return texts;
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

ReadStatus read_bytes(const fs::path& path, std::string& out, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return ReadStatus::missing;
        error = std::strerror(errno);
        return ReadStatus::error;
    }
    // Read straight into a buffer of the file's size (grown if the file grows meanwhile): stores of half a
    // megabyte are read several times per action.
    struct stat st {};
    std::size_t size = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    out.resize(size + 1);
    std::size_t used = 0;
    while (true) {
        if (used == out.size()) out.resize(out.size() * 2 + 4096);
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            ::close(fd);
            out.clear();
            return ReadStatus::error;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(used);
    return ReadStatus::ok;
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

// Makes the current version of `path` its .bak. Normally a second name for the current inode: nothing is
// read or written, and the rename that then replaces the file frees no inode (the old one lives on as the
// .bak), which matters where freeing blocks waits for a discard. A copy where links are not possible, for
// a file reached through a symbolic link, and for a secret file whose current mode is wider than owner-only.
void keep_previous_as_backup(const fs::path& path, const struct stat& st, bool secret,
                             const std::string& tmp) {
    fs::path bak = path;
    bak += ".bak";
    std::string bak_tmp = tmp + ".bak";
    struct stat own {};
    const bool linkable =
        ::lstat(path.c_str(), &own) == 0 && S_ISREG(own.st_mode) && !(secret && (st.st_mode & 07777 & ~0600));
    if (linkable && ::link(path.c_str(), bak_tmp.c_str()) == 0) {
        ::rename(bak_tmp.c_str(), bak.c_str());
        // Names of one inode: a rename between them does nothing and leaves both.
        ::unlink(bak_tmp.c_str());
        return;
    }
    std::string bytes, err;
    if (read_bytes(path, bytes, err) != ReadStatus::ok) return;
    int fd = ::open(bak_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    bool ok = write_all(fd, bytes) && ::fchmod(fd, st.st_mode & 07777 & (secret ? 0600 : 07777)) == 0;
    timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(fd, times);
    ::close(fd);
    if (!ok || ::rename(bak_tmp.c_str(), bak.c_str()) != 0) ::unlink(bak_tmp.c_str());
}

// A write lease is broken by SIGIO, whose default action ends the process: a reader that opens the inode
// while it is written must only wait for the write. The signal gets a handler that does nothing (unlike an
// ignored signal, a handler is not handed on to the programs this process starts), unless the program
// already has its own.
void handle_lease_breaks() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGIO, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
        struct sigaction quiet {};
        quiet.sa_handler = [](int) {};
        sigemptyset(&quiet.sa_mask);
        quiet.sa_flags = SA_RESTART;
        ::sigaction(SIGIO, &quiet, nullptr);
    });
}

// Writes the new text of `path` into the inode of its old backup, so that a save takes no new inode and
// frees none (on a file system without a journal, each new inode is searched for past every inode freed in
// the last minutes). The current version gets a second name `tmp`, which an atomic exchange makes the .bak:
// the file and a complete .bak exist at every moment. The old backup's inode, now reachable only through
// `tmp`, is rewritten only when it is a plain file of ours with no other name that nobody holds open (a
// reader may still be reading it from when it was the file); a write lease is granted only then. False
// when it cannot be, and the caller writes a new temporary file.
bool write_over_old_backup(const fs::path& path, const struct stat& st, bool secret, mode_t mode,
                           const std::string& tmp, const std::string& text) {
    fs::path bak = path;
    bak += ".bak";
    struct stat own {
    }, old{};
    if (::lstat(path.c_str(), &own) != 0 || !S_ISREG(own.st_mode) || (secret && (st.st_mode & 07777 & ~0600)))
        return false;
    if (::lstat(bak.c_str(), &old) != 0 || !S_ISREG(old.st_mode) || old.st_nlink != 1 ||
        old.st_uid != ::geteuid())
        return false;
    if (::link(path.c_str(), tmp.c_str()) != 0) return false;
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, bak.c_str(), RENAME_EXCHANGE) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    // The .bak is the current version now. What `tmp` names is checked again, as it is now.
    handle_lease_breaks();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat got {};
    bool ok = fd >= 0 && ::fstat(fd, &got) == 0 && S_ISREG(got.st_mode) && got.st_nlink == 1 &&
              got.st_uid == ::geteuid() && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    if (ok) {
        // Overwritten from the start and then cut, so that blocks of a similar size are kept, not freed.
        ok = ::fchmod(fd, mode) == 0 && write_all(fd, text) &&
             ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
    }
    if (fd >= 0) ::close(fd);
    if (!ok) ::unlink(tmp.c_str()); // only this name of it
    return ok;
}

// Writes `text` over `path`; the caller holds json_io_lock. The text is only read: a store that keeps the
// text it saves (a megabyte for the long-term memory) is not copied for the write.
bool write_whole_file(const fs::path& path, const std::string& text, SaveOptions opts, bool make_backup,
                      std::string& error) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);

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

    // A save that changes nothing (many stores are saved whether or not anything changed) leaves the file
    // and its .bak as they are: replacing it would only cost an inode. The file is read only when the cache
    // cannot tell what it holds.
    if (make_backup && target_exists && S_ISREG(st.st_mode) && (st.st_mode & 07777) == mode &&
        static_cast<std::size_t>(st.st_size) == text.size()) {
        const std::optional<bool> same = cached_bytes_equal(path, SeenFile::of(path), text);
        std::string current, err;
        if (same ? *same : read_bytes(path, current, err) == ReadStatus::ok && current == text) return true;
    }

    std::string tmp = temporary_name_for(path);
    auto write_tmp = [&]() -> bool {
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = std::strerror(errno);
            return false;
        }
        bool ok = write_all(fd, text) && ::fchmod(fd, mode) == 0;
        if (!ok) error = std::strerror(errno);
        ::close(fd);
        return ok;
    };
    const bool backup = make_backup && target_exists && S_ISREG(st.st_mode);
    if (!backup || !write_over_old_backup(path, st, secret, mode, tmp, text)) {
        if (!write_tmp()) {
            ::unlink(tmp.c_str());
            return false;
        }
        if (backup) keep_previous_as_backup(path, st, secret, tmp);
    }

    // The temporary file is complete: a watch of its inode from now on lets the rename vouch for what the
    // path holds afterwards, as long as the kernel reports nothing else on that inode.
    OwnWriteWatch own = watch_own_write(tmp);
    bool renamed = false;
    for (int attempt = 0; attempt < 5 && !renamed; ++attempt) {
        if (::rename(tmp.c_str(), path.c_str()) == 0) {
            renamed = true;
            break;
        }
        int err = errno;
        error = std::strerror(err);
        if (err == ENOENT && !fs::exists(tmp)) {
            record_own_write(path, own, std::nullopt); // a new inode, not watched: the path is forgotten
            own = OwnWriteWatch{};
            if (!write_tmp()) break;
            continue;
        }
        if (err == EACCES || err == EBUSY || err == EPERM || err == ETXTBSY) {
            clock().sleep(0.08);
            continue;
        }
        break;
    }
    record_own_write(path, own, renamed ? identity_of(path) : std::nullopt);
    ::unlink(tmp.c_str());
    return renamed;
}

// Writes `text` (the pretty_json text of `value`, when a value is given) over `path`. The parsed-document
// cache then holds `value` and its element texts, or forgets the path when there is no value.
bool save_impl(const fs::path& path, std::string text, std::shared_ptr<const Json> value,
               std::shared_ptr<const MemberElementTexts> texts, SaveOptions opts, bool make_backup,
               std::string& error) {
    std::lock_guard io(json_io_lock());
    if (!write_whole_file(path, text, opts, make_backup, error)) return false;
    // Under the JSON lock, so no save of this process comes between the write and the identity.
    remember_doc(path, std::move(text), std::move(value), SeenFile::of(path), std::move(texts));
    return true;
}

bool save_value(const fs::path& path, std::shared_ptr<const Json> value, SaveOptions opts, bool make_backup,
                std::string& error) {
    auto texts = std::make_shared<MemberElementTexts>();
    std::string text;
    try {
        *texts = reusable_texts(path, *value);
        text = pretty_json_reusing(*value, *texts);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    // Invalid UTF-8 is written replaced, so the value no longer is the file's parsed form: not kept then
    // (a replacement character anywhere is taken as a sign of it).
    if (json_text_has_replacements(text)) value = nullptr;
    return save_impl(path, std::move(text), std::move(value), std::move(texts), opts, make_backup, error);
}

bool logged(bool ok, const fs::path& path, const std::string& error) {
    if (!ok) log_warn_system("[JSON_IO][save_error] " + path.string() + ": " + error);
    return ok;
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
    return logged(save_value(path, std::make_shared<Json>(value), opts, true, error), path, error);
}

bool save_json(const fs::path& path, Json&& value, SaveOptions opts) {
    std::string error;
    return logged(save_value(path, std::make_shared<Json>(std::move(value)), opts, true, error), path, error);
}

namespace {

// The normal form last made of each path's document, by the parsed document it was made from (held, so its
// address cannot be taken by another one while the entry lives).
struct NormalForm {
    std::shared_ptr<const Json> from;
    JsonNormalizer normalize = nullptr;
    std::shared_ptr<const Json> value;
    bool normal = false;
};
std::mutex g_normal_mu;
std::unordered_map<std::string, NormalForm>& normal_forms() {
    static std::unordered_map<std::string, NormalForm> forms;
    return forms;
}

void remember_normal_form(const fs::path& path, NormalForm form) {
    std::lock_guard lock(g_normal_mu);
    auto& forms = normal_forms();
    if (forms.size() >= kCacheMaxEntries && !forms.count(path.string())) forms.erase(forms.begin());
    forms[path.string()] = std::move(form);
}

} // namespace

NormalLoadResult load_json_normalized(const fs::path& path, JsonNormalizer normalize) {
    SharedLoadResult raw = load_json_shared(path);
    {
        std::lock_guard lock(g_normal_mu);
        auto it = normal_forms().find(path.string());
        if (it != normal_forms().end() && it->second.from == raw.value && it->second.normalize == normalize)
            return NormalLoadResult{it->second.value, it->second.normal, raw.status};
    }
    std::shared_ptr<const Json> value = std::make_shared<Json>(normalize(*raw.value));
    const bool normal = *value == *raw.value;
    remember_normal_form(path, NormalForm{raw.value, normalize, normal ? raw.value : value, normal});
    return NormalLoadResult{normal ? raw.value : std::move(value), normal, raw.status};
}

bool save_json_normal(const fs::path& path, Json&& value, JsonNormalizer normalize, SaveOptions opts) {
    std::string error;
    std::shared_ptr<const Json> doc = std::make_shared<Json>(std::move(value));
    std::lock_guard io(json_io_lock());
    const bool ok = logged(save_value(path, doc, opts, true, error), path, error);
    // Only when the document cache holds it as the file's: a text it could not keep (not UTF-8) or one
    // too large for it is read back as something else.
    if (ok && cached_value(path) == doc) remember_normal_form(path, NormalForm{doc, normalize, doc, true});
    return ok;
}

std::shared_ptr<const Json> load_json_normal_repaired(const fs::path& path, JsonNormalizer normalize) {
    NormalLoadResult read = load_json_normalized(path, normalize);
    if (!read.normal) save_json_normal(path, Json(*read.value), normalize);
    return read.value;
}

bool save_json_text(const fs::path& path, const std::string& text, SaveOptions opts) {
    std::string error;
    bool ok = false;
    {
        std::lock_guard io(json_io_lock());
        ok = write_whole_file(path, text, opts, true, error);
        if (ok) remember_doc(path, std::string(), nullptr, {}); // the caller keeps its own parsed form
    }
    return logged(ok, path, error);
}

bool read_file_bytes(const fs::path& path, std::string& out) {
    std::string error;
    return read_bytes(path, out, error) == ReadStatus::ok;
}

bool file_holds(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool same = ::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) == bytes.size();
    char buf[65536];
    std::size_t used = 0;
    while (same) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            same = n == 0 && used == bytes.size();
            break;
        }
        const auto got = static_cast<std::size_t>(n);
        same = got <= bytes.size() - used && std::memcmp(buf, bytes.data() + used, got) == 0;
        used += got;
    }
    ::close(fd);
    return same;
}

SharedLoadResult load_json_shared(const fs::path& path) {
    static const auto empty = std::make_shared<const Json>(Json::object());
    SharedLoadResult res{empty, LoadStatus::missing, ""};
    const SeenFile seen = SeenFile::of(path); // before the read: a write after it shows as a new identity
    if (auto hit = cached_unchanged(path, seen)) {
        res.status = LoadStatus::ok;
        res.value = std::move(hit);
        return res;
    }
    std::string bytes, error;
    ReadStatus rs = read_bytes(path, bytes, error);
    if (rs == ReadStatus::missing) return res;
    if (rs == ReadStatus::error) {
        res.status = LoadStatus::io_error;
        res.error = error;
        log_warn_system("[JSON_IO][load_error] " + path.string() + ": " + error);
        return res;
    }
    res.status = LoadStatus::ok;
    if (auto hit = cached_doc(path, bytes, seen)) {
        res.value = std::move(hit);
        return res;
    }
    std::string text = strip_bom(bytes);
    if (is_blank(text)) return res;
    if (auto parsed = parse_json(text)) {
        res.value = std::make_shared<Json>(std::move(*parsed));
        if (bytes.size() <= kCacheMaxBytes) remember_doc(path, std::move(bytes), res.value, seen);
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
            res.value = std::make_shared<Json>(std::move(*restored));
            // Written without a new .bak, so the good backup is not replaced by the damaged bytes.
            logged(save_value(path, res.value, {}, false, err), path, err);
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

LoadResult load_json_checked(const fs::path& path) {
    SharedLoadResult shared = load_json_shared(path);
    return LoadResult{*shared.value, shared.status, std::move(shared.error)};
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
// Never destroyed: a thread still running at exit (the notes' index worker) may wait on a lock.
std::unordered_map<std::string, std::unique_ptr<FileLock::Entry>>& lock_table() {
    static auto* table = new std::unordered_map<std::string, std::unique_ptr<FileLock::Entry>>;
    return *table;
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

std::string temporary_name_for(const fs::path& path) {
    return path.string() + "." + std::to_string(::getpid()) + "." + random_hex32() + ".tmp";
}

bool replace_text_file(const fs::path& path, std::string_view text, std::string& error, unsigned new_mode) {
    struct stat st {};
    mode_t mode;
    if (::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = static_cast<mode_t>(new_mode) & ~mask;
    }
    std::string tmp = temporary_name_for(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot write " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    bool ok = write_all(fd, std::string(text)) && ::fchmod(fd, mode) == 0;
    if (!ok) error = "cannot write " + path.string() + ": " + std::strerror(errno);
    ::close(fd);
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot replace " + path.string() + ": " + std::strerror(errno);
        ok = false;
    }
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

namespace {

// "<name>.<pid>.<32 hex>.tmp" or its backup companion "<...>.tmp.bak": the pid, or 0 for another name.
pid_t temporary_file_owner(const std::string& name) {
    std::string_view n = name;
    if (n.size() > 4 && n.substr(n.size() - 4) == ".bak") n.remove_suffix(4);
    if (n.size() < 4 || n.substr(n.size() - 4) != ".tmp") return 0;
    n.remove_suffix(4);
    auto dot = n.rfind('.');
    if (dot == std::string_view::npos || n.size() - dot - 1 != 32) return 0;
    for (char c : n.substr(dot + 1))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
    n = n.substr(0, dot);
    dot = n.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == n.size() || n.size() - dot - 1 > 9) return 0;
    pid_t pid = 0;
    for (char c : n.substr(dot + 1)) {
        if (c < '0' || c > '9') return 0;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

void remove_stale_in(const fs::path& dir, std::int64_t started, int depth, std::size_t& removed) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth > 0) remove_stale_in(it->path(), started, depth - 1, removed);
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        pid_t owner = temporary_file_owner(it->path().filename().string());
        if (owner <= 0 || owner == ::getpid() || st.st_mtime >= started) continue;
        // A writer that still runs may be between its write and its rename.
        if (::kill(owner, 0) == 0 || errno == EPERM) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
}

} // namespace

std::size_t remove_stale_temporary_files(const std::vector<fs::path>& dirs, std::int64_t started) {
    std::size_t removed = 0;
    for (const auto& dir : dirs)
        remove_stale_in(dir, started, 2, removed);
    return removed;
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

namespace dz {

JsonListChange::JsonListChange(const fs::path& path, JsonNormalizer normalize)
    : path_(path), normalize_(normalize) {
    std::shared_ptr<const Json> value =
        normalize ? load_json_normalized(path, normalize).value : load_json_shared(path).value;
    std::shared_ptr<const MemberElementTexts> texts;
    {
        std::lock_guard lock(g_cache_mu);
        auto it = doc_cache().find(path.string());
        if (it != doc_cache().end() && it->second.value == value) {
            texts = std::move(it->second.texts);
            doc_cache().erase(it); // the save puts the changed document back
        }
    }
    if (normalize) {
        std::lock_guard lock(g_normal_mu);
        normal_forms().erase(path.string());
    }
    // Nothing else holds it now, and nothing can find it any more: the object is taken over (after the
    // reads of those who let it go, which the count's plain load does not order).
    if (value.use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
        doc_ = std::move(const_cast<Json&>(*value));
    } else {
        doc_ = *value;
    }
    value.reset();
    if (!doc_.is_object()) {
        doc_ = Json::object();
        return;
    }
    if (texts && texts.use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
        texts_ = std::move(const_cast<MemberElementTexts&>(*texts));
    } else if (texts) {
        texts_ = *texts;
    }
    // Texts are kept only where there is one for each element of the document taken.
    texts_.resize(doc_.size());
    std::size_t i = 0;
    for (auto it = doc_.begin(); it != doc_.end(); ++it, ++i)
        if (!it->is_array() || texts_[i].size() != it->size()) texts_[i].clear();
}

std::size_t JsonListChange::slot(std::string_view name) {
    std::size_t i = 0;
    for (auto it = doc_.begin(); it != doc_.end(); ++it, ++i)
        if (it.key() == name) return i;
    doc_[std::string(name)] = nullptr;
    texts_.resize(doc_.size());
    return i;
}

Json& JsonListChange::list(std::string_view name) {
    const std::size_t i = slot(name);
    Json& l = doc_[std::string(name)];
    if (!l.is_array()) {
        l = Json::array();
        texts_[i].clear();
    }
    return l;
}

void JsonListChange::append(std::string_view name, Json item) {
    Json& l = list(name);
    auto& texts = texts_[slot(name)];
    const bool known = texts.size() == l.size();
    l.push_back(std::move(item));
    if (known)
        texts.emplace_back();
    else
        texts.clear();
}

void JsonListChange::keep_last(std::string_view name, std::size_t n) {
    Json& l = list(name);
    if (l.size() <= n) return;
    auto& texts = texts_[slot(name)];
    const auto drop = static_cast<std::ptrdiff_t>(l.size() - n);
    if (texts.size() == l.size())
        texts.erase(texts.begin(), texts.begin() + drop);
    else
        texts.clear();
    l.erase(l.begin(), l.begin() + drop);
}

Json& JsonListChange::member(std::string_view name) {
    texts_[slot(name)].clear(); // whatever the caller does to it, it is written anew
    return doc_[std::string(name)];
}

bool JsonListChange::save(SaveOptions opts) {
    std::string error;
    auto texts = std::make_shared<MemberElementTexts>(std::move(texts_));
    std::string text;
    try {
        text = pretty_json_reusing(doc_, *texts);
    } catch (const std::exception& e) {
        return logged(false, path_, e.what());
    }
    std::shared_ptr<const Json> value = std::make_shared<Json>(std::move(doc_));
    // As in any save: text that is not valid UTF-8 is written replaced, so the value is not kept then.
    if (json_text_has_replacements(text)) value = nullptr;
    std::lock_guard io(json_io_lock());
    const bool ok =
        logged(save_impl(path_, std::move(text), value, std::move(texts), opts, true, error), path_, error);
    if (ok && normalize_ && value && cached_value(path_) == value)
        remember_normal_form(path_, NormalForm{value, normalize_, value, true});
    return ok;
}

} // namespace dz
