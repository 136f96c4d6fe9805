#pragma once
// `download`: files fetched by URL into the workspace, each written to a temporary name and renamed into
// place only when complete and checked; names reduced to safe base names; existing files kept.
#include "core/json.hpp"
#include "webtools/web_session.hpp"

#include <filesystem>
#include <string>

namespace dz::webtools {

// A safe base name: the last path component of `name` without control characters, separators, leading
// dots or "..", at most 120 bytes (the extension kept); `fallback` when nothing usable remains.
std::string safe_file_name(std::string_view name, const std::string& fallback);
// The file name announced by a Content-Disposition header ("" when none); filename* wins over filename.
std::string content_disposition_name(std::string_view header);
// `path` when free, else "{stem}_{n}{ext}" with the first free n from 1.
std::filesystem::path free_path(const std::filesystem::path& path);
// Whether a file starts like a picture an office document can hold (PNG, JPEG, GIF, WebP, BMP).
bool file_is_image(const std::filesystem::path& path);

// `download_files`: {files, errors}; ok when at least one file was written. Paths in the payload are
// taken as they are (the runtime resolved them). Uses `session` when given, else a session of its own.
OpResult download_files(const Json& payload, WebSession* session = nullptr);

} // namespace dz::webtools
