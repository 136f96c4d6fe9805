/*
 * Stores workspace notes as Markdown files, one per note in a data folder, each opened by a "---"
 * delimited header of key lines and dash-item lists, and serves the workspace_memory action over
 * them. Writes and appends hold a lock file beside the notes, create or replace the file, then
 * queue an index refresh. Listing, searching and counting try the index or the folder watch first,
 * then fall back to reading the folder. read_note_facts is the shared reader whose title, content
 * and tags feed both scoring and result entries.
 */
#include "memory/workspace_notes.hpp"

#include "core/clock.hpp"
#include "core/file_replace.hpp"
#include "core/json_store.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "memory/action_fields.hpp"
#include "memory/note_files.hpp"
#include "memory/note_index.hpp"
#include "memory/terms.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <unistd.h>

namespace dz::memory {

namespace {

bool is_slug_char(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '_' || c == '-' || (c >= 0x4E00 && c <= 0x9FFF);
}

// Local time of the injected clock as 15 characters: eight digits, an underscore and six digits.
// It begins every new note's name.
std::string file_stamp() {
    std::time_t t = static_cast<std::time_t>(clock().epoch_seconds());
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

// Header values never span lines: a line break in a title or tag would end the header early.
std::string header_value(std::string_view v) {
    std::string out;
    for (char c : v)
        out.push_back(c == '\n' || c == '\r' ? ' ' : c);
    // For example, "a\r\nb" becomes "a  b", and outer spaces are trimmed.
    return trim(out);
}

std::string rstrip(std::string_view s) {
    std::size_t end = s.size();
    // Only trailing spaces, tabs and line breaks go; leading ones stay.
    while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\n' || s[end - 1] == '\r' || s[end - 1] == '\t'))
        --end;
    return std::string(s.substr(0, end));
}

std::string text_of_bytes(std::string bytes) {
    // A leading UTF-8 byte-order mark is dropped before sanitizing. CRLF endings then become LF so
    // the header delimiters in parse_note_text match.
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
    return replace_all(sanitize_utf8(bytes), "\r\n", "\n");
}

std::string read_text(const fs::path& path) {
    std::string text;
    if (!read_file_bytes(path, text)) {
        std::error_code ec;
        // The message tells an existing but unreadable file from an absent one.
        throw std::runtime_error((fs::exists(path, ec) ? "cannot read: " : "not found: ") + path.string());
    }
    return text_of_bytes(std::move(text));
}

struct ParsedNote {
    Json meta = Json::object();
    std::string body;
};

ParsedNote parse_note_text(const std::string& text) {
    ParsedNote note;
    // A header exists only when the text starts with "---\n" and a later "\n---\n" closes it;
    // otherwise the whole text is body and meta stays an empty object.
    if (text.rfind("---\n", 0) == 0) {
        std::size_t close = text.find("\n---\n", 3);
        if (close != std::string::npos) {
            // The search starts at 3 so the opening line's newline can begin the closing
            // delimiter. "---\n---\nbody" gives close 3, an empty header and body "body";
            // "---\ntitle: x\n---\n" gives close 12 and header "title: x".
            std::string header = close > 4 ? text.substr(4, close - 4) : "";
            note.meta = parse_note_header(header);
            note.body = text.substr(close + 5);
            return note;
        }
    }
    note.body = text;
    return note;
}

std::string render_note(const Json& meta, std::string_view body) {
    // Trailing whitespace of the body is trimmed and exactly one newline ends the file.
    return "---\n" + render_note_header(meta) + "---\n" + rstrip(body) + "\n";
}

void write_whole(const fs::path& path, const std::string& text, bool exclusive) {
    // Exclusive mode adds O_EXCL so an existing name fails instead of being overwritten; otherwise
    // the file is truncated.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    int fd = ::open(path.c_str(), flags, 0600); // notes are the user's own
    if (fd < 0) {
        // Only EEXIST becomes std::system_error, which write_note_file catches to try the next
        // name; other failures are runtime_error and propagate.
        if (errno == EEXIST) throw std::system_error(EEXIST, std::generic_category());
        throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
    }
    std::size_t off = 0;
    while (off < text.size()) {
        // Loops over short writes and retries on EINTR until every byte is written.
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
        }
        off += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

} // namespace

fs::path notes_lock_path(const fs::path& root) {
    // The lock file that write_note_file and append_note hold while they change the folder.
    return root / ".notes";
}

std::string render_note_text(const Json& meta, std::string_view body) {
    return render_note(meta, body);
}

bool is_note_file_name(std::string_view name) {
    // Case-insensitive, so "a.MD" counts, as does any entry so named, directories included.
    return name.size() >= 3 && to_lower(name.substr(name.size() - 3)) == ".md";
}

std::vector<fs::path> note_files(const fs::path& root) {
    std::vector<fs::path> files;
    std::error_code ec;
    // Errors go to ec, so a missing or unlistable folder yields an empty list.
    for (const auto& e : fs::directory_iterator(root, ec))
        if (is_note_file_name(e.path().filename().string())) files.push_back(e.path());
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        // Descending by file name; names written by write_note_file begin with the stamp, so later
        // stamps come first.
        return a.filename().string() > b.filename().string();
    });
    return files;
}

NoteFacts read_note_facts(const fs::path& path) {
    NoteFacts facts;
    // Not blocking: a named pipe given a note's name is skipped, not waited on.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // A file that cannot be opened gives facts with readable false.
    if (fd < 0) return facts;
    // The identity is taken before the bytes: a writer still at work shows as a later change.
    std::string bytes;
    bool ok = ::fstat(fd, &facts.st) == 0 && S_ISREG(facts.st.st_mode);
    if (ok) {
        // The buffer is one byte more than the stated size, so a file read to its end gets 0 on
        // the next read without a resize. A 100-byte file fills 100 of 101 bytes, then read
        // returns 0. A file that grew fills all 101, and the buffer grows to 101*2+4096.
        bytes.resize(static_cast<std::size_t>(facts.st.st_size) + 1);
        std::size_t used = 0;
        while (true) {
            if (used == bytes.size()) bytes.resize(bytes.size() * 2 + 4096);
            ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Zero is end of file; a negative result other than EINTR leaves ok false and the
                // note unreadable.
                ok = n == 0;
                break;
            }
            used += static_cast<std::size_t>(n);
        }
        bytes.resize(used);
    }
    ::close(fd);
    if (!ok) return facts;
    facts.readable = true;
    // The digest hashes the raw bytes, before BOM removal and line-ending changes.
    facts.digest = std::hash<std::string_view>{}(bytes);
    ParsedNote note = parse_note_text(text_of_bytes(std::move(bytes)));
    facts.meta = std::move(note.meta);
    facts.title = json_str(facts.meta, "title");
    // Without a title key, the file name is used as the title.
    if (facts.title.empty()) facts.title = path.filename().string();
    facts.updated_at = json_str(facts.meta, "updated_at");
    if (const Json* t = json_get(facts.meta, "tags"); t && t->is_array()) facts.tags = *t;
    facts.content = trim(note.body);
    return facts;
}

bool is_system_note(const Json& meta) {
    const Json* tags = json_get(meta, "tags");
    // A system note needs a string first tag and a source other than empty or "manual". A first
    // tag of "agent_plan" counts only with source "agent_planner"; "task_outcome" or "long_memory"
    // count with any such source.
    if (!tags || !tags->is_array() || tags->empty() || !(*tags)[0].is_string()) return false;
    const std::string source = json_str(meta, "source");
    if (source.empty() || source == "manual") return false;
    const std::string& first = (*tags)[0].get_ref<const std::string&>();
    return first == "task_outcome" || first == "long_memory" ||
           (first == "agent_plan" && source == "agent_planner");
}

int score_note(const std::string& title, const std::string& content, const std::vector<std::string>& terms) {
    std::string hay = to_lower(title + "\n" + content), low_title = to_lower(title);
    int score = 0;
    for (const auto& term : terms) {
        // Each term found anywhere adds 3, and a title hit adds 2 more. With terms "db" and
        // "cache", "db" in the title and "cache" only in the body score 5+3 = 8.
        if (hay.find(term) != std::string::npos) score += 3;
        if (low_title.find(term) != std::string::npos) score += 2;
    }
    return score;
}

Json note_hit(const fs::path& path, const std::string& title, const std::string& updated_at, const Json& tags,
              int score, const std::string& content_or_excerpt) {
    // The path is made absolute and normalized, so the same note gives the same string however
    // root was spelled.
    return Json{{"path", fs::absolute(path).lexically_normal().string()},
                {"title", title},
                {"updated_at", updated_at},
                {"tags", tags},
                {"score", score},
                {"excerpt", cp_prefix(content_or_excerpt, 320)}};
}

Json note_listing(const fs::path& path, const std::string& title, const std::string& updated_at,
                  const Json& tags, const std::string& content_or_excerpt) {
    // Same fields as a hit except the score, with an excerpt cut at 240 instead of 320.
    return Json{{"path", fs::absolute(path).lexically_normal().string()},
                {"title", title},
                {"updated_at", updated_at},
                {"tags", tags},
                {"excerpt", cp_prefix(content_or_excerpt, 240)}};
}

Json scan_search_notes(const fs::path& root, const std::vector<std::string>& terms, int limit) {
    if (terms.empty()) return Json::array();
    struct Hit {
        fs::path path;
        NoteFacts facts;
        int score;
    };
    std::vector<Hit> hits;
    for (const auto& file : note_files(root)) {
        // The scan reads and scores every note in full.
        NoteFacts facts = read_note_facts(file);
        if (!facts.readable) continue;
        int score = score_note(facts.title, facts.content, terms);
        if (score > 0) hits.push_back({file, std::move(facts), score});
    }
    // Higher score first, then ascending updated_at string; the stable sort keeps note_files'
    // descending name order for full ties.
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.facts.updated_at < b.facts.updated_at;
    });
    Json out = Json::array();
    // A limit of 0 or less still returns up to one hit.
    std::size_t n = static_cast<std::size_t>(std::max(1, limit));
    for (std::size_t i = 0; i < hits.size() && i < n; ++i) {
        const NoteFacts& f = hits[i].facts;
        out.push_back(note_hit(hits[i].path, f.title, f.updated_at, f.tags, hits[i].score, f.content));
    }
    return out;
}

fs::path workspace_memory_dir() {
    return data_file("workspace_memory");
}

fs::path ensure_workspace_memory(const fs::path& root) {
    fs::path abs = fs::absolute(root).lexically_normal();
    // Owner-only permissions are set only when create_directories made the folder; an existing
    // folder keeps its mode.
    if (fs::create_directories(abs)) fs::permissions(abs, fs::perms::owner_all, fs::perm_options::replace);
    return abs;
}

std::string note_slug(std::string_view text) {
    std::u32string in = to_u32(text), out;
    bool in_bad = false;
    for (char32_t c : in) {
        if (is_slug_char(c)) {
            out.push_back(c);
            in_bad = false;
        } else if (!in_bad) {
            out.push_back('_');
            in_bad = true;
        }
    }
    auto strip = [](char32_t c) { return c == '.' || c == '_' || c == '-'; };
    std::size_t b = 0, e = out.size();
    // Leading and trailing '.', '_' and '-' are stripped, and case is kept. "My Note!" gives
    // "My_Note_" and then "My_Note"; text with no slug characters gives "note".
    while (b < e && strip(out[b]))
        ++b;
    while (e > b && strip(out[e - 1]))
        --e;
    std::string slug = from_u32(out.substr(b, e - b));
    return slug.empty() ? "note" : slug;
}

std::string render_note_header(const Json& meta) {
    std::string out;
    for (const auto& [key, value] : meta.items()) {
        if (value.is_array()) {
            // Arrays are written as a "key:" line followed by "  - item" lines, the form
            // parse_note_header reads back.
            out += header_value(key) + ":\n";
            for (const auto& item : value)
                out += "  - " + header_value(item.is_string() ? item.get<std::string>() : text_form(item)) +
                       "\n";
        } else {
            out += header_value(key) + ": " +
                   header_value(value.is_string() ? value.get<std::string>() : text_form(value)) + "\n";
        }
    }
    return out;
}

Json parse_note_header(std::string_view header) {
    Json meta = Json::object();
    std::string current;
    for (const auto& line : split(header, '\n')) {
        // An item line adds to the array of the latest key; items before any key are dropped.
        if (line.rfind("  - ", 0) == 0) {
            if (!current.empty()) {
                if (!meta[current].is_array()) meta[current] = Json::array();
                meta[current].push_back(trim(line.substr(4)));
            }
            continue;
        }
        // The first colon splits, so values may contain colons: "ref: a:b" keeps "a:b".
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        current = trim(line.substr(0, colon));
        std::string rest = trim(line.substr(colon + 1));
        // A key with nothing after the colon starts an empty array for the item lines that follow.
        meta[current] = rest.empty() ? Json::array() : Json(rest);
    }
    return meta;
}

fs::path write_note_file(const fs::path& root, std::string_view title, std::string_view content,
                         const Json& tags, std::string_view source, std::string_view note_id) {
    std::string stamp = file_stamp();
    // The slug comes from note_id, else from the title, else from the stamp.
    std::string slug_src =
        trim(note_id).empty() ? (trim(title).empty() ? stamp : std::string(title)) : std::string(note_id);
    std::string slug = note_slug(slug_src);
    std::string now = timestamp();
    Json clean_tags = Json::array();
    // Non-string tags take their text_form; tags that trim to empty are dropped.
    if (tags.is_array())
        for (const auto& t : tags) {
            std::string v = trim(t.is_string() ? t.get<std::string>() : text_form(t));
            if (!v.empty()) clean_tags.push_back(v);
        }
    std::string t = header_value(title);
    std::string s = header_value(source);
    Json meta = Json{{"title", t.empty() ? "Untitled" : t},
                     {"created_at", now},
                     {"updated_at", now},
                     {"source", s.empty() ? "manual" : s},
                     {"tags", clean_tags}};
    std::string text = render_note(meta, content);
    // Held from the first name probe to the finished write, so writers taking the same lock do not
    // race for one name.
    FileLock lock(notes_lock_path(root));
    for (int n = 1; n < 1000; ++n) {
        // Names run stamp_slug.md, then stamp_slug_2.md up to _999; if all 999 are taken, the
        // error below is thrown.
        fs::path path = root / (stamp + "_" + slug + (n == 1 ? "" : "_" + std::to_string(n)) + ".md");
        try {
            write_whole(path, text, true);
            return path;
        } catch (const std::system_error&) {
            continue; // taken: the next suffix
        }
    }
    throw std::runtime_error("cannot find a free note name for " + slug);
}

fs::path write_note(const fs::path& root_in, std::string_view title, std::string_view content,
                    const Json& tags, std::string_view source, std::string_view note_id) {
    const fs::path root = ensure_workspace_memory(root_in);
    fs::path path = write_note_file(root, title, content, tags, source, note_id);
    // Queued only after write_whole has closed the file, so the worker sees the finished note.
    refresh_note_index_soon(root);
    return path;
}

Json read_note(const fs::path& path) {
    ParsedNote note = parse_note_text(read_text(path));
    return Json{{"path", fs::absolute(path).lexically_normal().string()},
                {"meta", note.meta},
                {"content", trim(note.body)}};
}

fs::path append_note(const fs::path& path, std::string_view content) {
    // The lock is taken before the existence check and held through the rename.
    FileLock lock(notes_lock_path(path.parent_path()));
    if (!fs::exists(path)) throw std::runtime_error("not found: " + path.string());
    ParsedNote note = parse_note_text(read_text(path));
    note.meta["updated_at"] = timestamp();
    // The new text joins after the body's trailing whitespace with one newline; render_note then
    // trims and ends the file with one newline.
    std::string body = rstrip(note.body) + "\n" + trim(content) + "\n";
    // A new version replaces the note by rename: rewriting it in place, a kill half-way would cut the note.
    std::string error;
    if (!replace_text_file(path, render_note(note.meta, body), error)) throw std::runtime_error(error);
    refresh_note_index_soon(path.parent_path());
    return path;
}

Json list_notes(const fs::path& root_in, int limit) {
    fs::path root = ensure_workspace_memory(root_in);
    // A usable index answer is returned as is. Otherwise notes are read in name order, and
    // unreadable ones are skipped without counting toward the limit.
    if (std::optional<Json> listed = indexed_list(root, limit)) return std::move(*listed);
    Json out = Json::array();
    std::size_t n = static_cast<std::size_t>(std::max(1, limit));
    for (const auto& file : note_files(root)) {
        if (out.size() >= n) break;
        NoteFacts f = read_note_facts(file);
        if (f.readable) out.push_back(note_listing(file, f.title, f.updated_at, f.tags, f.content));
    }
    return out;
}

std::size_t count_notes(const fs::path& root, std::size_t cap) {
    // The watch gives the count without listing the folder; otherwise readdir below.
    if (std::optional<std::size_t> n = watched_note_count(root, cap)) return *n;
    // Names only: nothing is sorted, built or read, and the listing stops at the cap.
    std::size_t n = 0;
    if (DIR* dir = ::opendir(root.c_str())) {
        // A folder that cannot be opened counts 0; entries ending in .md count whatever their
        // type.
        while (n < cap)
            if (dirent* e = ::readdir(dir))
                n += is_note_file_name(e->d_name);
            else
                break;
        ::closedir(dir);
    }
    return n;
}

Json search_notes(const fs::path& root_in, std::string_view query, int limit) {
    auto terms = extract_terms(query);
    // A query without any term returns early, before the folder is created.
    if (terms.empty()) return Json::array();
    fs::path root = ensure_workspace_memory(root_in);
    if (std::optional<Json> hits = indexed_search(root, terms, limit)) return std::move(*hits);
    return scan_search_notes(root, terms, limit);
}

Json search_workspace_bundle(const fs::path& root, std::string_view query, int limit) {
    Json results = search_notes(root, query, limit);
    return Json{{"query", trim(query)}, {"results", results}, {"count", results.size()}};
}

fs::path resolve_workspace_note_path(std::string_view path) {
    // The given path must pass path_within both as normalized and after canonical_or_lexical, each
    // against the folder in the matching form; otherwise the call throws.
    fs::path root = canonical_or_lexical(fs::absolute(workspace_memory_dir()));
    fs::path given = fs::absolute(fs::path(std::string(path))).lexically_normal();
    if (path_within(given, fs::absolute(workspace_memory_dir()).lexically_normal()) &&
        path_within(canonical_or_lexical(given), root))
        return given;
    throw std::runtime_error("workspace note path out of scope");
}

OpResult execute_workspace_memory_runtime(const Json& action_in, bool details) {
    try {
        const Json action = action_in.is_object() ? action_in : Json::object();
        // The operation may come under any of three keys and defaults to "search"; the title
        // defaults to "Workspace Note".
        std::string op = to_lower(trim(field_text(action, {"operation", "op", "action"})));
        if (op.empty()) op = "search";
        std::string title = field_text(action, {"title", "name"});
        if (title.empty()) title = "Workspace Note";
        std::string content = trim(field_text(action, {"content", "text"}));
        // Tags are taken only when given as an array.
        Json tags = action.contains("tags") && action["tags"].is_array() ? action["tags"] : Json::array();
        fs::path root = ensure_workspace_memory(workspace_memory_dir());

        if (op == "write" || op == "create" || op == "note") {
            std::string source = field_text(action, {"source"});
            // A write without a source is marked "assistant".
            fs::path p = write_note(root, title, content, tags, source.empty() ? "assistant" : source,
                                    field_text(action, {"note_id"}));
            std::string message = "workspace note saved: " + p.string();
            if (!details) return OpResult::success(message);
            return OpResult::success(
                Json{{"operation", op}, {"path", p.string()}, {"title", title}, {"message", message}});
        }
        if (op == "append" || op == "append_note") {
            fs::path p = append_note(resolve_workspace_note_path(field_text(action, {"path"})), content);
            std::string message = "workspace note appended: " + p.string();
            if (!details) return OpResult::success(message);
            return OpResult::success(Json{{"operation", op}, {"path", p.string()}, {"message", message}});
        }
        if (op == "read" || op == "open") {
            Json note = read_note(resolve_workspace_note_path(field_text(action, {"path"})));
            // Without details only the content goes back, cut by cp_prefix at 2400.
            if (!details) return OpResult::success(cp_prefix(note["content"].get<std::string>(), 2400));
            return OpResult::success(Json{{"operation", op},
                                          {"path", note["path"]},
                                          {"meta", note["meta"]},
                                          {"content", note["content"]}});
        }
        if (op == "list" || op == "ls") {
            Json notes = list_notes(root, field_int(action, "limit", 40));
            Json result = Json{{"operation", op}, {"notes", notes}, {"count", notes.size()}};
            // Without details the result becomes text capped at 1800 by safe_json_text.
            if (!details) return OpResult::success(safe_json_text(result, 1800));
            return OpResult::success(result);
        }
        if (op == "search" || op == "find") {
            std::string query = field_text(action, {"query", "keywords", "text"});
            // Search defaults to 5 results, list to 40.
            Json results = search_notes(root, query, field_int(action, "limit", 5));
            Json result = Json{
                {"operation", op}, {"query", trim(query)}, {"results", results}, {"count", results.size()}};
            if (!details) return OpResult::success(safe_json_text(result, 1800));
            return OpResult::success(result);
        }
        return OpResult::failure("unsupported workspace_memory operation: " + op);
    } catch (const std::exception& e) {
        return OpResult::failure(std::string(e.what()));
    }
}

} // namespace dz::memory
