#pragma once
// Shared set-up of the MCP bridge tests: a private runtime, the `mcp` action registered with the safety
// wiring, and the real peers: node with the servers installed by scripts/setup, and the scripted server of
// tests/support run by python3.
#include "actions/dispatch/dispatcher.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "mcp/bridge.hpp"
#include "mcp/config.hpp"
#include "mcp/register.hpp"
#include "platform/process.hpp"
#include "support/mcp_peers.hpp"
#include "support/temp_runtime.hpp"
#include "tasks/task_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace dz::mcp::test {

namespace fs = std::filesystem;

// Skips when node is missing; fails when the servers were not installed.
#define DZ_REQUIRE_NODE()                                                                                    \
    do {                                                                                                     \
        if (!dz::testing::node_available()) GTEST_SKIP() << "node is not installed";                         \
        ASSERT_TRUE(std::filesystem::exists(dz::testing::mcp_everything_entry()))                            \
            << "the MCP servers are missing: run scripts/setup";                                             \
    } while (0)

// A command server record running the scripted server in `mode`.
inline Json script_record(const std::string& name, const std::string& mode,
                          const std::string& record_file = "") {
    Json args = Json::array({dz::testing::mcp_script_server(), mode});
    if (!record_file.empty()) args.push_back(record_file);
    return Json{
        {"name", name}, {"transport", "command"}, {"command", "python3"}, {"args", args}, {"timeout", 5}};
}

class McpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rt = std::make_unique<dz::testing::TempRuntime>();
        dz::set_console_echo(false);
        register_mcp();
        tasks::clear_current_task_stop();
    }
    void TearDown() override { rt.reset(); }

    void configure(const Json& servers) {
        save_mcp_config_file(mcp_servers_file(), Json{{"servers", servers}});
    }
    OpResult run(const Json& payload) { return execute_mcp_action(mcp_servers_file(), payload); }
    // The action as the web console runs it: permission, repeat guard, handler, glue.
    Json dispatch(const Json& mcp) {
        return actions::execute_web_action(Json{{"type", "mcp"}, {"mcp", mcp}});
    }

    std::unique_ptr<dz::testing::TempRuntime> rt;
};

} // namespace dz::mcp::test
