/*
 * Imports a skill folder that holds a SKILL.md instruction file and wraps it as a skill library.
 * inspect_openclaw_skill reads the instructions and lists the resource folders.
 * import_openclaw_skill_into copies the folder under the storage root by slug, then writes a
 * lib_openclaw_<slug> folder holding a generated Python module and a read.txt. The generated
 * module's run_script hands its arguments to a function named run_openclaw_script. Its C++ form
 * here runs a script only from the scripts folder of a copy under openclaw_skills_dir, and only
 * when the security policy allows it.
 */
#include "skills/openclaw.hpp"

#include "core/file_replace.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"
#include "security/policy.hpp"
#include "skills/discovery.hpp"
#include "skills/names.hpp"
#include "skills/safe_copy.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <stdexcept>

namespace dz::skills {

namespace {

constexpr std::size_t kBodyPreviewChars = 1600;
constexpr std::size_t kScriptOutputChars = 2400;

struct Instructions {
    std::map<std::string, std::string> header;
    std::string body;
};

// Front matter only when the file starts with "---" and a line break and a later "---" line closes it.
Instructions split_front_matter(const std::string& text) {
    Instructions out;
    std::size_t first_break = std::string::npos;
    if (text.rfind("---\n", 0) == 0)
        first_break = 4;
    else if (text.rfind("---\r\n", 0) == 0)
        first_break = 5;
    if (first_break == std::string::npos) {
        out.body = text;
        return out;
    }
    // Header lines are gathered until a line that trims to "---". Lines without ":" are skipped,
    // and a repeated key keeps its last value. Each line is split at its first colon, so
    // "description: a: b" gives "a: b". Example: "---\nname: X\n---\nBody" gives the header name X
    // and the body "Body".
    std::vector<std::string> header_lines;
    std::size_t pos = first_break;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (trim(line) == "---") {
            for (const auto& h : header_lines) {
                std::size_t colon = h.find(':');
                if (colon == std::string::npos) continue;
                out.header[trim(h.substr(0, colon))] = trim(h.substr(colon + 1));
            }
            // A closing line at the very end of the file leaves an empty body.
            out.body = nl == std::string::npos ? "" : text.substr(nl + 1);
            return out;
        }
        header_lines.push_back(line);
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    out.body = text; // never closed: no front matter
    return out;
}

std::string header_value(const Instructions& ins, const char* key) {
    auto it = ins.header.find(key);
    return it == ins.header.end() ? "" : it->second;
}

std::string first_heading(const std::string& body) {
    for (const auto& raw : split(body, '\n')) {
        std::string line = raw;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Only a level-one heading counts: "## x" fails because its second character is "#", and a
        // bare "#" is skipped.
        if (line.size() > 1 && line[0] == '#' && (line[1] == ' ' || line[1] == '\t')) {
            std::string t = trim(line.substr(1));
            if (!t.empty()) return t;
        }
    }
    return "";
}

Json sorted_entries(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing or unreadable folder gives an empty list, and an error during iteration keeps the
    // names read so far. Names are sorted byte-wise.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    Json out = Json::array();
    for (auto& n : names)
        out.push_back(std::move(n));
    return out;
}

// Ready-quoted for a shell reader, only so the policy's command analysis sees the whole argument list.
std::string display_command(const std::vector<std::string>& argv) {
    std::vector<std::string> quoted;
    // Each argument goes in single quotes, with every embedded quote written as '\'' so that
    // "it's" becomes 'it'\''s'.
    for (const auto& a : argv)
        quoted.push_back("'" + replace_all(a, "'", "'\\''") + "'");
    return join(quoted, " ");
}

std::string python_literal(const std::string& text) {
    return Json(text).dump(); // a JSON string is also a Python string literal
}

} // namespace

fs::path openclaw_skills_dir() {
    return data_dir() / "openclaw_skills";
}

Json inspect_openclaw_skill(const fs::path& source_path) {
    std::error_code ec;
    // A file path is accepted as well, and its parent folder then becomes the root.
    const fs::path source = fs::absolute(source_path, ec).lexically_normal();
    if (ec || !fs::exists(source, ec)) throw std::runtime_error("path not found: " + source_path.string());
    const fs::path root = fs::is_directory(source, ec) ? source : source.parent_path();
    fs::path skill_md;
    for (const char* name : {"SKILL.md", "skill.md"})
        if (fs::is_regular_file(root / name, ec)) {
            skill_md = root / name;
            break;
        }
    // A Markdown file named directly is used only when the root holds neither SKILL.md nor
    // skill.md. The extension test ignores case.
    if (skill_md.empty() && source != root && to_lower(source.extension().string()) == ".md")
        skill_md = source;
    if (skill_md.empty()) throw std::runtime_error("SKILL.md not found");

    const Instructions ins = split_front_matter(read_text_lenient(skill_md));
    const std::string body = trim(ins.body);
    std::string name = header_value(ins, "name");
    // The name falls back from the front matter to the first level-one heading, and then to the
    // folder name.
    if (name.empty()) name = first_heading(ins.body);
    if (name.empty()) name = root.filename().string();
    std::string description = header_value(ins, "description");
    // The description falls back to the first line of the trimmed body and then to a generated
    // text, so it is never empty.
    if (description.empty()) description = trim(split(body, '\n').empty() ? "" : split(body, '\n').front());
    if (description.empty()) description = "Imported OpenClaw skill: " + name;
    return Json{{"root", root.string()},
                {"skill_md", skill_md.string()},
                {"name", name},
                {"description", description},
                {"references", sorted_entries(root / "references")},
                {"scripts", sorted_entries(root / "scripts")},
                {"assets", sorted_entries(root / "assets")},
                {"agents", sorted_entries(root / "agents")},
                {"body_preview", cp_prefix(body, kBodyPreviewChars)}};
}

Json import_openclaw_skill_into(const std::string& source_path, const fs::path& library_root,
                                const fs::path& storage_root) {
    const Json info = inspect_openclaw_skill(source_path);
    const std::string name = json_str(info, "name");
    const std::string description = json_str(info, "description");
    const std::string slug = openclaw_slug(name);
    const fs::path root = json_str(info, "root");
    const fs::path imported = storage_root / slug;
    const fs::path lib_dir = library_root / ("lib_openclaw_" + slug);
    const std::string module_name = "openclaw_" + slug;

    const fs::path real_root = canonical_or_lexical(root);
    // Copying a folder into a place inside itself is refused. If the storage root or the library
    // root lies within the source root, the import stops before anything is deleted or copied.
    for (const fs::path& inside : {canonical_or_lexical(storage_root), canonical_or_lexical(library_root)})
        if (path_within(inside, real_root))
            throw std::runtime_error("skill folder holds the import target: " + root.string());

    std::error_code ec;
    fs::create_directories(storage_root, ec);
    // A stored copy of the same slug is replaced whole (a link is removed, never followed).
    if (fs::is_symlink(fs::symlink_status(imported, ec)))
        fs::remove(imported, ec);
    else
        fs::remove_all(imported, ec);
    // Python caches are skipped and the file count is capped at OPENCLAW_IMPORT_MAX_FILES. A
    // failed copy stops the import before the library folder is touched.
    CopyReport copied = copy_folder_safely(
        root, imported, CopyOptions{.skip_python_caches = true, .max_files = OPENCLAW_IMPORT_MAX_FILES});
    if (!copied.ok) throw std::runtime_error("skill copy failed: " + copied.error);

    // A linked library folder is refused, so the two writes below cannot land outside the library
    // root. In a folder that already exists, files other than the module and read.txt are left in
    // place.
    if (fs::is_symlink(fs::symlink_status(lib_dir, ec)))
        throw std::runtime_error("skill folder is a symbolic link: " + lib_dir.string());
    fs::create_directories(lib_dir, ec);
    std::string error;
    const std::string readme =
        fmt::format("Imported OpenClaw skill: {}\nDescription: {}\nSource: {}\nImported root: {}\n", name,
                    description, source_path, imported.string());
    if (!replace_text_file(lib_dir / (module_name + ".py"),
                           openclaw_wrapper_module_text(imported, name, description), error) ||
        !replace_text_file(lib_dir / "read.txt", readme, error))
        throw std::runtime_error("cannot write the wrapper library: " + error);

    return Json{{"ok", true},
                {"name", name},
                {"description", description},
                {"imported_root", imported.string()},
                {"lib_folder", lib_dir.filename().string()},
                {"module_name", module_name},
                {"resources", Json{{"references", info["references"]},
                                   {"scripts", info["scripts"]},
                                   {"assets", info["assets"]},
                                   {"agents", info["agents"]}}}};
}

std::string openclaw_wrapper_module_text(const fs::path& imported_root, const std::string& name,
                                         const std::string& description) {
    // The template goes through fmt, so every brace the Python text needs is doubled. A single
    // brace other than the three placeholders would make formatting throw at run time.
    constexpr const char* kTemplate =
        R"PY("""Wrapper of an imported OpenClaw skill: its instructions, resources and scripts."""
import os
import re

_ROOT = {root}
_NAME = {name}
_DESCRIPTION = {description}
_RESOURCE_FOLDERS = ("references", "scripts", "assets", "agents")


def _entries(folder):
    path = os.path.join(_ROOT, folder)
    if not os.path.isdir(path):
        return []
    return sorted(os.listdir(path))


def describe():
    return {{"ok": True, "name": _NAME, "description": _DESCRIPTION, "root": _ROOT,
            "references": _entries("references"), "scripts": _entries("scripts"), "assets": _entries("assets")}}


def get_instructions(limit=3200):
    for candidate in ("SKILL.md", "skill.md"):
        path = os.path.join(_ROOT, candidate)
        if os.path.isfile(path):
            with open(path, encoding="utf-8-sig", errors="ignore") as handle:
                text = handle.read()
            return {{"ok": True, "text": text[:max(400, int(limit))], "path": path}}
    return {{"ok": False, "error": "SKILL.md not found"}}


def list_resources():
    return {{folder: _entries(folder) for folder in _RESOURCE_FOLDERS}}


def search_references(pattern, limit=12):
    regex = re.compile(pattern, re.IGNORECASE)
    wanted = max(1, int(limit))
    hits = []
    for entry in _entries("references"):
        path = os.path.join(_ROOT, "references", entry)
        if not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8", errors="ignore") as handle:
            text = handle.read()
        if regex.search(text):
            hits.append({{"file": entry, "path": path, "preview": text[:600]}})
            if len(hits) >= wanted:
                break
    return {{"ok": True, "hits": hits}}


def run_script(script_name, args=None, timeout=120):
    return run_openclaw_script(_ROOT, script_name, [str(a) for a in (args or [])], timeout)
)PY";
    // Each value enters as a quoted literal, so quotes or backslashes in a name cannot break the
    // generated Python.
    return fmt::format(fmt::runtime(kTemplate), fmt::arg("root", python_literal(imported_root.string())),
                       fmt::arg("name", python_literal(name)),
                       fmt::arg("description", python_literal(description)));
}

Json run_openclaw_script(const std::string& root_text, const std::string& script_name, const Json& args,
                         double timeout_sec) {
    std::error_code ec;
    const fs::path store = canonical_or_lexical(openclaw_skills_dir());
    // Both paths are resolved before they are compared, so a link inside the store that points
    // elsewhere fails the containment test. The root must lie strictly inside the store, not be
    // the store itself.
    const fs::path root = canonical_or_lexical(root_text);
    if (root_text.empty() || !path_within(root, store) || root == store)
        return Json{{"ok", false}, {"error", "script root out of scope"}};
    const fs::path scripts = canonical_or_lexical(root / "scripts");
    const fs::path target = canonical_or_lexical(scripts / script_name);
    // A blank name is refused, as is a name that resolves to the scripts folder itself or outside
    // it, such as "../x".
    if (trim(script_name).empty() || !path_within(target, scripts) || target == scripts)
        return Json{{"ok", false}, {"error", "script path out of scope"}};
    if (!fs::is_regular_file(target, ec))
        return Json{{"ok", false}, {"error", "script not found: " + target.string()}};

    // The permission for the command tool is checked first, then the full command line below. Both
    // the policy's switch and its command analysis must allow the run.
    if (security::Decision d = security::is_tool_allowed("command"); !d.allowed)
        return Json{{"ok", false}, {"error", d.reason}};
    std::vector<std::string> argv;
    const std::string ext = to_lower(target.extension().string());
    // The interpreter follows the extension: ".py" runs under python3, ".sh" under bash, and
    // anything else is started directly.
    if (ext == ".py")
        argv = {platform::program_path("python3"), target.string()};
    else if (ext == ".sh")
        argv = {platform::program_path("bash"), target.string()};
    else
        argv = {target.string()};
    if (args.is_array())
        for (const auto& a : args)
            argv.push_back(a.is_string() ? a.get<std::string>() : text_form(a));
    if (security::Decision d = security::analyze_command(display_command(argv)); !d.allowed)
        return Json{{"ok", false}, {"error", d.reason}};

    // A non-positive limit means 120 s, and any limit is held to 5 to 600 s, so 1000 becomes 600
    // and 2 becomes 5.
    const double timeout = std::clamp(timeout_sec > 0 ? timeout_sec : 120.0, 5.0, 600.0);
    platform::RunOptions opts;
    opts.argv = argv;
    opts.cwd = root;
    opts.timeout_sec = timeout;
    platform::RunResult run = platform::run_process(opts);
    // A timeout is raised as an exception rather than returned, unlike the other failures, which
    // come back with ok false.
    if (run.timed_out)
        throw std::runtime_error(fmt::format("script timed out after {:g} s: {}", timeout, script_name));
    if (!run.started) return Json{{"ok", false}, {"error", run.error}};
    std::string output = trim(run.out);
    // Standard error is shown only when standard output is blank.
    if (output.empty()) output = trim(run.err);
    // Without an exit code the process is taken as ended by a signal and reported as 128 plus its
    // number, so signal 9 gives 137. With neither known, the code is 128.
    const int code = run.exit_code ? *run.exit_code : 128 + run.term_signal.value_or(0);
    return Json{{"ok", code == 0},
                {"command", argv},
                {"returncode", code},
                {"output", cp_prefix(output, kScriptOutputChars)}};
}

} // namespace dz::skills
