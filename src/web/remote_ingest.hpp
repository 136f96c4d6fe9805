#pragma once
// The ingest route of the remote channels: POST /api/remote_ingest/<channel>.
#include "core/json.hpp"
#include "web/http_server.hpp"

#include <string>

namespace dz::web {

// Bodies past this are refused before anything else is looked at.
inline constexpr std::size_t kIngestMaxBodyBytes = 64 * 1024;

// Unknown channel 404, disabled 403, a wrong secret 403; a channel without a secret serves only callers
// that pass the access rule. An empty message is a probe ("ready"); otherwise the conversation pipeline's
// reply document.
HttpResponse serve_remote_ingest(const HttpRequest& req);

// Fields of an application/x-www-form-urlencoded body (later repeats of a name are ignored).
Json parse_form_fields(std::string_view body);

} // namespace dz::web
