#pragma once
// The real MCP peers of the bridge tests and benchmarks: the npm servers installed by scripts/setup into
// the checkout's node_modules, the scripted server beside this file, and the "everything" server's HTTP
// transport started on a loopback port of its own.
#include "platform/process.hpp"

#include <filesystem>
#include <string>
#include <thread>

namespace dz::testing {

namespace fs = std::filesystem;

fs::path checkout_dir(); // DOZUDE_SOURCE_DIR, else the folder this tree was built from
fs::path node_modules_dir();
std::string mcp_script_server();    // tests/support/mcp_script_server.py
std::string mcp_everything_entry(); // server-everything's launcher (argument: stdio | streamableHttp)
std::string mcp_filesystem_entry(); // server-filesystem's launcher (arguments: allowed folders)
bool node_available();

// Started on construction (throws when it does not come up within 30 s); its process group is killed on
// destruction.
class EverythingHttpServer {
  public:
    explicit EverythingHttpServer(const fs::path& cwd);
    ~EverythingHttpServer();
    EverythingHttpServer(const EverythingHttpServer&) = delete;
    EverythingHttpServer& operator=(const EverythingHttpServer&) = delete;
    std::string endpoint() const; // http://127.0.0.1:{port}/mcp

  private:
    platform::Child child_;
    int port_ = 0;
    std::thread drain_; // reads the server's logs so that its pipes never fill
};

} // namespace dz::testing
