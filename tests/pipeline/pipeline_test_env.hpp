#pragma once
// Shared set-up of the pipeline tests: a private runtime, a manual clock, every module registered, local
// detection on a closed loopback port, and a provider file pointing at the mock chat provider, which answers
// the router and every role the program runs.
#include "app/registration.hpp"
#include "core/clock.hpp"
#include "core/json_store.hpp"
#include "core/log.hpp"
#include "providers/chat.hpp"
#include "providers/local_detection.hpp"
#include "providers/provider_config.hpp"
#include "support/http_server.hpp"
#include "support/mock_chat_provider.hpp"
#include "support/provider_env.hpp"
#include "support/temp_runtime.hpp"
#include "tasks/task_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace dz::pipeline::test {

// The first lines of the role prompts.
inline constexpr const char* PLANNER = "You are the planning AI for DozuDE.";
inline constexpr const char* EXECUTOR = "You are the executor AI for DozuDE.";
inline constexpr const char* REPAIR = "You are the repair AI for DozuDE.";

class PipelineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dz::testing::isolate_providers();
        rt = std::make_unique<dz::testing::TempRuntime>();
        static bool registered = [] {
            app::register_all_modules();
            return true;
        }();
        (void)registered;
        clock = std::make_shared<ManualClock>(static_cast<double>(std::time(nullptr)));
        set_clock(clock);
        clear_web_logs();
        use_providers(Json{{"groq", mock.apikey_entry("groq", {"gsk-test-0001"})}});
    }
    void TearDown() override {
        tasks::clear_current_task_stop(); // the stop control outlives a test's runtime folder
        set_clock(nullptr);
        rt.reset();
    }

    void use_providers(const Json& entries, const std::string& active = "groq",
                       const Json& routing = Json::object()) const {
        Json doc{{"active_provider", active}, {"providers", entries}};
        if (!routing.empty()) doc["routing"] = routing;
        dz::testing::write_file(providers::apikey_file_path(), doc.dump(2));
        providers::ensure_apikey_file();
    }

    static int count_logs(const std::string& needle) {
        int n = 0;
        for (const auto& rec : get_web_logs(1200))
            if (json_str(rec, "text").find(needle) != std::string::npos) ++n;
        return n;
    }

    static Json trace_summaries() {
        Json out = Json::array();
        for (const auto& e : tasks::load_agent_task_store()["current"].value("trace", Json::array()))
            out.push_back(e["summary"]);
        return out;
    }

    // Chat requests whose prompt contains `needle` (a role's first line, for example).
    std::vector<dz::testing::RecordedRequest> requests_for(const std::string& needle) const {
        return mock.chat_requests_containing(needle);
    }

    // Scripts the answer of one role, told apart by the first line of its prompt.
    void script_role(const char* role_line, const std::string& text) {
        mock.script(dz::testing::MockRule{.prompt_contains = role_line, .text = text});
    }

    // An answer of the mock that carries one action in a fenced block, as models often write it.
    static std::string fenced(const Json& action) {
        return "Here you go:\n```json\n" + action.dump() + "\n```";
    }

    std::unique_ptr<dz::testing::TempRuntime> rt;
    std::shared_ptr<ManualClock> clock;
    dz::testing::MockChatProvider mock;
};

} // namespace dz::pipeline::test
