#pragma once
// Which addresses the agent may send channel messages and secrets to.
#include <string_view>

namespace dz::remote {

// True for an https address, or an http one whose host is this machine's loopback interface (a peer on
// this machine; anything else would carry tokens and messages in clear over the network).
bool outgoing_url_allowed(std::string_view url);

} // namespace dz::remote
