#pragma once
// One web session of a task: a private cookie jar (removed with the session), headers laid over the
// browser-like defaults, redirects followed, only http and https, bodies capped.
#include "core/http.hpp"
#include "core/json.hpp"

#include <filesystem>
#include <set>
#include <string>

namespace dz::webtools {

struct FetchResult {
    bool ok = false;   // an answer with a status below 400 arrived
    std::string error; // transport error, or "HTTP {status} for {url}"
    long status = 0;
    std::string url; // final address after redirects
    std::string body;
    std::string content_type; // before any ";", lower-cased
    http::Headers headers;
};

// A header object (JSON) as a header list; non-text values in their text form.
http::Headers headers_from_json(const Json& obj);

class WebSession {
  public:
    WebSession();
    ~WebSession();
    WebSession(const WebSession&) = delete;
    WebSession& operator=(const WebSession&) = delete;

    // `extra` is laid over the defaults (User-Agent, and Accept-Language when `page` is true).
    FetchResult request(const std::string& method, const std::string& url, const http::Headers& extra,
                        const std::string& body = "", const std::string& content_type = "",
                        double timeout_sec = 30.0, bool page = true);
    FetchResult get(const std::string& url, const http::Headers& extra = {}, double timeout_sec = 30.0) {
        return request("GET", url, extra, "", "", timeout_sec);
    }
    // Streams the body into `on_chunk` (return false to stop); status and headers as for `request`.
    FetchResult stream(const std::string& url, const http::Headers& extra, double timeout_sec,
                       const std::function<bool(std::string_view)>& on_chunk);

    // A cookie for `domain` (every host when empty) sent with later requests.
    void set_cookie(const std::string& name, const std::string& value, const std::string& domain);

  private:
    FetchResult run(http::Request& req);
    std::filesystem::path jar_dir_;
    std::filesystem::path jar_;
    http::Headers loose_cookies_;     // cookies without a domain: sent to every host
    std::set<std::string> jar_hosts_; // hosts the loose cookies were written into the jar for
};

// "k=v&k2=v2" of an object's members (values in text form), percent-encoded.
std::string form_encode(const Json& fields);

} // namespace dz::webtools
