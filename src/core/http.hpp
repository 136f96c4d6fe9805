#pragma once
// HTTP client on libcurl. Transport errors are normalised so that callers can classify them: the error
// text contains "timeout", "connection refused" or "connection reset" for those cases.
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace dz::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    double timeout_sec = 30.0;         // whole transfer
    double connect_timeout_sec = 10.0; // connection set-up
    bool follow_redirects = true;
    bool verify_tls = true;
    std::string cookie_file; // non-empty: a cookie jar (session cookies kept in it)
    // Streaming: called with each chunk of the body; return false to stop the transfer.
    std::function<bool(std::string_view)> on_chunk;
    std::size_t max_body_bytes = 64 * 1024 * 1024; // buffered answers past this fail (0 = no cap)
};

struct Response {
    bool ok = false;  // the transfer completed (any status)
    long status = 0;  // HTTP status, 0 when no answer
    Headers headers;  // names lower-cased
    std::string body; // empty when streamed
    std::string error;
    std::string effective_url;
    bool stopped = false; // the streaming callback ended the transfer early (not an error)
    std::string header(std::string_view name) const;
};

// Thread-safe; the library is initialised once on first use. Error texts never carry the URL's query.
Response send(const Request& req);
Response get(const std::string& url, const Headers& headers = {}, double timeout_sec = 30.0);
Response post_json(const std::string& url, const std::string& json_body, const Headers& headers = {},
                   double timeout_sec = 30.0);
std::string url_encode(std::string_view text);

} // namespace dz::http
