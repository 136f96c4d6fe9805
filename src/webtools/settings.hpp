#pragma once
// Settings of the web tools: the base addresses of the remote services (so that a test or a self-hosted
// mirror can stand in), the size caps of pages and downloads, the browser programs and the bound of the
// browser agent. Held by the module; the application (or a test) replaces them as a whole.
#include <cstddef>
#include <string>

namespace dz::webtools {

inline constexpr const char* kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/123.0 "
    "Safari/537.36";

struct WebtoolsSettings {
    std::string web_search_base = "https://html.duckduckgo.com";      // HTML search, path "/html/"
    std::string ddg_images_base = "https://duckduckgo.com";           // image search (token page and "/i.js")
    std::string bing_images_base = "https://www.bing.com";            // "/images/search"
    std::string images_api_base = "https://api.openai.com/v1";        // "{base}/images/generations"
    std::string public_images_base = "https://image.pollinations.ai"; // "/prompt/{prompt}"
    std::string public_search_base = "https://www.google.com";        // "/search?q=" for opened searches
    std::size_t max_download_bytes = 512ull * 1024 * 1024;            // one downloaded file
    std::size_t max_page_bytes = 16ull * 1024 * 1024;                 // one fetched page or API answer
    std::string chromedriver_program = "chromedriver";                // searched on PATH unless absolute
    std::string chromium_program = "chromium";
    int browser_agent_max_turns = 8; // model turns of one free-text browser step
};

WebtoolsSettings webtools_settings();
void set_webtools_settings(const WebtoolsSettings& settings);

} // namespace dz::webtools
