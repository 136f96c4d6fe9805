/*
 * Carries out one file action described by a JSON object. The operation name and path are read
 * first, and the path is resolved against the user-writable places. A FileOp then bundles them
 * with the action and the details flag, and run_op dispatches to one op_* function. Each operation
 * builds its answer through answer(), which returns either the detailed record from record() or a
 * short text. Any standard exception thrown below is logged and becomes a failure carrying its
 * message.
 */
#include "exec/file_actions.hpp"

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "exec/delete_guard.hpp"
#include "exec/secret_files.hpp"
#include "exec/text_file.hpp"
#include "platform/opener.hpp"
#include "security/policy.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

namespace dz::exec {

namespace fs = std::filesystem;

namespace {

// The cut-off passed to short_text for read contents and for the listing text.
constexpr std::size_t kTextLimit = 2500;
// At most this many sorted names go into the detailed "items" list; "count" still reports all of
// them.
constexpr std::size_t kListItems = 200;

// One request as the op functions see it. `action` refers to the caller's JSON and is used only
// during the call.
struct FileOp {
    std::string op;
    fs::path path;
    const Json& action;
    bool details;
};

// Truthy text of a field: Python's `a.get(k) or ...` treats "" and null as missing.
std::string field_text(const Json& obj, std::string_view key) {
    const Json* v = json_get(obj, key);
    if (!v || v->is_null()) return {};
    return v->is_string() ? v->get<std::string>() : text_form(*v);
}

// Objects and lists become JSON text rather than their literal form, so a ".json" file written from a
// structured "content" is valid JSON.
std::string content_text(const Json& action) {
    const Json* v = json_get(action, "content");
    if (!v || v->is_null()) return {};
    if (v->is_string()) return v->get<std::string>();
    if (v->is_object() || v->is_array()) return pretty_json(*v);
    return text_form(*v);
}

// "count": negative, absent or not a number means every occurrence.
long long replace_count(const Json& action) {
    const Json* v = json_get(action, "count");
    // Booleans count as absent, not as 1 or 0.
    if (!v || v->is_null() || v->is_boolean()) return -1;
    if (v->is_number_integer()) return v->get<long long>();
    if (v->is_number_float()) {
        double d = v->get<double>();
        // Floats are truncated toward zero, so 2.9 replaces two occurrences. Infinities, NaN and
        // magnitudes from 1e18 up give -1 rather than an out-of-range conversion.
        return std::isfinite(d) && std::fabs(d) < 1e18 ? static_cast<long long>(d) : -1;
    }
    if (v->is_string()) {
        std::string t = trim(v->get<std::string>());
        try {
            std::size_t used = 0;
            long long n = std::stoll(t, &used);
            // A string counts only if the whole trimmed text is a number: " 3 " gives 3, while
            // "3x" gives -1. A stoll failure is caught and also gives -1.
            if (used == t.size()) return n;
        } catch (const std::exception&) {
        }
    }
    return -1;
}

bool path_exists(const fs::path& p) {
    // Lookup errors read as "not there" instead of throwing.
    std::error_code ec;
    return fs::exists(p, ec);
}

bool item_exists(const fs::path& p) { // a dangling symbolic link is still an item
    std::error_code ec;
    // symlink_status checks the link itself, not what it points to.
    return fs::exists(fs::symlink_status(p, ec));
}

std::uintmax_t size_of(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    // An unreadable size, as for a folder or a vanished file, is reported as 0.
    return ec ? 0 : n;
}

// The detailed record: "op", "path", "exists" first, then the operation's own keys.
Json record(const FileOp& f, Json extra) {
    Json r = Json::object();
    r["op"] = f.op;
    r["path"] = f.path.string();
    // For a delete the link itself counts, matching the existence check op_delete made before
    // moving the item.
    r["exists"] = f.op == "delete" ? item_exists(f.path) : path_exists(f.path);
    // Keys from extra come after the three fixed ones and replace them on a clash.
    for (auto& [k, v] : extra.items())
        r[k] = std::move(v);
    return r;
}

OpResult answer(const FileOp& f, Json extra, std::string short_answer) {
    // The record is built only when details were asked for; otherwise the caller gets
    // short_answer.
    if (f.details) return OpResult::success(record(f, std::move(extra)));
    return OpResult::success(std::move(short_answer));
}

OpResult op_read(const FileOp& f) {
    if (!path_exists(f.path)) return OpResult::failure("file not found");
    TextFile file = read_text_file(f.path);
    std::string shown = short_text(file.text, kTextLimit);
    // The answer carries the possibly shortened text, while "bytes" is the full file size, so a
    // cut can be seen.
    return answer(f, {{"content", shown}, {"bytes", size_of(f.path)}}, shown);
}

OpResult op_write(const FileOp& f, bool append) {
    // A missing or null content gives an empty text, so write is handed no bytes and append adds
    // none.
    write_file_bytes(f.path, content_text(f.action), append);
    std::string msg = (append ? "appended: " : "written: ") + f.path.string();
    return answer(f, {{"bytes", size_of(f.path)}, {"message", msg}}, msg);
}

OpResult op_replace(const FileOp& f) {
    if (!path_exists(f.path)) return OpResult::failure("file not found");
    // Both texts get normalized line endings, like the text the search runs on. The file's own
    // ending is applied again before writing.
    std::string old_text = normalize_line_endings(field_text(f.action, "old"));
    if (old_text.empty()) return OpResult::failure("old text is empty");
    std::string new_text = normalize_line_endings(field_text(f.action, "new"));
    long long count = replace_count(f.action);

    TextFile file = read_text_file(f.path);
    // Not-found is checked before a zero count, so count 0 with absent text reports the missing
    // text.
    if (file.text.find(old_text) == std::string::npos) return OpResult::failure("old text not found");
    if (count == 0) return OpResult::failure("nothing replaced: count is 0");

    std::string out;
    std::size_t pos = 0;
    long long done = 0;
    // Scanning resumes after each replacement, so new text that contains the old one is never
    // replaced again. For example, "aaa" with old "a", new "b" and count 2 gives "bba".
    while (count < 0 || done < count) {
        std::size_t hit = file.text.find(old_text, pos);
        if (hit == std::string::npos) break;
        out.append(file.text, pos, hit - pos);
        out.append(new_text);
        pos = hit + old_text.size();
        ++done;
    }
    // Everything after the last replaced hit is copied unchanged.
    out.append(file.text, pos, std::string::npos);

    // The file keeps its own line endings and byte-order mark.
    std::string bytes = (file.bom ? "\xEF\xBB\xBF" : "") + apply_line_ending(out, file.ending);
    write_file_bytes(f.path, bytes, false);
    std::string msg = "replaced text in: " + f.path.string();
    return answer(f, {{"bytes", size_of(f.path)}, {"message", msg}}, msg);
}

OpResult op_list(const FileOp& f) {
    // The throwing forms of is_directory and directory_iterator are used here. A filesystem error
    // ends in execute_file_action_runtime as a failure.
    if (!fs::is_directory(f.path)) return OpResult::failure("directory not found");
    std::vector<std::string> names;
    // Names that are not UTF-8 lose their undecodable bytes: every answer is JSON text.
    for (const auto& entry : fs::directory_iterator(f.path))
        names.push_back(sanitize_utf8(entry.path().filename().string()));
    std::sort(names.begin(), names.end()); // byte order of UTF-8 is code-point order
    Json items = Json::array();
    for (std::size_t i = 0; i < names.size() && i < kListItems; ++i)
        items.push_back(names[i]);
    // The short answer joins all sorted names, one per line, then cuts that text to kTextLimit.
    return answer(f, {{"items", items}, {"count", names.size()}}, short_text(join(names, "\n"), kTextLimit));
}

// A missing path fails, and still answers the record: a step that checks for a file reads its "path" and
// "exists" either way.
OpResult op_exists(const FileOp& f) {
    bool there = path_exists(f.path);
    std::string msg = (there ? "exists: " : "missing: ") + f.path.string();
    OpResult r = answer(f, {{"message", msg}}, msg);
    // answer() always reports success, so ok is set afterwards from the check.
    r.ok = there;
    return r;
}

OpResult op_mkdir(const FileOp& f) {
    std::error_code ec;
    // Something that is not a folder already at the path is refused before any creation is tried.
    if (fs::exists(f.path, ec) && !fs::is_directory(f.path, ec))
        return OpResult::failure("File exists: " + f.path.string());
    fs::create_directories(f.path, ec);
    if (ec) return OpResult::failure(ec.message() + ": " + f.path.string());
    // A path that is still not a folder after creation reported no error is refused the same way.
    if (!fs::is_directory(f.path)) return OpResult::failure("File exists: " + f.path.string());
    std::string msg = "directory ready: " + f.path.string();
    return answer(f, {{"message", msg}}, msg);
}

// The destination from the quarantine's answer: a path text, or a record naming it.
std::string quarantine_destination(const Json& result) {
    if (result.is_string()) return result.get<std::string>();
    // Keys are tried in this order and the first non-empty one wins. A record with none of them is
    // shown whole as text.
    for (const char* key : {"quarantined_to", "destination", "target", "path"}) {
        std::string v = json_str(result, key);
        if (!v.empty()) return v;
    }
    return text_form(result);
}

OpResult op_delete(const FileOp& f) {
    // Deletes stay off unless the policy sets allow_file_delete. The checks run in order: policy,
    // existence, protected folders, and only then the move.
    if (!json_bool(security::load_security_policy(), "allow_file_delete", false))
        return OpResult::failure("file delete is blocked by policy; enable it in advanced settings first");
    if (!item_exists(f.path)) return OpResult::failure("path not found");
    if (auto refusal = delete_refusal(f.path)) return OpResult::failure(*refusal);
    OpResult moved = security::move_to_quarantine(f.path);
    if (!moved.ok)
        return OpResult::failure(moved.result.is_string() ? moved.result : Json(text_form(moved.result)));
    std::string dest = quarantine_destination(moved.result);
    std::string msg = "moved to quarantine: " + dest;
    return answer(f, {{"quarantined_to", dest}, {"message", msg}}, msg);
}

OpResult op_open(const FileOp& f) {
    if (!item_exists(f.path)) return OpResult::failure("path not found");
    platform::LaunchResult opened = platform::open_with_default(f.path.string());
    if (!opened.ok) return OpResult::failure(opened.error);
    std::string msg = "opened: " + f.path.string();
    return answer(f, {{"message", msg}}, msg);
}

OpResult run_op(const FileOp& f) {
    // Unknown ops are rejected before the secret check, so they report as unsupported even on a
    // secret path.
    static const std::vector<std::string> kKnown = {"read",   "write", "append", "replace", "list",
                                                    "exists", "mkdir", "delete", "open"};
    if (std::find(kKnown.begin(), kKnown.end(), f.op) == kKnown.end())
        return OpResult::failure("unsupported file op: " + f.op);
    // Looking at a name is harmless; everything else stays away from secrets.
    if (f.op != "exists" && f.op != "list")
        if (auto refusal = secret_refusal(f.path)) return OpResult::failure(*refusal);
    if (f.op == "read") return op_read(f);
    if (f.op == "write") return op_write(f, false);
    if (f.op == "append") return op_write(f, true);
    if (f.op == "replace") return op_replace(f);
    if (f.op == "list") return op_list(f);
    if (f.op == "exists") return op_exists(f);
    if (f.op == "mkdir") return op_mkdir(f);
    if (f.op == "delete") return op_delete(f);
    // Only "open" reaches this line, since every other known op returned above.
    return op_open(f);
}

} // namespace

OpResult execute_file_action_runtime(const Json& action, bool details) {
    static const Json kEmpty = Json::object();
    // A non-object action is treated as an empty one, so it becomes a read with no path.
    const Json& a = action.is_object() ? action : kEmpty;
    std::string op = field_text(a, "op");
    // "op" wins over "action", and a blank op falls back to it; no name at all means read. For
    // example, {"action": " LIST "} runs list.
    if (trim(op).empty()) op = field_text(a, "action");
    op = to_lower(trim(op));
    if (op.empty()) op = "read";

    const Json* raw_path = json_get(a, "path");
    // A missing path is passed on as JSON null, and resolve_user_writable_path decides how to
    // answer it.
    PathResult resolved = resolve_user_writable_path(raw_path ? *raw_path : Json());
    if (!resolved.ok) return OpResult::failure(resolved.error);

    try {
        return run_op(FileOp{op, resolved.path, a, details});
    } catch (const std::exception& e) {
        log_exception_safe("FILE_ACTION", e, "backend", "WARN");
        return OpResult::failure(std::string(e.what()));
    }
}

} // namespace dz::exec
