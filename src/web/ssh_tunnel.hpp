#pragma once
// The SSH reverse tunnel to the account-free tunnel service (`start_ssh_tunnel`). The service's host key
// is trusted on first use and kept in a known-hosts file of the data directory; a changed key stops the
// tunnel for good with a clear reason, since it means someone else may be answering for the service.
#include "web/tunnel_client.hpp"
#include "web/tunnel_service.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dz::web {

struct SshTunnelEvents {
    std::function<void(const std::string& url)> on_address;    // the service announced a public address
    std::function<void(const std::string& reason)> on_refused; // the host key changed: no restart follows
    std::function<void(bool restarting)> on_drop;              // the client ended
};

// DATA/tunnel_known_hosts
std::filesystem::path tunnel_known_hosts_file();

// The client's argument vector: no configuration file of the user, no prompts, no key of the user offered
// unless the service settings name one, and the remote forward to 127.0.0.1:`local_port`.
std::vector<std::string> ssh_tunnel_argv(const std::string& ssh, const TunnelServiceSettings& service,
                                         int local_port, const std::filesystem::path& known_hosts);

// True for the client's report that the server's host key differs from the remembered one.
bool is_host_key_refusal(std::string_view line);

// Starts the client; null with `error` when there is no `ssh` program or it could not be started.
std::unique_ptr<TunnelClient> start_ssh_tunnel(int local_port, const TunnelServiceSettings& service,
                                               SshTunnelEvents events, std::string& error);

} // namespace dz::web
