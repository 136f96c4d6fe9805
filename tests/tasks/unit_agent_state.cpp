/*
 * Tests the agent state snapshot and dashboard under a fixed ManualClock and the UTC time zone.
 * Before each test the fixture installs the clock and clears both the snapshot registry and any
 * stop request; after each test it removes the clock and clears the registry, so providers
 * registered in one test never reach the next. The tests cover defaults on an empty runtime,
 * sections from registered providers, how the current task and context feed the snapshot, history
 * summaries in the dashboard, and the length-limited snapshot text.
 */
#include "core/clock.hpp"
#include "core/context_store.hpp"
#include "core/text.hpp"
#include "support/temp_runtime.hpp"
#include "tasks/snapshot_registry.hpp"
#include "tasks/task_store.hpp"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <stdexcept>

using dz::Json;
using dz::testing::TempRuntime;
namespace tasks = dz::tasks;

namespace {
struct AgentState : ::testing::Test {
    TempRuntime rt;
    // The added 3600 × 20 + 65 seconds are 20 hours, 1 minute and 5 seconds past the base, which
    // gives the hour 20 and the 20:01:05 time that the first test expects.
    std::shared_ptr<dz::ManualClock> clock = std::make_shared<dz::ManualClock>(1767225600.0 + 3600 * 20 + 65);
    void SetUp() override {
        // Setting TZ and calling tzset makes local-time conversion use UTC whatever the host's
        // zone is.
        setenv("TZ", "UTC", 1);
        tzset();
        dz::set_clock(clock);
        tasks::clear_snapshot_registry();
        tasks::clear_current_task_stop();
    }
    void TearDown() override {
        dz::set_clock(nullptr);
        tasks::clear_snapshot_registry();
    }
};
} // namespace

TEST_F(AgentState, FreshInstallationReportsDefaults) {
    Json s = tasks::get_agent_state_snapshot();
    EXPECT_EQ(s["time"]["datetime"], "2026-01-01 20:01:05");
    EXPECT_EQ(s["time"]["weekday"], "Thursday");
    EXPECT_EQ(s["time"]["hour"], 20);
    EXPECT_EQ(s["time"]["is_night"], true);
    EXPECT_EQ(s["runtime"]["seconds_since_last_camera_ai"], 999999.0);
    EXPECT_EQ(s["runtime"]["action_guard_limit"], 3);
    EXPECT_EQ(s["runtime"]["camera_ai_cooldown"], 8);
    EXPECT_EQ(s["runtime"]["task_cancel_requested"], false);
    for (const char* section : {"schedule", "esp_inbox", "workspace_memory", "long_term_memory", "libs",
                                "self_improvement", "context"})
        EXPECT_EQ(s[section]["count"], 0) << section;
    EXPECT_EQ(s["schedule"]["next_alarm"]["id"], "");
    EXPECT_EQ(s["task"]["id"], "");
    EXPECT_EQ(s["task"]["trace_count"], 0);
    EXPECT_EQ(s["task"]["logic_overview"], Json::array());
    EXPECT_EQ(s["self_improvement"]["last"], Json::object());
    EXPECT_EQ(s["codex"]["mode"], "");
}

TEST_F(AgentState, SectionsComeFromRegisteredProviders) {
    tasks::register_snapshot_section("libs", [] { return Json{{"count", 2}, {"names", {"a", "b"}}}; });
    tasks::register_snapshot_section("schedule", []() -> Json { throw std::runtime_error("broken file"); });
    tasks::register_runtime_field("command_sessions", [] { return Json(3); });
    Json s = tasks::get_agent_state_snapshot();
    EXPECT_EQ(s["libs"]["count"], 2);
    EXPECT_EQ(s["schedule"]["count"], 0); // a failing provider leaves the default
    EXPECT_EQ(s["runtime"]["command_sessions"], 3);
    // A runtime field that no one registered reports 0.
    EXPECT_EQ(s["runtime"]["python_sessions"], 0);
}

TEST_F(AgentState, TaskContextAndCodexSectionsFollowTheCurrentRecord) {
    dz::append_context_event("user", "first question");
    dz::append_context_event("assistant", "an answer", "ai_message");
    // A request of 1300 characters is cut to 1200 followed by ...(truncated). Of the ten tool
    // candidates the snapshot shows 8, and the verification checks are reported as their count.
    tasks::start_agent_task(std::string(1300, 'x'), "web", "web_chat");
    tasks::update_agent_task(Json{{"plan", {1, 2, 3}},
                                  {"codex_brief",
                                   {{"mode", "build"},
                                    {"tool_candidates", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
                                    {"verification_checks", {"a", "b"}}}}});
    tasks::append_agent_repair(Json{{"status", "executed"}});
    tasks::append_agent_trace("step", "one");
    Json s = tasks::get_agent_state_snapshot();
    EXPECT_EQ(s["context"]["count"], 2);
    EXPECT_EQ(s["context"]["last_user_text"], "first question");
    EXPECT_EQ(s["context"]["last_event_type"], "ai_message");
    EXPECT_EQ(s["codex"]["mode"], "build");
    EXPECT_EQ(s["codex"]["tool_candidates"].size(), 8u);
    EXPECT_EQ(s["codex"]["verification_checks"], 2);
    EXPECT_EQ(s["task"]["plan_steps"], 3);
    EXPECT_EQ(s["task"]["repair_attempts"], 1);
    EXPECT_EQ(s["task"]["trace_count"], 1);
    EXPECT_EQ(s["task"]["codex_mode"], "build");
    EXPECT_EQ(s["task"]["original_request"], std::string(1200, 'x') + "...(truncated)");
}

TEST_F(AgentState, SummaryAndDashboard) {
    // The caller hands over how a final payload is read into its actions; a reading that fails shows none.
    auto actions_of = [](const Json& p) { return p.value("actions", Json::array()); };
    // An empty final payload gives an empty summary.
    EXPECT_EQ(tasks::summarize_agent_task(Json::array(), actions_of), Json::object());
    // Eight tasks are finished but the dashboard shows only the last six, r2 to r7. The non-object
    // hi is left out of the payload types.
    for (int i = 0; i < 8; ++i) {
        tasks::start_agent_task("r" + std::to_string(i), "web", "web_chat");
        tasks::finish_agent_task("done",
                                 Json{{"actions", {{{"type", "file"}}, {{"type", "message"}}, "hi"}}});
    }
    tasks::update_agent_task(Json{{"plan", "not a list"}, {"current_step", "planner"}});
    Json d = tasks::get_agent_dashboard_state(actions_of);
    ASSERT_EQ(d["history"].size(), 6u);
    EXPECT_EQ(d["history"][0]["original_request"], "r2");
    EXPECT_EQ(d["current"]["plan"], Json::array()); // wrong kind reads as empty
    EXPECT_EQ(d["current"]["final_payload_types"], (Json{"file", "message"}));
    EXPECT_EQ(d["current"]["final_payload_preview"],
              "{\"actions\": [{\"type\": \"file\"}, {\"type\": \"message\"}, \"hi\"]}");
    // A reader that throws yields an empty list of types instead of failing the dashboard.
    auto failing = [](const Json&) -> Json { throw std::runtime_error("unreadable"); };
    EXPECT_EQ(tasks::get_agent_dashboard_state(failing)["current"]["final_payload_types"], Json::array());
    EXPECT_EQ(d["task_control"]["current_step"], "planner");
    EXPECT_EQ(d["self_improvement"], (Json{{"count", 0}, {"recent", Json::array()}}));
    EXPECT_TRUE(d.contains("runtime_activity"));
    // The finished tasks' summaries follow another reading of payloads, and a task finished again, whose
    // history entry is replaced.
    EXPECT_EQ(d["history"][5]["final_payload_types"], (Json{"file", "message"}));
    EXPECT_EQ(tasks::get_agent_dashboard_state(failing)["history"][5]["final_payload_types"], Json::array());
    // With no new task started, this finishes r7 again, so its history entry is replaced rather
    // than a new one added, and r6 stays at index 4.
    tasks::finish_agent_task("done", Json{{"actions", {{{"type", "shell"}}}}});
    Json again = tasks::get_agent_dashboard_state(actions_of);
    ASSERT_EQ(again["history"].size(), 6u);
    EXPECT_EQ(again["history"][4]["original_request"], "r6");
    EXPECT_EQ(again["history"][5]["final_payload_types"], Json::array({"shell"}));
}

// The shortened text of the snapshot is that of the whole snapshot, at every limit, and sections past the
// cut are not made.
TEST_F(AgentState, ShortenedSnapshotTextIsTheWholeSnapshotsAndMakesNoSectionPastTheCut) {
    // The request is non-ASCII so that code-point limits differ from byte counts. memory_sections
    // counts how many times the memory provider runs.
    tasks::start_agent_task("比較北海與波羅的海的潮汐", "web", "web_chat");
    int memory_sections = 0;
    tasks::register_snapshot_section("long_term_memory", [&] {
        ++memory_sections;
        return Json{{"count", 7}, {"recent", {"一則記憶", "another memory"}}};
    });
    tasks::register_snapshot_section("libs", [] {
        return Json{{"count", 2}, {"names", {"lib_a", "lib_b"}}};
    });
    const std::string whole = dz::compact_json(tasks::get_agent_state_snapshot());
    ASSERT_EQ(memory_sections, 1);
    // The text of the sections before the memory's: past this many code points, it is cut before them.
    const std::size_t before_memory = dz::cp_len(whole.substr(0, whole.find(", \"long_term_memory\"")));
    for (std::size_t limit :
         {std::size_t{0}, std::size_t{1}, std::size_t{40}, before_memory - 1, before_memory,
          before_memory + 30, dz::cp_len(whole) - 1, dz::cp_len(whole), dz::cp_len(whole) + 50}) {
        memory_sections = 0;
        // The reference call builds the full snapshot and runs the provider once. The shortened
        // text runs it again only when the limit reaches the memory section, which is why the
        // expected count is 1 below before_memory and 2 from it on. The limits include each edge,
        // one below it, and values past the whole length.
        EXPECT_EQ(tasks::get_agent_state_snapshot_text(limit),
                  dz::safe_json_text(tasks::get_agent_state_snapshot(), limit))
            << limit;
        EXPECT_EQ(memory_sections, limit < before_memory ? 1 : 2) << limit;
    }
}
