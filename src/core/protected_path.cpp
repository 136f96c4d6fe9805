#include "core/protected_path.hpp"

#include "core/paths.hpp"

#include <deque>
#include <system_error>

namespace dz {

namespace {

// System folders of a Linux installation. /tmp, "/" and the user's home are deliberately absent.
constexpr const char* kSystemFolders[] = {
    "/etc",  "/usr", "/bin",  "/sbin", "/lib",      "/lib32",     "/lib64",     "/libx32",
    "/boot", "/dev", "/proc", "/sys",  "/var/lib",  "/var/log",   "/var/spool", "/var/backups",
    "/opt",  "/srv", "/root", "/snap", "/var/mail", "/var/cache", "/run",       "/lost+found",
};

fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path abs = p.is_absolute() ? p : fs::absolute(p, ec);
    if (ec) abs = p;
    return resolve_symlinks(abs);
}

bool within(const fs::path& child, const fs::path& root) {
    auto c = child.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++c) {
        if (r->empty()) continue; // a trailing separator
        if (c == child.end() || *c != *r) return false;
    }
    return true;
}

// Inside a home folder that itself lies below a system folder (/root for the root user, a service account
// under /var/lib): the user's own files are not system files.
bool inside_own_home(const fs::path& canon) {
    fs::path home = home_dir();
    if (home.empty()) return false;
    fs::path home_canon = resolved(home);
    if (home_canon == home_canon.root_path()) return false;
    return within(canon, home_canon);
}

bool in_system_folder(const fs::path& canon) {
    for (const auto& folder : protected_system_folders())
        if (within(canon, folder)) return !inside_own_home(canon);
    return false;
}

} // namespace

fs::path resolve_symlinks(const fs::path& p) {
    std::error_code ec;
    fs::path abs = p.is_absolute() ? p : fs::absolute(p, ec);
    if (ec) abs = p;
    const fs::path rel = abs.relative_path();
    std::deque<fs::path> pending(rel.begin(), rel.end());
    fs::path out = abs.root_path();
    int hops = 0;
    while (!pending.empty()) {
        fs::path part = pending.front();
        pending.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            out = out.parent_path();
            continue;
        }
        fs::path next = out / part;
        if (fs::is_symlink(fs::symlink_status(next, ec)) && hops < 40) {
            fs::path target = fs::read_symlink(next, ec);
            if (!ec) {
                ++hops;
                if (target.is_absolute()) out = target.root_path();
                const fs::path target_rel = target.relative_path();
                std::vector<fs::path> parts(target_rel.begin(), target_rel.end());
                pending.insert(pending.begin(), parts.begin(), parts.end());
                continue;
            }
        }
        out = std::move(next);
    }
    return out;
}

const std::vector<fs::path>& protected_system_folders() {
    static const std::vector<fs::path> folders = [] {
        std::vector<fs::path> out;
        auto add = [&out](const fs::path& p) {
            for (const auto& existing : out)
                if (existing == p) return;
            out.push_back(p);
        };
        for (const char* folder : kSystemFolders) {
            add(fs::path(folder));
            // /lib and friends are links into /usr on merged installations; keep both spellings.
            std::error_code ec;
            fs::path canon = resolve_symlinks(folder);
            if (!canon.empty()) add(canon);
        }
        return out;
    }();
    return folders;
}

bool is_protected_path(const fs::path& p) {
    if (p.empty()) return false;
    std::error_code ec;
    fs::path abs = p.is_absolute() ? p : fs::absolute(p, ec);
    if (ec) abs = p;
    // Both the path as written and the place it really leads to (through any symlink) are checked.
    return in_system_folder(abs.lexically_normal()) || in_system_folder(resolved(p));
}

bool is_protected_location(const fs::path& resolved_path) {
    return in_system_folder(resolved_path.lexically_normal());
}

} // namespace dz
