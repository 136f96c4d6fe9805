// The quarantine: deleted items are moved into a folder instead of being erased.
//
// A move never replaces an existing item: names are claimed with renameat2(RENAME_NOREPLACE) and the next
// suffix is tried on a collision. Across file systems the item is copied under a temporary name, verified,
// claimed the same way and only then removed from its old place; a partial copy is deleted and the source
// stays where it was.
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "security/policy.hpp"
#include "security/protected_location.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace dz::security {

namespace {

std::string local_stamp(double epoch_seconds) {
    std::time_t t = static_cast<std::time_t>(epoch_seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

std::string base_name_of(const std::string& path_text) {
    std::string text = path_text;
    while (!text.empty() && (text.back() == '/' || text.back() == '\\'))
        text.pop_back();
    std::size_t cut = text.find_last_of("/\\");
    std::string name = cut == std::string::npos ? text : text.substr(cut + 1);
    return name.empty() ? std::string("item") : name;
}

fs::path candidate(const fs::path& dir, const std::string& stamp, int n, const std::string& name) {
    return n == 0 ? dir / (stamp + "_" + name) : dir / fmt::format("{}_{}_{}", stamp, n, name);
}

// rename() that fails with EEXIST instead of replacing the target. Where the file system does not offer
// RENAME_NOREPLACE, the name is first reserved by an exclusive create and then replaced by the item: only
// our own reservation can ever be replaced.
int rename_noreplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return errno;
    bool dir = S_ISDIR(st.st_mode);
    if (dir) {
        if (::mkdir(to.c_str(), 0700) != 0) return errno;
    } else {
        int fd = ::open(to.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) return errno;
        ::close(fd);
    }
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    err = errno;
    if (dir)
        ::rmdir(to.c_str());
    else
        ::unlink(to.c_str());
    return err;
}

bool same_file_content(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    char ba[65536], bb[65536];
    while (true) {
        fa.read(ba, sizeof ba);
        fb.read(bb, sizeof bb);
        if (fa.gcount() != fb.gcount()) return false;
        if (std::memcmp(ba, bb, static_cast<std::size_t>(fa.gcount())) != 0) return false;
        if (!fa || !fb) return fa.eof() && fb.eof();
    }
}

// The copy holds the same tree: same entries, kinds, link targets and file contents.
bool same_tree(const fs::path& src, const fs::path& copy) {
    std::error_code ec;
    auto st = fs::symlink_status(src, ec);
    auto ct = fs::symlink_status(copy, ec);
    if (ec || st.type() != ct.type()) return false;
    if (fs::is_symlink(st)) return fs::read_symlink(src, ec) == fs::read_symlink(copy, ec) && !ec;
    if (fs::is_regular_file(st))
        return fs::file_size(src, ec) == fs::file_size(copy, ec) && !ec && same_file_content(src, copy);
    if (!fs::is_directory(st)) return true; // sockets, fifos: the node itself is what was copied
    std::size_t src_count = 0;
    for (auto it = fs::directory_iterator(src, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        ++src_count;
        if (!same_tree(it->path(), copy / it->path().filename())) return false;
    }
    if (ec) return false;
    std::size_t copy_count = 0;
    for (auto it = fs::directory_iterator(copy, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        ++copy_count;
    return !ec && src_count == copy_count;
}

std::string random_hex(std::size_t n) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string out;
    while (out.size() < n)
        out += fmt::format("{:016x}", rng());
    return out.substr(0, n);
}

// `inner` is `outer` or lies below it (both resolved).
bool contains_path(const fs::path& outer, const fs::path& inner) {
    fs::path rel = inner.lexically_relative(outer);
    return !rel.empty() && *rel.begin() != "..";
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// Claims the first free stamped name for `from`; answers the target or an empty path with `err` set.
fs::path claim_name(const fs::path& from, const fs::path& dir, const std::string& stamp,
                    const std::string& name, int& err) {
    for (int n = 0; n < 100000; ++n) {
        fs::path target = candidate(dir, stamp, n, name);
        err = rename_noreplace(from, target);
        if (err == 0) return target;
        if (err != EEXIST && err != ENOTEMPTY) return {};
    }
    err = EEXIST;
    return {};
}

} // namespace

OpResult quarantine_by_copy(const fs::path& src, const fs::path& dir, const std::string& stamp,
                            const std::string& name) {
    fs::path staging = dir / (".partial-" + random_hex(16) + "-" + name);
    std::error_code ec;
    fs::copy(src, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec || !same_tree(src, staging)) {
        remove_quietly(staging);
        return OpResult::failure("quarantine copy failed: " +
                                 (ec ? ec.message() : std::string("copy differs")));
    }
    int err = 0;
    fs::path target = claim_name(staging, dir, stamp, name, err);
    if (target.empty()) {
        remove_quietly(staging);
        return OpResult::failure(std::string("quarantine move failed: ") + std::strerror(err));
    }
    fs::remove_all(src, ec);
    if (ec) {
        // The source could not be removed; the quarantine copy stays, and the caller learns the item is
        // still (partly) in place.
        return OpResult::failure("moved a copy to quarantine but could not remove the original: " +
                                 ec.message());
    }
    return OpResult::success(target.string());
}

fs::path resolve_quarantine_dir(const Json& policy, const fs::path& work_root) {
    std::string value = trim(json_str(normalize_security_policy(policy), "quarantine_dir"));
    if (value.empty()) value = "quarantine";
    fs::path dir(value);
    std::error_code ec;
    if (dir.is_absolute()) {
        fs::path canon = fs::weakly_canonical(dir, ec);
        return ec ? dir.lexically_normal() : canon;
    }
    return (work_root / dir).lexically_normal();
}

OpResult move_to_quarantine(const fs::path& p, const Json& policy, const fs::path& work_root) {
    std::error_code ec;
    std::string given = p.string();
    fs::path abs = p.is_absolute() ? p : fs::absolute(p, ec);
    if (ec) abs = p;
    abs = abs.lexically_normal();
    if (!abs.has_filename() && abs.has_parent_path() && abs != abs.root_path()) abs = abs.parent_path();
    if (!fs::exists(fs::symlink_status(abs, ec))) return OpResult::failure("path not found: " + given);
    // The item itself is what moves: a link is judged by where it lives, not by where it points.
    fs::path parent = resolve_symlinks(abs.parent_path());
    fs::path located = abs == abs.root_path() ? abs : parent / abs.filename();
    if (located == located.root_path() || is_protected_location(located))
        return OpResult::failure("protected path cannot be quarantined");

    fs::path dir = resolve_quarantine_dir(policy, work_root);
    if (is_protected_path(dir))
        return OpResult::failure("quarantine folder points to a protected system location");
    fs::path real_dir = fs::weakly_canonical(dir, ec);
    if (ec) real_dir = dir;
    if (!fs::is_symlink(fs::symlink_status(located, ec)) && contains_path(located, real_dir))
        return OpResult::failure("cannot quarantine the folder that holds the quarantine");
    fs::create_directories(real_dir, ec);
    if (!fs::is_directory(real_dir))
        return OpResult::failure("cannot create quarantine folder: " + ec.message());

    std::string stamp = local_stamp(clock().epoch_seconds());
    std::string name = base_name_of(abs.string());
    int err = 0;
    fs::path target = claim_name(located, real_dir, stamp, name, err);
    if (!target.empty()) return OpResult::success(target.string());
    if (err == EXDEV) return quarantine_by_copy(located, real_dir, stamp, name);
    return OpResult::failure(std::string("quarantine move failed: ") + std::strerror(err));
}

OpResult move_to_quarantine(const fs::path& p) {
    PolicyState state = load_policy_state();
    if (state.damaged) return OpResult::failure(state.reason);
    return move_to_quarantine(p, state.policy, work_root());
}

} // namespace dz::security
