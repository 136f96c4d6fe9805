#include "webtools/web_session.hpp"

#include "core/text.hpp"
#include "webtools/html.hpp"
#include "webtools/settings.hpp"

#include <fmt/format.h>

#include <fstream>
#include <random>
#include <unistd.h>

namespace dz::webtools {

namespace fs = std::filesystem;

namespace {

void lay_over(http::Headers& base, const http::Headers& over) {
    for (const auto& [k, v] : over) {
        std::erase_if(base, [&](const auto& kv) { return to_lower(kv.first) == to_lower(k); });
        base.emplace_back(k, v);
    }
}

std::string media_type(const std::string& content_type) {
    return to_lower(trim(content_type.substr(0, content_type.find(';'))));
}

} // namespace

http::Headers headers_from_json(const Json& obj) {
    http::Headers out;
    if (!obj.is_object()) return out;
    for (const auto& [k, v] : obj.items())
        out.emplace_back(k, v.is_string() ? v.get<std::string>() : text_form(v));
    return out;
}

std::string form_encode(const Json& fields) {
    std::string out;
    if (!fields.is_object()) return out;
    for (const auto& [k, v] : fields.items()) {
        if (!out.empty()) out.push_back('&');
        out +=
            http::url_encode(k) + "=" + http::url_encode(v.is_string() ? v.get<std::string>() : text_form(v));
    }
    return out;
}

WebSession::WebSession() {
    // The client reads and rewrites the jar around every request: on a memory file system that costs
    // nothing, on a disk a few milliseconds per request. Cookies may be credentials, and the client
    // rewrites the jar with default permissions, so it lives in a folder only its owner can enter.
    std::error_code ec;
    fs::path dir = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                       ? fs::path("/dev/shm")
                       : fs::temp_directory_path();
    std::string tmpl = (dir / "dozude-session-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) {
        jar_dir_ = tmpl;
    } else {
        jar_dir_ =
            fs::temp_directory_path() /
            fmt::format("dozude-session-{}-{:08x}", static_cast<long>(::getpid()), std::random_device{}());
        fs::create_directory(jar_dir_, ec);
        fs::permissions(jar_dir_, fs::perms::owner_all, ec);
    }
    jar_ = jar_dir_ / "cookies.txt";
}

WebSession::~WebSession() {
    std::error_code ec;
    fs::remove_all(jar_dir_, ec);
}

void WebSession::set_cookie(const std::string& name, const std::string& value, const std::string& domain) {
    if (domain.empty()) {
        std::erase_if(loose_cookies_, [&](const auto& kv) { return kv.first == name; });
        loose_cookies_.emplace_back(name, value);
        jar_hosts_.clear();
        return;
    }
    // Netscape cookie-file line: domain, include subdomains, path, secure, expiry (0 = session), name, value.
    std::string host = domain[0] == '.' ? domain : "." + domain;
    std::ofstream out(jar_, std::ios::app);
    out << host << "\tTRUE\t/\tFALSE\t0\t" << name << "\t" << value << "\n";
}

FetchResult WebSession::run(http::Request& req) {
    FetchResult out;
    if (!is_web_url(req.url)) {
        out.error = "only http and https addresses are supported: " + short_text(req.url, 120);
        return out;
    }
    req.cookie_file = jar_.string();
    // Cookies set without a domain join the jar as host cookies of each host the task talks to, so that the
    // jar's own cookies and these go out in one Cookie header.
    std::string host = url_host(req.url);
    if (!loose_cookies_.empty() && jar_hosts_.insert(host).second) {
        std::ofstream out(jar_, std::ios::app);
        for (const auto& [k, v] : loose_cookies_)
            out << host << "\tFALSE\t/\tFALSE\t0\t" << k << "\t" << v << "\n";
    }
    http::Response resp = http::send(req);
    out.status = resp.status;
    out.url = resp.effective_url.empty() ? req.url : resp.effective_url;
    out.headers = resp.headers;
    out.content_type = media_type(resp.header("content-type"));
    if (!resp.ok) {
        out.error = resp.error;
        return out;
    }
    out.body = std::move(resp.body);
    if (resp.status >= 400) {
        out.error = fmt::format("HTTP {} for {}", resp.status, short_text(out.url, 200));
        return out;
    }
    out.ok = true;
    return out;
}

FetchResult WebSession::request(const std::string& method, const std::string& url, const http::Headers& extra,
                                const std::string& body, const std::string& content_type, double timeout_sec,
                                bool page) {
    http::Request req;
    req.method = method.empty() ? "GET" : to_upper(method);
    req.url = trim(url);
    req.headers = {{"User-Agent", kBrowserUserAgent}};
    if (page) req.headers.emplace_back("Accept-Language", "en-US,en;q=0.9");
    if (!content_type.empty()) req.headers.emplace_back("Content-Type", content_type);
    lay_over(req.headers, extra);
    req.body = body;
    req.timeout_sec = timeout_sec;
    req.max_body_bytes = webtools_settings().max_page_bytes;
    return run(req);
}

FetchResult WebSession::stream(const std::string& url, const http::Headers& extra, double timeout_sec,
                               const std::function<bool(std::string_view)>& on_chunk) {
    http::Request req;
    req.url = trim(url);
    req.headers = {{"User-Agent", kBrowserUserAgent}};
    lay_over(req.headers, extra);
    req.timeout_sec = timeout_sec;
    req.on_chunk = on_chunk;
    return run(req);
}

} // namespace dz::webtools
