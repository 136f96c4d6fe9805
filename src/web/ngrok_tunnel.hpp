#pragma once
// The ngrok path of public access: used when an ngrok client is installed and an ngrok account is set
// up for it. The client runs as a child program (its own agent and account handling stay its business);
// the public address is read from its log.
#include "web/tunnel_client.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace dz::web {

// `can_use_ngrok_account`: an `ngrok` program on the search path, and either NGROK_AUTHTOKEN not blank
// or an auth token in the client's own configuration file (any error reading it counts as none).
bool can_use_ngrok_account();

// The auth token of an ngrok configuration text (`authtoken:` at any indentation), or empty.
std::string ngrok_config_authtoken(std::string_view config_text);

// The public address of one line of the client's log ("started tunnel ... url=https://..."), or empty.
std::string ngrok_public_url(std::string_view line);

// Starts `ngrok http 127.0.0.1:<local_port>`; null with `error` when it could not be started.
std::unique_ptr<TunnelClient> start_ngrok_tunnel(int local_port,
                                                 std::function<void(const std::string&)> on_address,
                                                 std::function<void(bool restarting)> on_drop,
                                                 std::string& error);

} // namespace dz::web
