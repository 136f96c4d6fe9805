#pragma once
// `image_search` (Bing's image page by default, DuckDuckGo on request) and `image_generate` (an
// OpenAI-compatible images API, then a public text-to-image service, then a drawn placeholder).
#include "core/json.hpp"
#include "webtools/web_session.hpp"

#include <filesystem>
#include <string>

namespace dz::webtools {

// `search_web_images`: {query, count, results[, downloaded, download_errors]}. Paths in the payload are
// taken as they are (the runtime resolved them).
OpResult search_web_images(const Json& payload, WebSession* session = nullptr);

// `generate_image_file`: {path, provider, model, method, prompt, verified[, errors]}.
OpResult generate_image_file(const Json& payload);

// The file name of a generated picture: the prompt lower-cased, other runs than a-z, 0-9 and "_" as "_",
// outer "_" stripped, 48 characters, else "generated_image".
std::string generated_image_stem(const std::string& prompt);

// The placeholder picture: a gradient, circles, a frame and the prompt drawn on it, as a PNG of the size.
bool write_placeholder_png(const std::filesystem::path& path, int width, int height,
                           const std::string& prompt, std::string& error);

// Standard base64 decoding; white space skipped, nullopt on other bad input.
std::optional<std::string> base64_decode(std::string_view text);

} // namespace dz::webtools
