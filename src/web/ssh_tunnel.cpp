/*
 * Launches the ssh program as a reverse tunnel to the tunnel service and turns its output into
 * events for the owner. start_ssh_tunnel finds ssh on the search path and makes the known-hosts
 * file's directory. It builds the argument vector with ssh_tunnel_argv and hands it to a
 * TunnelClient, whose monitor thread calls the on_line and on_exit callbacks set here. A host key
 * refusal makes the client give up for good. Any other line is searched for the public address,
 * and each end of the client is reported as a drop.
 */
#include "web/ssh_tunnel.hpp"

#include "core/paths.hpp"
#include "platform/process.hpp"

#include <system_error>

namespace dz::web {

std::filesystem::path tunnel_known_hosts_file() {
    return data_file("tunnel_known_hosts");
}

std::vector<std::string> ssh_tunnel_argv(const std::string& ssh, const TunnelServiceSettings& service,
                                         int local_port, const std::filesystem::path& known_hosts) {
    // An empty identity_file becomes IdentityFile=none, so together with IdentitiesOnly and no
    // agent ssh offers no key at all.
    const std::string identity = service.identity_file.empty() ? "none" : service.identity_file;
    const std::vector<std::string> options = {
        "BatchMode=yes", // nobody is there to answer a prompt
        // Trust on first use: an unknown host key is remembered, a changed one fails the connection.
        "StrictHostKeyChecking=accept-new",
        "UserKnownHostsFile=" + known_hosts.string(),
        "GlobalKnownHostsFile=/dev/null",
        "UpdateHostKeys=no",
        "ServerAliveInterval=30",
        "ExitOnForwardFailure=yes",
        // Only the key the settings name (none for the account-free login), never the user's own keys.
        "IdentitiesOnly=yes",
        "IdentityAgent=none",
        "IdentityFile=" + identity,
    };
    // "-F none": the user's own client configuration does not apply.
    std::vector<std::string> argv = {ssh, "-F", "none", "-T"};
    for (const auto& option : options) {
        argv.push_back("-o");
        argv.push_back(option);
    }
    argv.insert(argv.end(), {"-p", std::to_string(service.ssh_port), "-R",
                             std::to_string(service.remote_port) + ":127.0.0.1:" + std::to_string(local_port),
                             service.login + "@" + service.ssh_host});
    return argv;
}

// A plain substring test, so any prefix ssh puts before either message on the line does not
// matter.
bool is_host_key_refusal(std::string_view line) {
    return line.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string_view::npos ||
           line.find("Host key verification failed") != std::string_view::npos;
}

std::unique_ptr<TunnelClient> start_ssh_tunnel(int local_port, const TunnelServiceSettings& service,
                                               SshTunnelEvents events, std::string& error) {
    std::string ssh = platform::program_path("ssh");
    if (ssh.empty()) {
        error = "no ssh program on the search path";
        return nullptr;
    }
    std::filesystem::path known_hosts = tunnel_known_hosts_file();
    std::error_code ec;
    // Any error lands in ec instead of throwing, and the start goes on either way.
    std::filesystem::create_directories(known_hosts.parent_path(), ec);

    TunnelClientOptions opts;
    opts.label = "ssh-tunnel";
    opts.argv = ssh_tunnel_argv(ssh, service, local_port, known_hosts);
    opts.restart_delay_sec = service.restart_delay_sec;
    opts.max_restart_delay_sec = service.max_restart_delay_sec;
    // service and events are captured by value because the callbacks run on the monitor thread
    // long after this function has returned.
    opts.on_line = [service, events](const std::string& line) {
        if (is_host_key_refusal(line)) {
            if (events.on_refused)
                events.on_refused("the host key of " + service.ssh_host +
                                  " has changed since it was first trusted");
            // give_up ends the monitor's reading and prevents every restart, so a changed key is
            // never retried.
            return LineVerdict::give_up;
        }
        std::string url = extract_public_url(line, service);
        if (!url.empty() && events.on_address) events.on_address(url);
        return LineVerdict::keep_going;
    };
    opts.on_exit = [events](int, bool restarting) {
        if (events.on_drop) events.on_drop(restarting);
    };
    auto client = std::make_unique<TunnelClient>(std::move(opts));
    // On failure start has already joined the monitor thread and filled error, and the client is
    // destroyed when the unique_ptr leaves scope.
    if (!client->start(error)) return nullptr;
    return client;
}

} // namespace dz::web
