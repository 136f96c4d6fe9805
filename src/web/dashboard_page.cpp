/*
 * Computes once per process the Content-Security-Policy value for the compiled-in dashboard page:
 * the text inside each inline script and style element is hashed with SHA-256, base64-encoded and
 * listed as an allowed source, while every other kind of source is closed or limited to the page's
 * own origin.
 */
#include "web/dashboard_page.hpp"

#include "core/crypto.hpp"

#include <string_view>

namespace dz::web {

extern const char kDashboardPageText[]; // generated from dashboard.html
const char* const kDashboardTemplate = kDashboardPageText;

namespace {

// The CSP source expressions of every element `<open>...</close>` in the page, by the digest of its text.
std::string digests_of(std::string_view page, std::string_view open, std::string_view close) {
    std::string out;
    // Only the exact tags "<script>" and "<style>" are matched, so an element opened with
    // attributes gets no digest; an element with no closing tag ends the scan, and `pos = end`
    // resumes the search after the element just hashed.
    for (std::size_t pos = page.find(open); pos != std::string_view::npos; pos = page.find(open, pos)) {
        pos += open.size();
        std::size_t end = page.find(close, pos);
        if (end == std::string_view::npos) break;
        Sha256Digest digest = sha256(page.substr(pos, end - pos));
        out += " 'sha256-" +
               base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
               "'";
        pos = end;
    }
    return out;
}

} // namespace

const std::string& dashboard_content_security_policy() {
    // The function-local static is built once, thread-safely, on first call; the template never
    // changes, so every answer shares this one string.
    static const std::string policy = [] {
        std::string_view page = kDashboardTemplate;
        return "default-src 'none'; script-src" + digests_of(page, "<script>", "</script>") + "; style-src" +
               digests_of(page, "<style>", "</style>") +
               "; img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'self'; "
               "frame-ancestors 'none'";
    }();
    return policy;
}

} // namespace dz::web
