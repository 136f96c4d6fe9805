#pragma once

namespace dz::web {

// The page text with its four placeholders: "__VIVI_INITIAL_TAB__", "__VIVI_WEB_TOKEN_JSON__",
// "__VIVI_WEB_AUTH_MODE_JSON__" and "__VIVI_WEB_AUTH_MESSAGE_JSON__".
extern const char* const kDashboardTemplate;

} // namespace dz::web
