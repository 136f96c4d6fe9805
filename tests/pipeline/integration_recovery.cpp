// The recovery queue and its supervisor on a private runtime with a manual clock, the conversation pipeline
// behind it answered by the mock chat provider: clamps, the two-phase processing, attempts and history,
// raising runs, stale tasks, and a prompt shutdown of the thread.
#include "core/clock.hpp"
#include "core/json_store.hpp"
#include "core/log.hpp"
#include "core/regex.hpp"
#include "exec/register.hpp"
#include "pipeline/recovery_queue.hpp"
#include "pipeline/recovery_supervisor.hpp"
#include "providers/provider_config.hpp"
#include "support/mock_chat_provider.hpp"
#include "support/provider_env.hpp"
#include "support/temp_runtime.hpp"
#include "tasks/task_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace dz::pipeline {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temp runtime, a manual clock that the code under test reads, an empty web
// log, the exec actions registered, and a provider file that points groq at the mock.
class RecoveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::isolate_providers();
        rt = std::make_unique<testing::TempRuntime>();
        // Shared with the code under test through set_clock, so advance() moves the time the queue
        // and supervisor see.
        clock = std::make_shared<ManualClock>();
        set_clock(clock);
        clear_web_logs();
        exec::register_exec();
        const Json providers{{"active_provider", "groq"},
                             {"providers", Json{{"groq", mock.apikey_entry("groq", {"gsk-test-0001"})}}}};
        // The only provider is groq, with a single test key served by the mock.
        testing::write_file(providers::apikey_file_path(), providers.dump(2));
    }
    void TearDown() override {
        // The injected clock is cleared before the runtime goes, so it does not carry into other
        // tests.
        set_clock(nullptr);
        rt.reset();
    }
    // Reads the raw queue file, with none of the snapshot's limits.
    static Json queue() { return load_json(recovery_queue_file()); }
    // Counts the recent web log records whose text contains the needle; 1200 records is the window
    // searched.
    static int count_logs(const std::string& needle) {
        int n = 0;
        for (const auto& rec : get_web_logs(1200))
            if (json_str(rec, "text").find(needle) != std::string::npos) ++n;
        return n;
    }
    std::unique_ptr<testing::TempRuntime> rt;
    std::shared_ptr<ManualClock> clock;
    testing::MockChatProvider mock;
};

TEST_F(RecoveryTest, FilingClampsItsFields) {
    // Each case gives the expected seconds until next_run_at and the clamped attempt limit: delay
    // 5 rises to 20 and 86400 falls to 3600, with 120 when no delay is given; max_attempts 0
    // becomes 1 and 99 becomes 8, with 4 when none is given.
    struct Case {
        Json request;
        double due_in;
        int max_attempts;
    } cases[] = {
        {Json{{"request_text", " a "}, {"delay_sec", 5}, {"max_attempts", 0}}, 20, 1},
        {Json{{"request_text", "b"}, {"delay_sec", 86400}, {"max_attempts", 99}}, 3600, 8},
        {Json{{"request_text", "c"}}, 120, 4},
    };
    for (const auto& c : cases) {
        OpResult filed = enqueue_recovery_ticket_json(c.request);
        ASSERT_TRUE(filed.ok);
        const Json& t = filed.result;
        EXPECT_DOUBLE_EQ(json_num(t, "next_run_at"), clock->epoch_seconds() + c.due_in) << c.request.dump();
        EXPECT_EQ(t["max_attempts"], c.max_attempts);
        EXPECT_EQ(t["status"], "queued");
        EXPECT_EQ(t["attempts"], 0);
        EXPECT_EQ(t["event_type"], "recovery");
        EXPECT_EQ(t["source"], "system");
        EXPECT_EQ(t["action_payload"], Json::object());
        // The id must be a lowercase version-4 UUID.
        EXPECT_TRUE(Regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
                        .matches(json_str(t, "id")));
    }
    // The first ticket's request text is stored trimmed: " a " becomes "a".
    EXPECT_EQ(queue()["items"][0]["request_text"], "a");

    // Two blank paths and fourteen named ones: the blanks are dropped and the list is capped at
    // twelve, leaving p0 through p11.
    Json paths = Json::array({"", "  "});
    for (int i = 0; i < 14; ++i)
        paths.push_back("p" + std::to_string(i));
    const Json t =
        enqueue_recovery_ticket_json(Json{{"reason", std::string(300, 'r')}, {"artifact_paths", paths}})
            .result;
    EXPECT_EQ(t["artifact_paths"].size(), 12u);
    EXPECT_EQ(t["artifact_paths"][0], "p0");
    // A 300-character reason is cut to 260 characters followed by the truncation marker.
    EXPECT_EQ(json_str(t, "reason"), std::string(260, 'r') + "...(truncated)");

    // The 25th pending ticket drops the oldest; a damaged file reads as empty lists.
    for (int i = 0; i < 21; ++i)
        enqueue_recovery_ticket_json(Json{{"request_text", "fill " + std::to_string(i)}});
    // 25 tickets have been filed in all, so the cap of 24 dropped the oldest, "a", and "b" now
    // comes first.
    const Json full = queue();
    ASSERT_EQ(full["items"].size(), 24u);
    EXPECT_EQ(full["items"][0]["request_text"], "b");
    const Json snap = recovery_queue_snapshot(100);
    EXPECT_EQ(snap["pending"].size(), 24u);
    // A limit of 0 still returns one pending ticket, while pending_count always gives the full
    // count.
    EXPECT_EQ(recovery_queue_snapshot(0)["pending"].size(), 1u);
    EXPECT_EQ(snap["pending_count"], 24);
    // A damaged file: items is not an array and one history entry is not an object; both read back
    // as clean lists, keeping only the object entry.
    testing::write_file(recovery_queue_file(), "{\"items\": 5, \"history\": [1, {\"id\": \"x\"}]}");
    EXPECT_EQ(ensure_recovery_queue_file(),
              (Json{{"items", Json::array()}, {"history", Json::array({Json{{"id", "x"}}})}}));
}

// A ticket's request runs through the conversation pipeline once more, and a ticket filed while it runs
// (here while the model answers) survives the runner's write-back.
TEST_F(RecoveryTest, TicketsFiledDuringARunSurvive) {
    // Due in 20 seconds; the mock's on_answer files a second ticket while the model is still
    // answering the first one's request.
    const Json first = enqueue_recovery_ticket({.request_text = "make the report", .delay_sec = 20}).result;
    mock.script(testing::MockRule{.text = Json{{"type", "message"}, {"message", "report done"}}.dump(),
                                  .on_answer = [](const testing::RecordedRequest&) {
                                      enqueue_recovery_ticket({.request_text = "filed meanwhile",
                                                               .reason = "post_task_recovery"});
                                  }});
    // The ticket is not due until the clock has moved the 20 seconds.
    EXPECT_EQ(process_due_recovery_ticket().result, (Json{{"message", "no due ticket"}}));
    clock->advance(20);
    OpResult processed = process_due_recovery_ticket();
    ASSERT_TRUE(processed.ok) << processed.result.dump();
    EXPECT_EQ(processed.result["result"]["status"], "executed_conversation");
    EXPECT_EQ(processed.result["result"]["reply_ok"], true);
    EXPECT_EQ(processed.result["result"]["results"].size(), 1u) << "the reply's actions were executed";
    // The request reached the model as the supervisor's, under the recovery event type.
    const auto chats = mock.chat_requests();
    ASSERT_EQ(chats.size(), 1u);
    const std::string prompt = testing::MockChatProvider::request_prompt(chats[0]);
    EXPECT_NE(prompt.find("- event_type: recovery\n"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("\"source\": \"recovery_supervisor\""), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("make the report"), std::string::npos);
    // The runner's write-back kept the ticket filed during the run, and moved the resolved one to
    // history with one attempt.
    const Json q = queue();
    ASSERT_EQ(q["items"].size(), 1u);
    EXPECT_EQ(q["items"][0]["request_text"], "filed meanwhile");
    ASSERT_EQ(q["history"].size(), 1u);
    EXPECT_EQ(q["history"][0]["id"], first["id"]);
    EXPECT_EQ(q["history"][0]["status"], "resolved");
    EXPECT_EQ(q["history"][0]["attempts"], 1);
    EXPECT_EQ(count_logs("[RECOVERY][resolved]"), 1);
}

// With neither request text nor payload, every run ends with no_recovery_plan. The waits are the
// first delay, 20 s, then 90, 180 and 270 s after attempts one to three. One second early, each
// run is refused and the attempt count stays the same.
TEST_F(RecoveryTest, FourAttemptsThenHistory) {
    EXPECT_EQ(process_due_recovery_ticket().result, (Json{{"message", "queue empty"}}));
    enqueue_recovery_ticket({.reason = "nothing to go on", .delay_sec = 20});
    const double waits[] = {20, 90, 180, 270};
    for (int i = 0; i < 4; ++i) {
        clock->advance(waits[i] - 1);
        EXPECT_FALSE(process_due_recovery_ticket().ok);
        EXPECT_EQ(queue()["items"][0]["attempts"], i) << "not due one second early";
        clock->advance(1);
        OpResult processed = process_due_recovery_ticket();
        EXPECT_FALSE(processed.ok);
        EXPECT_EQ(processed.result["result"], (Json{{"status", "no_recovery_plan"}}));
    }
    const Json q = queue();
    EXPECT_TRUE(q["items"].empty());
    ASSERT_EQ(q["history"].size(), 1u);
    EXPECT_EQ(q["history"][0]["status"], "failed");
    EXPECT_EQ(q["history"][0]["attempts"], 4);
    // Attempts one to three requeue the ticket and log it; the fourth, at max_attempts 4, moves it
    // to history as failed.
    EXPECT_EQ(count_logs("[RECOVERY][queued] nothing to go on | {\"status\": \"no_recovery_plan\"}"), 3);
    EXPECT_EQ(count_logs("[RECOVERY][failed]"), 1);
}

// A cancellation caused by the user's stop reschedules the ticket without counting an attempt; any
// other exception counts one and records the error.
TEST_F(RecoveryTest, RunsThatRaiseCountUnlessTheUserStopped) {
    enqueue_recovery_ticket({.request_text = "flaky", .delay_sec = 20});
    clock->advance(20);
    EXPECT_FALSE(process_due_recovery_ticket([](const Json&) -> OpResult {
                     throw tasks::TaskCancelledError("task stopped during executor: user_stop");
                 }).ok);
    Json t = queue()["items"][0];
    EXPECT_EQ(t["attempts"], 0);
    // Rescheduled 90 seconds out, the same delay that follows a first counted attempt.
    EXPECT_DOUBLE_EQ(json_num(t, "next_run_at"), clock->epoch_seconds() + 90);

    clock->advance(90);
    OpResult processed = process_due_recovery_ticket(
        [](const Json&) -> OpResult { throw std::runtime_error("pipeline exploded"); });
    EXPECT_FALSE(processed.ok);
    t = queue()["items"][0];
    EXPECT_EQ(t["attempts"], 1);
    EXPECT_EQ(t["last_result"], (Json{{"status", "run_error"}, {"error", "pipeline exploded"}}));
    EXPECT_EQ(count_logs("[RECOVERY][loop_error] pipeline exploded"), 1);
}

// The requested file already exists, so the ticket is satisfied without running its payload, and
// the marker's absence proves the payload did not run.
TEST_F(RecoveryTest, ArtifactsOrPayloadDecideTheOutcome) {
    const fs::path present = rt->write("outputs/present.txt", "x");
    const fs::path marker = rt->root / "marker.txt";
    const Json touch{{"type", "command"}, {"command", "printf ran > '" + marker.string() + "'"}};
    enqueue_recovery_ticket(
        {.payload = touch, .artifact_paths = Json::array({present.string()}), .delay_sec = 20});
    clock->advance(20);
    OpResult processed = process_due_recovery_ticket();
    ASSERT_TRUE(processed.ok);
    EXPECT_EQ(processed.result["result"]["status"], "already_satisfied");
    EXPECT_FALSE(fs::exists(marker));

    // The payload runs again and makes the missing file.
    const fs::path wanted = rt->root / "wanted.txt";
    // The requested file is missing, so the payload runs and creates it, and the artifact check
    // then passes.
    enqueue_recovery_ticket(
        {.payload = Json{{"type", "command"}, {"command", "printf ok > '" + wanted.string() + "'"}},
         .artifact_paths = Json::array({wanted.string()}),
         .delay_sec = 20});
    clock->advance(20);
    processed = process_due_recovery_ticket();
    ASSERT_TRUE(processed.ok) << processed.result.dump();
    EXPECT_EQ(processed.result["result"]["status"], "executed_payload");
    EXPECT_EQ(processed.result["result"]["artifacts_ok"], true);
    EXPECT_EQ(testing::read_file(wanted), "ok");
}

// A running task holds every due ticket until the task is stale. It is not stale after 60 s, but
// after 420 s the round detects it and processes the ticket. Once the task is finished, the next
// round 90 s later processes the ticket again.
TEST_F(RecoveryTest, RunningTaskHoldsTicketsUntilItIsStale) {
    enqueue_recovery_ticket({.reason = "held", .delay_sec = 20});
    clock->advance(20);
    const Json task = tasks::start_agent_task("busy", "web", "web_chat");
    clock->advance(60);
    Json round = run_recovery_supervisor_round();
    EXPECT_EQ(round, (Json{{"task_running", true}, {"stale", false}}));
    EXPECT_EQ(queue()["items"][0]["attempts"], 0);
    clock->advance(360);
    round = run_recovery_supervisor_round();
    EXPECT_EQ(round["stale"], true);
    EXPECT_EQ(queue()["items"][0]["attempts"], 1);
    // The age is 60 + 360 = 420 seconds since the task started.
    EXPECT_EQ(count_logs("[RECOVERY][stale_task_detected] task_id=" + json_str(task, "id") +
                         " age_sec=420 status=running"),
              1);
    tasks::finish_agent_task("done");
    clock->advance(90);
    round = run_recovery_supervisor_round();
    EXPECT_EQ(round["task_running"], false);
    EXPECT_EQ(queue()["items"][0]["attempts"], 2);
}

// The supervisor waits on a condition between rounds, so a stop ends it within the shutdown window.
TEST_F(RecoveryTest, SupervisorStartsOnceAndStopsWithinTheShutdownWindow) {
    // The second start does nothing; the thread count below proves that no second thread was made.
    start_recovery_supervisor();
    start_recovery_supervisor();
    EXPECT_TRUE(fs::exists(recovery_queue_file()));
    Json status = recovery_summary()["supervisor"];
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["thread"], "vivi-recovery-supervisor");
    int named = 0;
    // Each thread of the process has a comm entry under /proc/self/task; Linux cuts thread names
    // to 15 characters, so "vivi-recovery-supervisor" shows up as "vivi-recovery-s".
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "vivi-recovery-s") ++named;
    }
    EXPECT_EQ(named, 1);
    // True means the thread ended within the stop window.
    EXPECT_TRUE(stop_recovery_supervisor(RECOVERY_SUPERVISOR_STOP_WINDOW_SEC));
    EXPECT_EQ(recovery_supervisor_status()["running"], false);
    EXPECT_EQ(count_logs("[RECOVERY] supervisor started thread=vivi-recovery-supervisor"), 1);
}

} // namespace
} // namespace dz::pipeline
