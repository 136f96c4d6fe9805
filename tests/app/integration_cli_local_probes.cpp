// A command-line action needs no model: running one probes no local model server, whatever the provider
// file says, while the provider file is still created when missing and its keys still known.
#include "app/cli_mode.hpp"
#include "app/registration.hpp"
#include "core/json_store.hpp"
#include "providers/local_detection.hpp"
#include "providers/provider_config.hpp"
#include "support/http_server.hpp"
#include "support/provider_env.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>

using dz::Json;
namespace fs = std::filesystem;

TEST(CliLocalProbes, AMessageActionProbesNoLocalModelServer) {
    struct Case {
        const char* what;
        std::optional<Json> provider_file;
    } cases[] = {
        {"no provider file yet", std::nullopt},
        {"a local server is the active provider",
         Json{{"active_provider", "local_openai"}, {"providers", {{"local_openai", Json::object()}}}}},
        {"ollama is the active provider",
         Json{{"active_provider", "ollama"}, {"providers", {{"ollama", Json::object()}}}}},
    };
    for (const auto& c : cases) {
        dz::testing::isolate_providers();
        dz::testing::TempRuntime rt;
        // Registered once, inside a runtime: registration makes sure of the stores.
        static bool registered = [] {
            dz::app::register_all_modules();
            return true;
        }();
        (void)registered;
        dz::testing::HttpServer local;
        local.set_default([](const dz::testing::RecordedRequest&) {
            return dz::testing::ScriptedAnswer{200, R"({"data": [{"id": "m"}], "models": [{"name": "m"}]})"};
        });
        dz::providers::set_local_detection_roots({local.url("/v1"), local.url(), 2.5});
        if (c.provider_file)
            dz::testing::write_file(dz::providers::apikey_file_path(), c.provider_file->dump());

        const char* argv[] = {"dozude", "--cli-action-json", R"({"type": "message", "message": "hi"})"};
        auto [handled, code] = dz::app::run_cli_mode(3, argv);
        EXPECT_TRUE(handled) << c.what;
        EXPECT_EQ(code, 0) << c.what;
        EXPECT_EQ(local.request_count(), 0u) << c.what;
        EXPECT_TRUE(fs::exists(dz::providers::apikey_file_path())) << c.what;
        // An existing file is left as it is: its local models are not known here.
        if (c.provider_file) {
            EXPECT_EQ(dz::load_json(dz::providers::apikey_file_path()), *c.provider_file) << c.what;
        }
    }
    dz::testing::isolate_providers();
}
