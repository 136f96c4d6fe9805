#pragma once
// The account-free SSH tunnel service that publishes the console when no ngrok account is set up: where
// it is reached, and how its announcement of the assigned public address is told apart from the links of
// its banner.
#include <string>
#include <string_view>
#include <vector>

namespace dz::web {

struct TunnelServiceSettings {
    std::string ssh_host = "localhost.run";
    int ssh_port = 22;
    std::string login = "nokey"; // the service needs no key for this login
    int remote_port = 80;        // the service's port forwarded to the console (0: the server picks one)
    std::string domain = "localhost.run";
    std::string admin_host = "admin.localhost.run";
    std::vector<std::string> assigned_suffixes = {"lhr.life", "lhrtunnel.link"};
    std::string social_host = "twitter.com";
    // A private key to log in with; empty: the login needs none, and no key of the user is offered.
    std::string identity_file;
    // Delays between restarts of a client that ended on its own: the first one, doubled up to the last.
    double restart_delay_sec = 2.0;
    double max_restart_delay_sec = 60.0;
};

TunnelServiceSettings tunnel_service();
void set_tunnel_service(TunnelServiceSettings settings); // tests and packagers

// `extract_public_url`: the address one output line announces, or empty. Links to the service's own
// pages, its banner's social network and loopback addresses never count.
std::string extract_public_url(std::string_view line, const TunnelServiceSettings& service);

} // namespace dz::web
