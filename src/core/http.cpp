/*
 * Sends HTTP requests through libcurl, which is loaded on first use and bound through a table of
 * function pointers. send builds one easy handle per request and routes the body either to the
 * caller's chunk callback or into a capped buffer, and the headers into a lower-cased list. It
 * turns curl failures into short texts that name only scheme, host and port, then passes them
 * through scrub_secrets. get and post_json are presets over send.
 */
#include "core/http.hpp"

#include "core/lazy_library.hpp"
#include "core/log.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>

namespace dz::http {

namespace {

// libcurl is loaded on first use: linked directly, it (with its TLS and directory-service libraries) costs
// every process start several milliseconds, and most command-line runs never make a request.
struct CurlApi {
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_cleanup)(CURL*);
    const char* (*easy_strerror)(CURLcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
};

const CurlApi* curl_api() {
    // The lambda runs once under the thread-safe static initialisation. If any symbol is missing,
    // api stays null for the whole process, and send then reports the library as unavailable.
    static const CurlApi* api = []() -> const CurlApi* {
        static LazyLibrary lib("libcurl.so.4");
        static CurlApi a;
        bool ok = true;
        ok &= lib.bind(a.global_init, "curl_global_init");
        ok &= lib.bind(a.easy_init, "curl_easy_init");
        ok &= lib.bind(a.easy_setopt, "curl_easy_setopt");
        ok &= lib.bind(a.easy_perform, "curl_easy_perform");
        ok &= lib.bind(a.easy_getinfo, "curl_easy_getinfo");
        ok &= lib.bind(a.easy_cleanup, "curl_easy_cleanup");
        ok &= lib.bind(a.easy_strerror, "curl_easy_strerror");
        ok &= lib.bind(a.slist_append, "curl_slist_append");
        ok &= lib.bind(a.slist_free_all, "curl_slist_free_all");
        if (!ok) return nullptr;
        // curl_global_init must run before any handle exists; doing it here ties it to the single
        // binding.
        a.global_init(CURL_GLOBAL_DEFAULT);
        return &a;
    }();
    return api;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trim_ascii(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1])))
        --e;
    return std::string(text.substr(b, e - b));
}

// "scheme://host:port" of a URL: error texts name the peer but never the path or query, which may
// carry tokens.
std::string url_origin(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return "the server";
    auto rest = url.substr(scheme_end + 3);
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    return std::string(url.substr(0, scheme_end + 3)) + std::string(authority);
}

// Both callbacks share this through curl's user pointer, and it lives on send's stack for the
// whole transfer.
struct Transfer {
    const Request* req = nullptr;
    Response* resp = nullptr;
    std::size_t received = 0;
    bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // Returning fewer bytes than n makes curl abort with CURLE_WRITE_ERROR. send tells a caller's
    // stop (stopped) from the cap (too_large) by these flags.
    const std::size_t n = size * nmemb;
    // Example: with max_body_bytes 1000 and chunks of 600, received is 1200 after the second
    // chunk. That exceeds 1000, so that chunk is not kept and the transfer aborts. A cap of 0
    // means no limit.
    t->received += n;
    if (t->req->on_chunk) {
        if (!t->req->on_chunk(std::string_view(data, n))) {
            t->resp->stopped = true;
            return 0;
        }
        return n;
    }
    // Only buffered answers are capped: a streaming caller decides itself when to stop.
    if (t->req->max_body_bytes && t->received > t->req->max_body_bytes) {
        t->too_large = true;
        return 0;
    }
    t->resp->body.append(data, n);
    return n;
}

size_t on_header(char* data, size_t size, size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * nmemb;
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after a redirect or a 100 Continue): only the last answer's headers count.
        t->resp->headers.clear();
        return n;
    }
    // Lines without a colon, such as the blank line ending the block, are skipped. Only the first
    // colon splits, so a value may itself contain colons.
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        t->resp->headers.emplace_back(lower_ascii(trim_ascii(line.substr(0, colon))),
                                      trim_ascii(line.substr(colon + 1)));
    return n;
}

// Texts that the callers' classifiers recognise: "timeout", "connection refused", "connection reset".
std::string normalise_error(CURLcode code, long os_errno, const std::string& detail, const Request& req) {
    const std::string peer = url_origin(req.url);
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return fmt::format("timeout: no complete answer from {} within {:.1f} s", peer, req.timeout_sec);
    case CURLE_COULDNT_CONNECT:
        // For a connect failure, the OS error picks the wording, so a connect that timed out is
        // still classified as a timeout.
        if (os_errno == ETIMEDOUT) return fmt::format("timeout: connecting to {} timed out", peer);
        if (os_errno == ENETUNREACH || os_errno == EHOSTUNREACH)
            return fmt::format("connection refused: {} is unreachable", peer);
        return fmt::format("connection refused: {} did not accept the connection", peer);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return fmt::format("connection refused: could not resolve the host of {}", peer);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        // detail is curl's error buffer; when curl left it empty, the library's generic text for
        // the code is used.
        return fmt::format("connection reset: {} closed the connection ({})", peer,
                           detail.empty() ? curl_api()->easy_strerror(code) : detail);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
        return fmt::format("TLS verification failed for {}: {}", peer,
                           detail.empty() ? curl_api()->easy_strerror(code) : detail);
    case CURLE_TOO_MANY_REDIRECTS:
        return fmt::format("too many redirects from {}", peer);
    case CURLE_UNSUPPORTED_PROTOCOL:
        return fmt::format("unsupported protocol in address {}", peer);
    default:
        return fmt::format("request to {} failed: {}", peer,
                           detail.empty() ? curl_api()->easy_strerror(code) : detail);
    }
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_api()->easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_api()->slist_free_all(l); }
};

// 0 means no limit to curl. 0.0004 s would give 0.4 ms, which is raised to 1 so a tiny timeout
// does not turn into none; 2.5 s gives 2500.
long to_millis(double seconds) {
    if (seconds <= 0) return 0;
    double ms = seconds * 1000.0;
    return ms < 1.0 ? 1L : static_cast<long>(ms);
}

} // namespace

// on_header stores names lower-cased, so this lookup ignores case. The first match wins, and a
// missing header gives an empty string.
std::string Response::header(std::string_view name) const {
    const std::string want = lower_ascii(name);
    for (const auto& [k, v] : headers)
        if (k == want) return v;
    return {};
}

Response send(const Request& req) {
    Response resp;
    if (!curl_api()) {
        resp.error = "request failed: the HTTP client library (libcurl.so.4) is not available";
        return resp;
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curl_api()->easy_init());
    if (!easy) {
        resp.error = "request failed: could not create a transfer handle";
        return resp;
    }
    CURL* c = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer transfer{&req, &resp};

    curl_api()->easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_api()->easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Without signals, curl's timeouts do not rely on SIGALRM, which is unsafe in a threaded
    // process.
    curl_api()->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Both the first request and any redirect target are limited to http and https.
    curl_api()->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_api()->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Loopback servers (local model servers, test peers) are never reached through a proxy.
    curl_api()->easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_api()->easy_setopt(c, CURLOPT_TIMEOUT_MS, to_millis(req.timeout_sec));
    curl_api()->easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, to_millis(req.connect_timeout_sec));
    curl_api()->easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    curl_api()->easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_api()->easy_setopt(c, CURLOPT_SSL_VERIFYPEER, req.verify_tls ? 1L : 0L);
    curl_api()->easy_setopt(c, CURLOPT_SSL_VERIFYHOST, req.verify_tls ? 2L : 0L);
    // An empty string makes curl offer every encoding it supports and decode the answer itself.
    curl_api()->easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_api()->easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_api()->easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_api()->easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_api()->easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    if (!req.cookie_file.empty()) {
        curl_api()->easy_setopt(c, CURLOPT_COOKIEFILE, req.cookie_file.c_str());
        curl_api()->easy_setopt(c, CURLOPT_COOKIEJAR, req.cookie_file.c_str());
    }

    const std::string method = [&] {
        // An empty method means GET. Upper-casing makes "post" take the POST branch.
        std::string m = req.method.empty() ? "GET" : req.method;
        for (auto& ch : m)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return m;
    }();
    if (method == "GET") {
        curl_api()->easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_api()->easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        if (method == "POST") {
            curl_api()->easy_setopt(c, CURLOPT_POST, 1L);
        } else {
            curl_api()->easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        // Every method other than GET and HEAD sends the body. The size is set explicitly so that
        // a body containing zero bytes is sent whole rather than cut at the first.
        curl_api()->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_api()->easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    }

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    bool has_expect = false;
    for (const auto& [name, value] : req.headers) {
        // A caller's own Expect header suppresses the default added below. A header with an empty
        // value is written "Name;", curl's form for sending it empty, since "Name:" alone would
        // remove it.
        if (lower_ascii(name) == "expect") has_expect = true;
        // Line breaks inside a name or value would start a header of their own.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        std::erase_if(line, [](char ch) { return ch == '\r' || ch == '\n'; });
        // slist_append returns the new head, or null while leaving the old list intact. release
        // then reset moves ownership to the new head without freeing the old nodes, which belong
        // to it. On failure the remaining headers are left out.
        curl_slist* next = curl_api()->slist_append(header_list.get(), line.c_str());
        if (!next) break;
        (void)header_list.release();
        header_list.reset(next);
    }
    if (!has_expect) {
        // Bodies go out at once; waiting for "100 Continue" only adds a round trip.
        curl_slist* next = curl_api()->slist_append(header_list.get(), "Expect:");
        if (next) {
            (void)header_list.release();
            header_list.reset(next);
        }
    }
    if (header_list) curl_api()->easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());

    CURLcode rc = curl_api()->easy_perform(c);
    // The status is read even after a failure and stays 0 when no answer arrived.
    curl_api()->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
    char* eff = nullptr;
    if (curl_api()->easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff)
        resp.effective_url = eff;

    // A write error caused by the chunk callback stopping the transfer counts as success, with
    // stopped still set. Every other failure clears stopped, and too_large selects the size
    // message.
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && resp.stopped)) {
        resp.ok = true;
        return resp;
    }
    resp.ok = false;
    resp.stopped = false;
    if (transfer.too_large) {
        resp.error =
            fmt::format("answer from {} is larger than {} bytes", url_origin(req.url), req.max_body_bytes);
    } else {
        long os_errno = 0;
        curl_api()->easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
        resp.error = normalise_error(rc, os_errno, errbuf, req);
    }
    // Every error text, curl's own detail included, passes through scrub_secrets last.
    resp.error = scrub_secrets(resp.error);
    return resp;
}

Response get(const std::string& url, const Headers& headers, double timeout_sec) {
    Request req;
    req.method = "GET";
    req.url = url;
    req.headers = headers;
    req.timeout_sec = timeout_sec;
    return send(req);
}

Response post_json(const std::string& url, const std::string& json_body, const Headers& headers,
                   double timeout_sec) {
    Request req;
    req.method = "POST";
    req.url = url;
    req.headers = headers;
    // JSON becomes the content type only when the caller gave none, in any letter case.
    bool has_type = false;
    for (const auto& [k, v] : headers)
        if (lower_ascii(k) == "content-type") has_type = true;
    if (!has_type) req.headers.emplace_back("Content-Type", "application/json");
    req.body = json_body;
    req.timeout_sec = timeout_sec;
    return send(req);
}

std::string url_encode(std::string_view text) {
    // Every byte except letters, digits and -_.~ becomes %XX in upper-case hex; for example a
    // space gives %20 and the byte 0xC3 gives %C3.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char ch : text) {
        if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
            out.push_back(static_cast<char>(ch));
        } else {
            out.push_back('%');
            out.push_back(hex[ch >> 4]);
            out.push_back(hex[ch & 15]);
        }
    }
    return out;
}

} // namespace dz::http
