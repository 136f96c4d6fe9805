#pragma once
// What the note search, its index and the archive share about note files: which files are notes, what one
// note says (title, times, tags, text) and how a query scores it. Internal to the memory module.
#include "core/json.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace dz::memory {

namespace fs = std::filesystem;

// A name ending in ".md", in any letter case.
bool is_note_file_name(std::string_view name);

// The notes of a folder, by file name descending (newest first by their stamp prefix).
std::vector<fs::path> note_files(const fs::path& root);

struct NoteFacts {
    bool readable = false;    // false: the file could not be opened or read
    struct stat st {};        // the file as it was read (identity, size, times)
    std::uint64_t digest = 0; // of the file's bytes
    Json meta = Json::object();
    std::string title;      // the header's title, else the file name
    std::string updated_at; // the header's, else empty
    Json tags = Json::array();
    std::string content; // the body, trimmed
};
// Reads one note whole; never throws.
NoteFacts read_note_facts(const fs::path& path);

// Notes the system files by itself, one or more per request: task outcomes, planner plans and the copies of
// long-term memories. Only these are ever folded into archive notes.
bool is_system_note(const Json& meta);

// The note's score for `terms`: +3 for each term in the lower-cased title, a line break and the content,
// +2 more when it is in the lower-cased title.
int score_note(const std::string& title, const std::string& content, const std::vector<std::string>& terms);

// The search over the files themselves: every note read and scored. The index answers the same; this is
// what it falls back to when it cannot be used.
Json scan_search_notes(const fs::path& root, const std::vector<std::string>& terms, int limit);

// write_note without the index worker's refresh, into a folder ensure_workspace_memory gave: for a caller
// that changes the folder further before asking for it.
fs::path write_note_file(const fs::path& root, std::string_view title, std::string_view content,
                         const Json& tags, std::string_view source, std::string_view note_id);

// The lock every note write or append holds, across threads and processes.
fs::path notes_lock_path(const fs::path& root);

// The text of a note file: the header of `meta` and the body.
std::string render_note_text(const Json& meta, std::string_view body);

// One search hit or listing entry as the callers see them.
Json note_hit(const fs::path& path, const std::string& title, const std::string& updated_at, const Json& tags,
              int score, const std::string& content_or_excerpt);
Json note_listing(const fs::path& path, const std::string& title, const std::string& updated_at,
                  const Json& tags, const std::string& content_or_excerpt);

} // namespace dz::memory
