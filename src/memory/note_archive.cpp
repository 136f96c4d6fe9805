#include "memory/note_archive.hpp"

#include "core/clock.hpp"
#include "core/file_replace.hpp"
#include "core/json_store.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "memory/note_files.hpp"
#include "memory/note_index.hpp"
#include "memory/workspace_notes.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace dz::memory {

namespace {

// "YYYYMM" of a note: its file name's stamp, else its creation time, else "000000".
std::string month_of(const std::string& name, const Json& meta) {
    auto digits = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (name.size() >= 8 && digits(std::string_view(name).substr(0, 8))) return name.substr(0, 6);
    std::string created = json_str(meta, "created_at");
    if (created.size() >= 7 && digits(std::string_view(created).substr(0, 4)) &&
        digits(std::string_view(created).substr(5, 2)))
        return created.substr(0, 4) + created.substr(5, 2);
    return "000000";
}

struct Folded {
    std::string name;
    NoteFacts facts;
};

std::string section(const Folded& f) {
    std::vector<std::string> tags;
    for (const auto& t : f.facts.tags)
        tags.push_back(t.is_string() ? t.get<std::string>() : text_form(t));
    std::string out = "## " + f.facts.title + "\n";
    out += "- file: " + f.name + "\n";
    for (const char* key : {"created_at", "updated_at", "source"})
        out += std::string("- ") + key + ": " + json_str(f.facts.meta, key) + "\n";
    out += "- tags: " + join(tags, ", ") + "\n\n" + f.facts.content + "\n\n";
    return out;
}

// Adds the notes to their month's archive note, "archive/YYYY-MM.md" under the notes folder, made when it is
// the month's first fold. The archive is replaced whole, so a kill leaves the old or the new version.
void add_to_archive(const fs::path& root, const std::string& month, const std::vector<Folded>& notes) {
    const std::string label = month.substr(0, 4) + "-" + month.substr(4, 2);
    const fs::path dir = root / SYSTEM_NOTES_ARCHIVE_DIR;
    fs::create_directories(dir);
    const fs::path path = dir / (label + ".md");
    const std::string now = timestamp();
    Json meta;
    std::string body;
    std::error_code ec;
    if (fs::exists(path, ec)) {
        Json archive = read_note(path);
        meta = archive["meta"];
        body = archive["content"].get<std::string>() + "\n\n";
    } else {
        meta = Json{{"title", "Workspace archive " + label},
                    {"created_at", now},
                    {"updated_at", now},
                    {"source", "system"},
                    {"tags", Json::array({"workspace_archive"})}};
        body =
            "Notes the system wrote in " + label +
            " (task outcomes, plans, long-term memory copies), folded into this archive; each section below "
            "is one former note.\n\n";
    }
    meta["updated_at"] = now;
    for (const auto& f : notes)
        body += section(f);
    std::string error;
    if (!replace_text_file(path, render_note_text(meta, body), error)) throw std::runtime_error(error);
}

std::vector<std::string> scanned_system_notes(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& file : note_files(root)) {
        NoteFacts f = read_note_facts(file);
        if (f.readable && is_system_note(f.meta)) names.push_back(file.filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The fold itself; the index is left for the caller to bring in line.
std::size_t fold_system_notes(const fs::path& root, std::size_t max, std::size_t kept) {
    // Counting names costs no reads: below the bound in all, there is nothing to look at; neither is there
    // when the index (without bringing it in line) shows no more system notes than the bound.
    const std::size_t files = count_notes(root, static_cast<std::size_t>(-1));
    if (files <= max) return 0;
    if (std::optional<std::size_t> at_most = indexed_system_note_bound(root, files);
        at_most && *at_most <= max)
        return 0;
    std::optional<std::vector<std::string>> indexed = indexed_system_notes(root);
    std::vector<std::string> names = indexed ? std::move(*indexed) : scanned_system_notes(root);
    if (names.size() <= max) return 0;
    names.resize(names.size() - std::min(kept, names.size()));

    FileLock lock(notes_lock_path(root));
    std::map<std::string, std::vector<Folded>> months;
    for (const auto& name : names) {
        NoteFacts f = read_note_facts(root / name);
        // Gone or changed by hand meanwhile: left where it is.
        if (!f.readable || !is_system_note(f.meta)) continue;
        months[month_of(name, f.meta)].push_back({name, std::move(f)});
    }
    std::size_t folded = 0;
    for (const auto& [month, notes] : months) {
        add_to_archive(root, month, notes);
        // Only once the archive is whole: a kill in between leaves a note twice, never lost.
        for (const auto& f : notes)
            if (::unlink((root / f.name).c_str()) == 0) ++folded;
    }
    return folded;
}

// On the index worker, which brings the index in line right after.
void fold_past_bound(const fs::path& root) {
    try {
        fold_system_notes(root, SYSTEM_NOTES_MAX, SYSTEM_NOTES_KEPT);
    } catch (const std::exception& e) {
        runtime_log(std::string("[WORKSPACE_MEMORY][compact_error] ") + e.what(), {"WARN", "backend", true});
    }
}

} // namespace

fs::path write_system_note(const fs::path& root, std::string_view title, std::string_view content,
                           const Json& tags, std::string_view source, std::string_view note_id) {
    const fs::path folder = ensure_workspace_memory(root);
    fs::path path = write_note_file(folder, title, content, tags, source, note_id);
    // The fold, when the bound is passed, and the index's upkeep follow on the index worker: the request
    // that wrote the note waits for neither.
    refresh_note_index_soon(folder, fold_past_bound);
    return path;
}

std::size_t compact_system_notes(const fs::path& root_in, std::size_t max, std::size_t kept) {
    const fs::path root = ensure_workspace_memory(root_in);
    const std::size_t folded = fold_system_notes(root, max, kept);
    if (folded > 0) refresh_note_index_soon(root);
    return folded;
}

} // namespace dz::memory
