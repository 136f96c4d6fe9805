#pragma once
// Public access to the console: the shared web state (public URL, provider label, QR image, tunnel state)
// and the refresh that opens or closes the tunnel as the web security file says.
//
// Tunnels deliver their traffic to a listener of their own (the tunnel entrance), whose requests never
// count as local whatever headers they carry: a tunnel client on this machine connects from the loopback
// address, and a service that passed a caller's Host header through unchanged would otherwise let anyone
// on the internet pass as a local user.
#include "core/json.hpp"

#include <string>
#include <string_view>

namespace dz::web {

struct PublicWebState {
    std::string url;       // the address shown as public; the local URL when no tunnel is up
    std::string provider;  // "local", "ngrok" or "ssh-tunnel"
    std::string qr_base64; // PNG of a QR code of `url`, base64; empty when none could be made
    std::string tunnel;    // "off", "starting", "up", "reconnecting" or "refused"
    std::string error;     // why the tunnel is not up, for the user; empty when nothing is wrong
};

PublicWebState public_web_state();
// The status fields: `public_url`, `public_provider`, `qr_base64` and `public_tunnel` {state, error}.
Json public_status_fields();

// `set_public_web_url`: a blank URL changes nothing; the label defaults to "local"; the QR is made anew.
void set_public_web_url(const std::string& url, const std::string& label = "local");

// The port of the tunnel entrance (0: none, and public access stays closed).
void set_tunnel_entrance_port(int port);
int tunnel_entrance_port();

// `refresh_web_urls`: falls back to the local URL, then opens the tunnel when public access is on and the
// API token is strong enough (ngrok when its account can be used, else the SSH tunnel, waiting up to
// `wait_sec` for the address). Refreshes never overlap.
void refresh_web_urls(double wait_sec = 10.0);
// Runs the refresh on a thread of this module (the server start does not wait for the tunnel), and opens
// public access again after a close.
void refresh_web_urls_async();
// stop web tunnel when the console stops: ends every tunnel client and any refresh in progress; later
// refreshes do nothing until the next refresh_web_urls_async.
void close_public_access();

} // namespace dz::web
