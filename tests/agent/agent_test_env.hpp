#pragma once
// Shared set-up of the role tests: a private runtime, a manual clock, the mock chat provider as the only
// provider (one request per chat call), the action handlers, and the runtime's own skill library behind the
// skill writers.
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "exec/register.hpp"
#include "providers/chat.hpp"
#include "providers/local_detection.hpp"
#include "providers/provider_config.hpp"
#include "providers/random_source.hpp"
#include "skills/library.hpp"
#include "support/mock_chat_provider.hpp"
#include "support/temp_runtime.hpp"
#include "tasks/task_store.hpp"

#include "actions/workflow/workflow_register.hpp"

#include "support/provider_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace dz::agent::test {

inline constexpr const char* PLANNER = "You are the planning AI for DozuDE.";
inline constexpr const char* WRITER = "You are the skill-writer AI for DozuDE.";
inline constexpr const char* EXECUTOR = "You are the executor AI for DozuDE.";
inline constexpr const char* REPAIR = "You are the repair AI for DozuDE.";

class RoleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dz::testing::isolate_providers();
        rt = std::make_unique<dz::testing::TempRuntime>();
        clock = std::make_shared<dz::ManualClock>();
        dz::set_clock(clock);
        providers::seed_provider_random(7);
        dz::clear_web_logs();
        exec::register_exec();
        actions::register_workflow_runner();
        skills::invalidate_skill_tables(); // the tables of an earlier test's runtime
        tasks::clear_current_task_stop();  // the stop control outlives a test's runtime folder
        // Three keys over two providers, one request per chat call: a rate-limited key leaves the others for
        // the next attempts.
        const Json providers{{"openai", mock.apikey_entry("openai", {"sk-first-0001", "sk-second-0002"})},
                             {"groq", mock.apikey_entry("groq", {"gsk-third-0003"})}};
        const Json doc{{"active_provider", "openai"},
                       {"providers", providers},
                       {"routing", Json{{"provider_attempt_limit", 1}}}};
        dz::testing::write_file(providers::apikey_file_path(), doc.dump(2));
    }

    void TearDown() override {
        tasks::clear_current_task_stop();
        skills::invalidate_skill_tables();
        dz::set_clock(nullptr);
        rt.reset();
    }

    void script_role(const char* role_line, const Json& answer) {
        mock.script(dz::testing::MockRule{.prompt_contains = role_line, .text = answer.dump()});
    }

    // Chat requests whose prompt contains `needle` (a role's first line, for example).
    std::vector<dz::testing::RecordedRequest> requests_for(const std::string& needle) const {
        return mock.chat_requests_containing(needle);
    }

    static Json current_task() { return tasks::load_agent_task_store()["current"]; }

    // A context bundle as the router hands it over, with a brief of the given mode.
    static Json bundle(const std::string& mode) {
        const Json brief{{"mode", mode},
                         {"requested_artifacts", Json::array({"outputs/result.txt"})},
                         {"tool_candidates", Json::array({"command", "run", "file", "python"})},
                         {"verification_checks", Json::array({Json{{"kind", "artifact_exists"},
                                                                   {"target", "outputs/result.txt"},
                                                                   {"reason", "r"}}})},
                         {"logic_overview", Json::array({"1. first line", "2. second line"})},
                         {"execution_contract",
                          Json::array({"inspect memory first", "prefer command paths", "smallest tool chain",
                                       "verify saved files", "create one reusable skill"})}};
        return Json{{"codex_brief", brief},
                    {"codex_brief_json", brief.dump()},
                    {"context_json", "[]"},
                    {"workspace_memory_json", "[]"},
                    {"long_term_memory_json", "[]"},
                    {"agent_state_json", "{}"},
                    {"lib_interfaces", "{\"active_skills\": []}"},
                    {"skill_spec", "{\"version\": \"2.0\"}"}};
    }

    std::unique_ptr<dz::testing::TempRuntime> rt;
    std::shared_ptr<dz::ManualClock> clock;
    dz::testing::MockChatProvider mock;
};

} // namespace dz::agent::test
