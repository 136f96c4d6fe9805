#pragma once
// Reading and writing user text files: UTF-8, line feeds inside the program, the file's own line-ending
// style kept when a file is rewritten.
#include <filesystem>
#include <string>
#include <string_view>

namespace dz::exec {

enum class LineEnding { lf, crlf, cr };

struct TextFile {
    std::string text;                   // UTF-8, line feeds only
    bool bom = false;                   // the file began with a UTF-8 byte-order mark
    LineEnding ending = LineEnding::lf; // the style the file used (the first break found decides)
};

// Byte-order mark skipped, undecodable bytes dropped, CR LF and lone CR read as LF.
// Throws std::runtime_error "{reason}: {path}" when the file cannot be read.
TextFile read_text_file(const std::filesystem::path& path);

// Writes (or appends) the bytes as they are; creates missing parent folders.
// Throws std::runtime_error "{reason}: {path}" on failure.
void write_file_bytes(const std::filesystem::path& path, std::string_view bytes, bool append);

std::string normalize_line_endings(std::string_view text); // CR LF and lone CR -> LF
std::string apply_line_ending(std::string_view lf_text, LineEnding ending);

} // namespace dz::exec
