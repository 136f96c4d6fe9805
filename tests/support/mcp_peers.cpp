/*
 * Finds the checkout, its node_modules and the test MCP servers' entry scripts, and runs the
 * everything server's HTTP launcher under node. The constructor reads the port from a "PORT n"
 * line on the launcher's stderr. A drain thread then reads both output pipes until they close, and
 * the destructor kills the process group before joining that thread.
 */
#include "support/mcp_peers.hpp"

#include <chrono>
#include <cstdlib>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace dz::testing {

fs::path checkout_dir() {
    // The environment variable, when set, overrides the compiled-in DOZUDE_CHECKOUT_DIR.
    if (const char* env = std::getenv("DOZUDE_SOURCE_DIR")) return env;
    return DOZUDE_CHECKOUT_DIR;
}

fs::path node_modules_dir() {
    return checkout_dir() / "node_modules";
}

std::string mcp_script_server() {
    return (checkout_dir() / "tests/support/mcp_script_server.py").string();
}

std::string mcp_everything_entry() {
    return (node_modules_dir() / "@modelcontextprotocol/server-everything/dist/index.js").string();
}

std::string mcp_filesystem_entry() {
    return (node_modules_dir() / "@modelcontextprotocol/server-filesystem/dist/index.js").string();
}

bool node_available() {
    return !platform::find_on_path("node").empty();
}

EverythingHttpServer::EverythingHttpServer(const fs::path& cwd) {
    platform::SpawnOptions so;
    so.argv = {platform::find_on_path("node"),
               (checkout_dir() / "tests/support/mcp_everything_http.mjs").string(),
               node_modules_dir().string()};
    so.cwd = cwd;
    std::string error;
    if (!child_.spawn(so, error)) throw std::runtime_error(error);
    // The launcher names its port on stderr once it listens.
    std::string seen;
    char buf[4096];
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls in 200 ms steps for up to 30 s. port_ is parsed only once the "PORT " text is followed
    // by a newline, so a number split across two reads is not taken half-read.
    while (port_ == 0 && std::chrono::steady_clock::now() < until) {
        pollfd p{child_.stderr_fd(), POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        ssize_t n = ::read(child_.stderr_fd(), buf, sizeof buf);
        // End of file or a read error means the launcher stopped before naming a port, which leads
        // to the throw below.
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
        auto at = seen.find("PORT ");
        if (at != std::string::npos && seen.find('\n', at) != std::string::npos)
            port_ = std::stoi(seen.substr(at + 5));
    }
    if (port_ == 0) {
        child_.kill_group(0);
        throw std::runtime_error("the everything server did not start: " + seen);
    }
    // Each fd is retired when a read on it gives end of file or an error; the thread ends after
    // both are retired.
    drain_ = std::thread([out = child_.stdout_fd(), err = child_.stderr_fd()] {
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        char sink[4096];
        int open = 2;
        while (open > 0 && ::poll(fds, 2, -1) > 0)
            for (auto& p : fds)
                if (p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) &&
                    ::read(p.fd, sink, sizeof sink) <= 0) {
                    p.fd = -1;
                    --open;
                }
    });
}

EverythingHttpServer::~EverythingHttpServer() {
    child_.kill_group(1.0);
    if (drain_.joinable()) drain_.join();
}

std::string EverythingHttpServer::endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/mcp";
}

} // namespace dz::testing
