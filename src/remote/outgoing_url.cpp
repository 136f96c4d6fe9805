/*
 * Decides whether a URL may receive outgoing traffic. https with a non-empty host passes, and http
 * passes only when the host is loopback. Any other scheme, and any URL containing whitespace or a
 * backslash after trimming, is refused. The host is cut out of the authority after any userinfo,
 * lower-cased, with the port removed.
 */
#include "remote/outgoing_url.hpp"

#include "core/text.hpp"

#include <string>

namespace dz::remote {

namespace {

// The host of "scheme://[userinfo@]host[:port]/...", lower-cased, brackets of an IPv6 address kept.
std::string url_host(std::string_view rest) {
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    // rfind takes the last '@', so "a@b@host" yields "host".
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        // An unclosed bracket yields an empty host, which makes both schemes refuse the URL.
        return close == std::string_view::npos ? "" : to_lower(authority.substr(0, close + 1));
    }
    return to_lower(authority.substr(0, authority.find(':')));
}

bool loopback_host(const std::string& host) {
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 written as four decimal parts.
    std::vector<std::string> parts = split(host, '.');
    if (parts.size() != 4 || parts[0] != "127") return false;
    for (const auto& p : parts)
        if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(p) > 255)
            return false;
    return true;
}

} // namespace

bool outgoing_url_allowed(std::string_view url_in) {
    const std::string url = trim(url_in);
    if (url.find_first_of(" \t\r\n\\") != std::string::npos) return false;
    if (starts_with_icase(url, "https://")) return !url_host(std::string_view(url).substr(8)).empty();
    if (starts_with_icase(url, "http://")) return loopback_host(url_host(std::string_view(url).substr(7)));
    return false;
}

} // namespace dz::remote
