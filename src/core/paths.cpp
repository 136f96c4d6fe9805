/*
 * Holds BASE, DATA and WORK_ROOT as process-wide values behind a shared mutex. init_runtime
 * computes all of them, apply_work_root_setting later swaps only WORK_ROOT, and the getters copy
 * them out under a shared lock. runtime_paths.json carries the single work_root setting.
 * init_runtime reads it raw before choosing the work root, and the ensure and set functions
 * rewrite it in one-key form under a file lock. The resolvers place caller text with
 * place_relative_path and accept it only when both the lexical path and its symlink-resolved form
 * lie inside an allowed root.
 */
#include "core/paths.hpp"

#include "core/json_store.hpp"
#include "core/log.hpp"
#include "core/protected_path.hpp"
#include "core/text.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <unistd.h>

namespace dz {

namespace {

std::shared_mutex g_roots_mu;
fs::path g_base, g_data, g_work;
bool g_dev_run = false;

// The binary's folder comes from the /proc/self/exe link; when that link cannot be read, the
// current directory is used.
fs::path executable_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path();
    return exe.parent_path();
}

// A build tree of the project: a CMake cache in the executable's folder or one of its ancestors.
bool looks_like_build_tree(const fs::path& dir) {
    fs::path p = dir;
    // At most four levels are checked: the folder and three ancestors. The walk stops early at the
    // file system root, where parent_path returns the same path.
    for (int i = 0; i < 4 && !p.empty(); ++i) {
        if (fs::exists(p / "CMakeCache.txt")) return true;
        if (p == p.parent_path()) break;
        p = p.parent_path();
    }
    return false;
}

// Only a leading "~" or "~/" is expanded, to $HOME; forms such as "~user" are left as written.
fs::path expand_user(const std::string& text) {
    if (text == "~") return home_dir();
    if (text.rfind("~/", 0) == 0) return home_dir() / text.substr(2);
    return fs::path(text);
}

bool try_create_dir(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p, ec);
    return fs::is_directory(p, ec);
}

// Owner-only permissions are set only when this call created the final folder, so an existing
// folder keeps its mode. Parents created along the way also keep the default mode.
bool try_create_private_dir(const fs::path& p) {
    std::error_code ec;
    if (fs::create_directories(p, ec))
        fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
    return fs::is_directory(p, ec);
}

// missing is set only for JSON null. A number or any other non-string value is turned into its
// text form and treated as a path.
std::string path_text_of(const Json& value, bool& missing) {
    missing = value.is_null();
    if (value.is_string()) return value.get<std::string>();
    if (missing) return "";
    return text_form(value);
}

std::optional<std::string> unusable_path_text(const std::string& text) {
    if (trim(text).empty()) return "path is empty";
    // The system call would stop at the NUL and use another name than the one reported back.
    if (text.find('\0') != std::string::npos) return "path contains a NUL character";
    return std::nullopt;
}

// The configured work root is trusted only when it is a folder of its own: every output lands under it,
// so "/", a top-level folder such as /home or /tmp, or a protected system folder would turn the writable
// area into most of the disk. It is checked as written before anything is created, and again once any
// symbolic links in it are resolved.
std::optional<std::string> unusable_work_root(const fs::path& candidate) {
    auto refusal = [](const fs::path& p) -> std::optional<std::string> {
        // A path of at most two elements is refused, such as "/" (one element) or "/home" (root
        // plus one name).
        if (std::distance(p.begin(), p.end()) <= 2) return "the file system root or a folder directly in it";
        if (is_protected_path(p)) return "a protected system folder";
        return std::nullopt;
    };
    if (auto why = refusal(candidate)) return why;
    if (!try_create_dir(candidate)) return "it cannot be created";
    // This second check runs on the resolved form once the folder exists, so a candidate that is a
    // link into /etc is caught.
    return refusal(canonical_or_lexical(candidate));
}

} // namespace

fs::path home_dir() {
    const char* h = std::getenv("HOME");
    if (h && *h) return fs::path(h);
    return fs::path("/");
}

fs::path base_dir() {
    std::shared_lock lock(g_roots_mu);
    return g_base;
}

fs::path data_dir() {
    std::shared_lock lock(g_roots_mu);
    return g_data;
}

fs::path work_root() {
    std::shared_lock lock(g_roots_mu);
    return g_work;
}

fs::path data_file(std::string_view name) {
    return data_dir() / std::string(name);
}
fs::path base_file(std::string_view name) {
    return base_dir() / std::string(name);
}

bool is_development_run() {
    std::shared_lock lock(g_roots_mu);
    return g_dev_run;
}

void init_runtime() {
    fs::path base;
    bool dev = false;
    const char* env_home = std::getenv("DOZUDE_HOME");
    // DOZUDE_HOME, with ~ expanded and made absolute, replaces the executable's folder and is
    // never checked for a build tree, so dev stays false.
    if (env_home && *env_home) {
        base = fs::absolute(expand_user(env_home)).lexically_normal();
        try_create_dir(base);
    } else {
        base = executable_dir();
        dev = looks_like_build_tree(base);
    }
    fs::path data = base / "assistant_data";

    // The configured work root is read directly: the store is not in use yet.
    std::string configured;
    {
        // A missing or unreadable file leaves the text empty, so configured stays empty and the
        // default work root is chosen.
        std::ifstream in(data / "runtime_paths.json", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string text = ss.str();
        if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
        if (auto parsed = parse_json(text); parsed && parsed->is_object())
            configured = trim(json_str(*parsed, "work_root"));
    }

    fs::path work;
    if (!configured.empty()) {
        fs::path candidate = fs::absolute(expand_user(configured)).lexically_normal();
        if (auto why = unusable_work_root(candidate))
            log_warn("runtime_paths.json names a work root that cannot be used (" + candidate.string() +
                     ": " + *why + "); the default work root is used instead");
        else
            work = candidate;
    }
    // With no usable setting, a development run works in BASE. Otherwise the first of
    // ~/Documents/DozuDE_workspace and ~/DozuDE_workspace that exists or can be created is used,
    // and BASE when neither can.
    if (work.empty()) {
        if (dev) {
            work = base;
        } else {
            for (const fs::path& c :
                 {home_dir() / "Documents" / "DozuDE_workspace", home_dir() / "DozuDE_workspace"}) {
                if (try_create_dir(c)) {
                    work = c;
                    break;
                }
            }
            if (work.empty()) work = base;
        }
    }
    {
        // All four values are replaced under one exclusive lock, so a reader never sees a BASE
        // from one call and a WORK_ROOT from another.
        std::unique_lock lock(g_roots_mu);
        g_base = base;
        g_data = data;
        g_work = work;
        g_dev_run = dev;
    }
    // The data directory and the folders of conversations, memories and daily logs are created owner-only.
    for (const char* sub : {"", "memory", "daily_logs", "workspace_memory"})
        try_create_private_dir(*sub ? data / sub : data);
    try_create_dir(data / "openclaw_skills");
    ensure_runtime_paths_file();
}

Json ensure_runtime_paths_file() {
    fs::path file = data_file("runtime_paths.json");
    // The file is reduced to a single string work_root key, dropping other keys and non-string
    // values, and is written only when that changes it. For example, {"work_root": 5, "x": 1}
    // becomes {"work_root": ""}.
    FileLock lock(file);
    Json raw = load_json(file);
    std::string value;
    if (raw.is_object() && raw.contains("work_root") && raw["work_root"].is_string())
        value = raw["work_root"].get<std::string>();
    Json normal = Json{{"work_root", value}};
    if (raw != normal) save_json(file, normal);
    return normal;
}

Json get_runtime_paths_config() {
    return ensure_runtime_paths_file();
}

// Records the trimmed text without validating it; apply_work_root_setting passes it a path that
// has already been resolved.
Json set_runtime_paths_config(const Json& payload) {
    std::string value;
    if (payload.is_object())
        value = trim(json_str(payload, "work_root"));
    else if (payload.is_string())
        value = trim(payload.get<std::string>());
    Json normal = Json{{"work_root", value}};
    fs::path file = data_file("runtime_paths.json");
    FileLock lock(file);
    save_json(file, normal);
    return normal;
}

OpResult apply_work_root_setting(const Json& payload) {
    std::string value;
    if (payload.is_object())
        value = trim(json_str(payload, "work_root"));
    else if (payload.is_string())
        value = trim(payload.get<std::string>());
    if (value.empty()) return OpResult::failure("WORK_ROOT cannot be empty");
    // The placed path is checked for protection first, then the writable resolver runs. A resolver
    // refusal whose path is protected gets the same protected message.
    fs::path placed = place_relative_path(value);
    if (is_protected_path(placed))
        return OpResult::failure("WORK_ROOT cannot point to a protected system path");
    PathResult r = resolve_user_writable_path(value);
    if (!r) {
        if (is_protected_path(r.path))
            return OpResult::failure("WORK_ROOT cannot point to a protected system path");
        return OpResult::failure(r.error);
    }
    if (!try_create_dir(r.path)) return OpResult::failure("cannot create " + r.path.string());
    // The work-root subfolders are created before WORK_ROOT switches, and failures to create them
    // are ignored.
    for (const auto& d : MUTABLE_RUNTIME_DIRS)
        try_create_dir(r.path / d);
    {
        std::unique_lock lock(g_roots_mu);
        g_work = r.path;
    }
    set_runtime_paths_config(r.path.string());
    return OpResult::success("WORK_ROOT = " + r.path.string());
}

fs::path place_relative_path(std::string_view text_in) {
    // Backslashes become slashes. A relative path goes under WORK_ROOT when its first name, after
    // leading dots and slashes and lowercased, is one of MUTABLE_RUNTIME_DIRS, and under BASE
    // otherwise. For example, "./Outputs/a.txt" becomes WORK_ROOT/Outputs/a.txt and "src/x"
    // becomes BASE/src/x.
    std::string text = replace_all(std::string(text_in), "\\", "/");
    fs::path expanded = expand_user(text);
    if (expanded.is_absolute()) return expanded.lexically_normal();
    std::size_t i = 0;
    while (i < text.size() && (text[i] == '.' || text[i] == '/'))
        ++i;
    std::string rest = text.substr(i);
    std::string first = to_lower(rest.substr(0, rest.find('/')));
    bool mutable_dir = false;
    for (const auto& d : MUTABLE_RUNTIME_DIRS)
        if (first == d) mutable_dir = true;
    fs::path root = mutable_dir ? work_root() : base_dir();
    return (root / text).lexically_normal();
}

// Compares element by element after lexical normalisation, without touching the file system. So
// /a/bc is not inside /a/b, and a root counts as within itself.
bool path_within(const fs::path& child, const fs::path& root) {
    auto c = child.lexically_normal();
    auto r = root.lexically_normal();
    auto rit = r.begin();
    auto cit = c.begin();
    for (; rit != r.end(); ++rit, ++cit) {
        if (rit->empty()) continue; // trailing separator
        if (cit == c.end() || *cit != *rit) return false;
    }
    return true;
}

fs::path canonical_or_lexical(const fs::path& p) {
    std::error_code ec;
    // weakly_canonical resolves the existing leading part through symlinks and appends the rest;
    // on error only the lexical form is returned.
    fs::path c = fs::weakly_canonical(p, ec);
    if (ec) return p.lexically_normal();
    return c;
}

PathResult resolve_safe_path(const Json& value) {
    bool missing = false;
    std::string text = path_text_of(value, missing);
    if (missing) return {false, {}, "path is required"};
    if (auto why = unusable_path_text(text)) return {false, {}, *why};
    fs::path placed = place_relative_path(text);
    fs::path base = base_dir(), work = work_root();
    // A root must contain both the placed path and its resolved form, compared with the root also
    // resolved, so a link under BASE that leads to /etc is refused.
    for (const auto& root : {base, work})
        if (path_within(placed, root) &&
            path_within(canonical_or_lexical(placed), canonical_or_lexical(root)))
            return {true, placed, ""};
    return {false, placed, "path out of project scope"};
}

PathResult resolve_existing_source_path(const Json& value) {
    bool missing = false;
    std::string text = path_text_of(value, missing);
    // A null value gives empty text and so the "path is empty" error.
    if (auto why = unusable_path_text(text)) return {false, {}, *why};
    std::string norm = replace_all(text, "\\", "/");
    fs::path given = expand_user(norm);
    std::vector<fs::path> candidates;
    if (given.is_absolute()) {
        candidates.push_back(given.lexically_normal());
    } else {
        // A relative path is tried under BASE first, then under WORK_ROOT when that differs, and
        // the first existing one wins. On failure the error text is the input itself and the path
        // is the first candidate.
        candidates.push_back((base_dir() / given).lexically_normal());
        fs::path w = (work_root() / given).lexically_normal();
        if (w != candidates.front()) candidates.push_back(w);
    }
    std::error_code ec;
    for (const auto& c : candidates)
        if (fs::exists(c, ec)) return {true, c, ""};
    return {false, candidates.front(), text};
}

// Each entry is made absolute and normal before duplicates are dropped, so a WORK_ROOT equal to
// BASE appears once. The order is BASE, WORK_ROOT, home, then the three home folders.
std::vector<fs::path> writable_scope_roots() {
    std::vector<fs::path> out;
    fs::path home = fs::absolute(home_dir()).lexically_normal();
    for (const fs::path& p :
         {base_dir(), work_root(), home, home / "Documents", home / "Desktop", home / "Downloads"}) {
        fs::path a = fs::absolute(p).lexically_normal();
        bool dup = false;
        for (const auto& o : out)
            if (o == a) dup = true;
        if (!dup) out.push_back(a);
    }
    return out;
}

PathResult resolve_user_writable_path(const Json& value) {
    bool missing = false;
    std::string text = path_text_of(value, missing);
    if (missing) return {false, {}, "path is required"};
    if (auto why = unusable_path_text(text)) return {false, {}, *why};
    fs::path placed = place_relative_path(text);
    // A protected path is refused before any root is checked, even when one of the home roots
    // contains it.
    if (is_protected_path(placed)) return {false, placed, "path points to a protected system location"};
    fs::path real = canonical_or_lexical(placed);
    for (const auto& root : writable_scope_roots())
        if (path_within(placed, root) && path_within(real, canonical_or_lexical(root)))
            return {true, placed, ""};
    return {false, placed, "path is outside allowed writable scopes"};
}

} // namespace dz
