/*
 * End-to-end tests that start the agent as its own process on an unused loopback port, drive its
 * web API with JSON requests, and then look for effects in files under the temporary runtime and
 * in the process output. Each test ends by sending SIGTERM and expecting exit status 0 within 5
 * seconds. One test creates a one-off alarm for the coming whole minute and polls the context
 * store until the firing shows up. The other writes the tasks text over the web and checks the
 * stored file and the reset reminder state.
 */
#include "core/http.hpp"
#include "support/agent_process.hpp"
#include "support/binary_runner.hpp"
#include "support/temp_runtime.hpp"

#include <chrono>
#include <csignal>
#include <ctime>
#include <gtest/gtest.h>
#include <thread>

using dz::Json;
using dz::testing::AgentProcess;
using dz::testing::TempRuntime;

namespace {

// Formats as "YYYY-MM-DD HH:MM" in local time, which serves both as the alarm's time field and as
// the text of the expected [AI_ALARM] log line.
std::string local_minute(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

// Every call sends a JSON body with a 20-second timeout, including the DELETE.
dz::http::Response call(const std::string& method, const std::string& url, const Json& body) {
    dz::http::Request req;
    req.method = method;
    req.url = url;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body.dump();
    req.timeout_sec = 20;
    return dz::http::send(req);
}

// A missing or unreadable context file counts as "not yet", so polling can start before the agent
// has written the file. Both the firing marker and the message must be present.
bool context_has_firing(const TempRuntime& rt, const std::string& message) {
    std::string text;
    try {
        text = rt.read(rt.data / "context_memory.json");
    } catch (...) {
        return false;
    }
    return text.find("ai_alarm_triggered") != std::string::npos && text.find(message) != std::string::npos;
}

// An alarm created through the web console fires on the headless agent's scheduler loop: the firing is in
// the context store and the log, and the agent still stops promptly on SIGTERM.
TEST(AlarmE2E, HeadlessAgentFiresAlarmCreatedOverTheWeb) {
    TempRuntime rt;
    AgentProcess agent(rt, dz::testing::unused_loopback_port());
    ASSERT_TRUE(agent.wait_ready()) << agent.output();
    const std::string base = "http://127.0.0.1:" + std::to_string(agent.port());

    // The next whole minute is at most 60 s away: inside the window in which a one-off alarm fires early.
    const std::time_t next_minute = (std::time(nullptr) / 60 + 1) * 60;
    auto created =
        call("POST", base + "/api/ai_alarms",
             Json{{"alarm", {{"id", "e2e"}, {"time", local_minute(next_minute)}, {"message", "伸展一下"}}}});
    ASSERT_EQ(created.status, 200) << created.body;
    Json doc = Json::parse(created.body);
    EXPECT_EQ(doc["message"], "alarm created");
    EXPECT_EQ(doc["alarm"]["repeat"], "once");

    auto refused = call("POST", base + "/api/ai_alarms", Json{{"time", "24:00"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(Json::parse(refused.body)["error"], "unsupported time format: 24:00");

    // The loop passes every 10 s; wait a bounded while for the pass after the creation.
    for (int i = 0; i < 300 && !context_has_firing(rt, "伸展一下"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(context_has_firing(rt, "伸展一下")) << agent.output();
    EXPECT_NE(agent.output().find("[AI_ALARM] " + local_minute(next_minute) + " 伸展一下"), std::string::npos)
        << agent.output();

    // Once fired, the one-off alarm is listed as disabled and no next alarm is reported.
    auto listed = dz::http::get(base + "/api/ai_alarms");
    Json list = Json::parse(listed.body);
    ASSERT_EQ(list["count"], 1);
    EXPECT_EQ(list["alarms"][0]["enabled"], false);
    EXPECT_EQ(list["next_alarm"], Json::object());

    auto deleted = call("DELETE", base + "/api/ai_alarms", Json{{"id", "e2e"}});
    EXPECT_EQ(Json::parse(deleted.body), (Json{{"id", "e2e"}, {"message", "alarm deleted"}, {"error", ""}}));

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(5.0), 0) << agent.output();
}

TEST(AlarmE2E, TaskTextRoutesReadAndWriteTheFile) {
    TempRuntime rt;
    AgentProcess agent(rt, dz::testing::unused_loopback_port());
    ASSERT_TRUE(agent.wait_ready()) << agent.output();
    const std::string base = "http://127.0.0.1:" + std::to_string(agent.port());
    // Stale reminder state is seeded so the test can check that the PUT clears it.
    rt.write(rt.data / "task_reminders.json",
             R"({"reminded": {"abc": {"status": "reminded", "time": "x"}}})");

    auto put =
        call("PUT", base + "/api/tasks_text", Json{{"text", "明天\n08:00 開會\n19:30 倒垃圾\n# 註\n"}});
    ASSERT_EQ(put.status, 200) << put.body;
    // Only the two lines with a time are counted; the date heading and the '#' line are not.
    EXPECT_EQ(Json::parse(put.body)["count"], 2);
    EXPECT_EQ(rt.read(rt.data / "tasks.txt"), "明天\n08:00 開會\n19:30 倒垃圾\n# 註\n");
    // Saving new tasks resets the reminded map to empty.
    EXPECT_EQ(Json::parse(rt.read(rt.data / "task_reminders.json")), (Json{{"reminded", Json::object()}}));
    Json got = Json::parse(dz::http::get(base + "/api/tasks_text").body);
    EXPECT_EQ(got["text"], "明天\n08:00 開會\n19:30 倒垃圾\n# 註\n");
    EXPECT_EQ(got["count"], 2);
    EXPECT_NE(agent.output().find("[TASKS] tasks.txt updated from web"), std::string::npos);
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(5.0), 0) << agent.output();
}

} // namespace
