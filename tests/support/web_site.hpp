#pragma once
// A small web site on the recording HTTP server for the web tools: static pages, a search-results page,
// an image search page and pictures, a form that posts back, tables, a redirect chain, a slow page, a huge
// body, binary files with and without a Content-Disposition name, cookies, and an images API.
#include "support/http_server.hpp"

#include <string>

namespace dz::testing {

// A valid PNG of the given size (one colour), as bytes.
std::string tiny_png(int width = 2, int height = 2);

class WebSite {
  public:
    WebSite();
    std::string url(std::string_view path = "") const { return server_.url(path); }
    HttpServer& server() { return server_; }
    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    // Requests whose path starts with `prefix`.
    std::vector<RecordedRequest> requests_to(std::string_view prefix) const;

    static constexpr std::size_t kHugeBytes = 3 * 1024 * 1024;

  private:
    HttpServer server_;
};

} // namespace dz::testing
