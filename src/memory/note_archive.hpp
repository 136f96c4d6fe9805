#pragma once
// The bound on the notes the system files by itself (task outcomes, planner plans, long-term memory copies,
// one or more per request): past SYSTEM_NOTES_MAX of them, the oldest are folded, word for word, into one
// archive note per calendar month in the folder's "archive" subfolder, where they can still be read. The
// notes search and listing cover the folder's own notes, so their cost stays bounded however long the
// agent runs. Notes written by the user or the model are never folded.
#include "core/json.hpp"

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace dz::memory {

namespace fs = std::filesystem;

inline constexpr std::size_t SYSTEM_NOTES_MAX = 400;
inline constexpr std::size_t SYSTEM_NOTES_KEPT = 200; // left as files after a fold
inline constexpr const char* SYSTEM_NOTES_ARCHIVE_DIR = "archive";

// write_note for a system note; the fold, when the bound is passed, follows on the notes' index worker
// (settle_note_index waits for it).
fs::path write_system_note(const fs::path& root, std::string_view title, std::string_view content,
                           const Json& tags, std::string_view source, std::string_view note_id = "");

// Folds the oldest system notes into archive notes when there are more than `max`, leaving `kept`; the
// number of notes folded.
std::size_t compact_system_notes(const fs::path& root, std::size_t max = SYSTEM_NOTES_MAX,
                                 std::size_t kept = SYSTEM_NOTES_KEPT);

} // namespace dz::memory
