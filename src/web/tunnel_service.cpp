/*
 * Keeps the process-wide tunnel service settings behind a mutex and picks the announced public
 * address out of one line of client output. extract_public_url cuts out every http or https link,
 * scores each with score_url and returns the highest. It returns empty when there is no link or
 * every link scored -1. Hosts under an assigned suffix rank highest, then hosts containing the
 * service domain, then any other host. The service's own hosts, its documentation paths, the
 * social host and loopback are ruled out.
 */
#include "web/tunnel_service.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <mutex>

namespace dz::web {

namespace {

std::mutex g_service_mu;
TunnelServiceSettings g_service;

bool ends_url(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' || c == '>';
}

// The host name (lower-cased, without port or user part) and the path of an http(s) URL.
void split_url(std::string_view url, std::string& host, std::string& path) {
    url.remove_prefix(url.find("://") + 3);
    std::size_t end = url.find_first_of("/?#");
    std::string_view authority = url.substr(0, end);
    path = end == std::string_view::npos ? "" : std::string(url.substr(end));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        authority = authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        authority = authority.substr(0, colon);
    }
    host = to_lower(authority);
}

bool host_under(const std::string& host, const std::string& suffix) {
    std::string s = to_lower(suffix);
    if (s.empty()) return false;
    // The suffix itself or a whole label boundary counts: a.b.com is under b.com, but ab.com is
    // not.
    return host == s || (host.size() > s.size() && host.compare(host.size() - s.size(), s.size(), s) == 0 &&
                         host[host.size() - s.size() - 1] == '.');
}

int score_url(std::string_view url, const TunnelServiceSettings& service) {
    std::string host, path;
    split_url(url, host, path);
    const std::string social = to_lower(service.social_host);
    if (host.empty() || host == to_lower(service.domain) || host == to_lower(service.admin_host) ||
        host == social || host == "www." + social || host == "localhost" || host == "127.0.0.1" ||
        host == "::1")
        return -1;
    for (const char* doc : {"/docs", "/getting-started", "/faq"})
        if (path.rfind(doc, 0) == 0) return -1;
    for (const auto& suffix : service.assigned_suffixes)
        if (host_under(host, suffix)) return 3;
    // Any substring match counts here, not only a subdomain of the domain.
    if (!service.domain.empty() && host.find(to_lower(service.domain)) != std::string::npos) return 2;
    return 1;
}

} // namespace

TunnelServiceSettings tunnel_service() {
    std::lock_guard lock(g_service_mu);
    return g_service;
}

void set_tunnel_service(TunnelServiceSettings settings) {
    std::lock_guard lock(g_service_mu);
    g_service = std::move(settings);
}

std::string extract_public_url(std::string_view line, const TunnelServiceSettings& service) {
    std::vector<std::pair<int, std::string>> found;
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t http = line.find("http://", pos), https = line.find("https://", pos);
        std::size_t start = std::min(http, https);
        if (start == std::string_view::npos) break;
        std::size_t end = start;
        while (end < line.size() && !ends_url(line[end]))
            ++end;
        std::string url(line.substr(start, end - start));
        while (!url.empty() && (url.back() == '.' || url.back() == ',' || url.back() == ')'))
            url.pop_back();
        found.emplace_back(score_url(url, service), url);
        pos = end;
    }
    // stable_sort keeps the earliest link first among equal scores.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    if (found.empty() || found.front().first < 0) return "";
    return found.front().second;
}

} // namespace dz::web
