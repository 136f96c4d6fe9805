#pragma once
// The search index of the workspace notes: an SQLite file beside the notes folder. The Markdown files stay
// the truth: before every use the index is brought in line with the folder, and a missing, damaged or
// foreign index file is rebuilt from the notes. On a local file system the kernel reports which entries of
// the folder changed (inotify) and only those notes are read again; the whole folder is compared (each
// note's name, size, modification time and inode; notes changed within the file system's timestamp
// granularity are read again) when that report cannot tell, when a note is a symbolic link, and at least
// once a minute.
//
// It answers exactly what reading every note would: the distinct runs of term characters of each note's
// lower-cased title and content (a term occurs in a text exactly when it occurs in one of them) are kept in
// an FTS5 table with the trigram tokenizer (a term of three or more characters matches as a substring) and,
// for two-character terms, in a second FTS5 table whose tokens are the text's adjacent term-character pairs.
// An index file of another schema is rebuilt from the notes.
#include "core/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dz::memory {

namespace fs = std::filesystem;

// "<parent>/<folder name>_index.sqlite3": DATA/workspace_memory_index.sqlite3 for the workspace notes.
fs::path note_index_path(const fs::path& root);

// Search hits (as search_notes gives them) for the terms; nullopt when the index cannot be used, and the
// caller then reads the notes themselves.
std::optional<Json> indexed_search(const fs::path& root, const std::vector<std::string>& terms, int limit);
// Listing entries (as list_notes gives them); nullopt as above.
std::optional<Json> indexed_list(const fs::path& root, int limit);
// At most how many system-written notes the folder holds, told without bringing the index in line: the
// index's count plus every note file it does not know yet, of the `files` note files the folder holds (as
// count_notes counts them); nullopt as above.
std::optional<std::size_t> indexed_system_note_bound(const fs::path& root, std::size_t files);
// File names of the readable system-written notes, oldest first; nullopt as above.
std::optional<std::vector<std::string>> indexed_system_notes(const fs::path& root);

// The number of note files in the folder as count_notes counts them, up to `cap`, kept from the watch of
// the folder without listing it again while the watch tells every entry created or removed since it was
// listed; nullopt when it cannot tell (the folder is not watched, or the index is being brought in line)
// and the caller lists the folder itself.
std::optional<std::size_t> watched_note_count(const fs::path& root, std::size_t cap);

// Asks for the index of the notes folder `root` to be brought in line on the process's index worker
// thread, right after a note was written, appended or folded, so that the request that wrote it does not
// wait for the index and the next search finds nothing left to do. A search never relies on it: it brings
// the index in line itself, waiting for the worker when that is at it. An index not yet made is left to the
// next search, which builds it from the notes. `first`, when given, runs on the worker before (the fold of
// the system notes past their bound), while the folder still exists.
void refresh_note_index_soon(const fs::path& root, void (*first)(const fs::path& root) = nullptr);
// Waits until the index work asked for so far is done (before a data folder is replaced underneath).
void settle_note_index();

} // namespace dz::memory
