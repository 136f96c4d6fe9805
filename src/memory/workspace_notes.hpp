#pragma once
// Workspace notes: Markdown files with a small front-matter header in DATA/workspace_memory.
#include "core/json.hpp"

#include <filesystem>
#include <string>

namespace dz::memory {

namespace fs = std::filesystem;

fs::path workspace_memory_dir(); // DATA/workspace_memory

fs::path ensure_workspace_memory(const fs::path& root);
std::string note_slug(std::string_view text);
// Writes a new note. Two notes never replace each other: a taken name gets "_2", "_3", ...
fs::path write_note(const fs::path& root, std::string_view title, std::string_view content, const Json& tags,
                    std::string_view source = "manual", std::string_view note_id = "");
fs::path append_note(const fs::path& path, std::string_view content); // throws when missing
Json read_note(const fs::path& path); // {path, meta, content}; throws when missing
Json list_notes(const fs::path& root, int limit = 50);
// Number of note files, counted up to `cap` from their names alone.
std::size_t count_notes(const fs::path& root, std::size_t cap = 200);
Json search_notes(const fs::path& root, std::string_view query, int limit = 5);
Json search_workspace_bundle(const fs::path& root, std::string_view query, int limit = 4);

// Header text of a note (between the "---" lines, without them) and its parsed form.
std::string render_note_header(const Json& meta);
Json parse_note_header(std::string_view header);

// `resolve_workspace_note_path`: throws "workspace note path out of scope".
fs::path resolve_workspace_note_path(std::string_view path);

// The `workspace_memory` action.
OpResult execute_workspace_memory_runtime(const Json& memory_action, bool details = false);

} // namespace dz::memory
