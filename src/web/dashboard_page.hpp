#pragma once
// The dashboard page (dashboard.html beside this file, compiled in) and the content security policy it is
// served with.
#include <string>

namespace dz::web {

// The page text with its four placeholders: "__VIVI_INITIAL_TAB__", "__VIVI_WEB_TOKEN_JSON__",
// "__VIVI_WEB_AUTH_MODE_JSON__" and "__VIVI_WEB_AUTH_MESSAGE_JSON__".
extern const char* const kDashboardTemplate;

// The Content-Security-Policy header value for the page: only its own inline script and style run (named
// by their SHA-256 digests, so no script of another origin and no inline event-handler attribute does),
// it talks only to its own origin, and no other site may frame it. The placeholders sit outside the
// script, in a data block, so the digests do not change from one answer to the next.
const std::string& dashboard_content_security_policy();

} // namespace dz::web
