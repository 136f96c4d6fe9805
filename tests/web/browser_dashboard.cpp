// The dashboard page in Debian's Chromium, driven by playwright-core (dashboard_browser.mjs), against the
// built agent whose chat provider is the mock. One screenshot per tab is kept in a folder the test prints.
//
// Routes that later modules bring (data files, cameras, devices, operations, settings) may not exist yet:
// their tabs must show their empty states and a "not available yet" note, and the only console messages
// allowed are the browser's own reports of those routes' 404 answers.
#include "core/http.hpp"
#include "platform/process.hpp"
#include "support/agent_process.hpp"
#include "support/mock_chat_provider.hpp"
#include "support/provider_env.hpp"
#include "support/temp_runtime.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <set>
#include <unistd.h>

using dz::Json;
using dz::testing::AgentProcess;
using dz::testing::MockChatProvider;
using dz::testing::TempRuntime;
namespace fs = std::filesystem;

namespace {

const std::string kToken = "Qm7rT2xKp9LwZ4sN8vB3cH6dF1gJ5yRa";
const std::string kReplyMarkup = "<img src=x onerror=window.__pwned=true>";

// Paths of the console's route table; a 404 for any other path is a fault of the page.
const std::set<std::string> kTableRoutes = {"/api/status",
                                            "/api/agent_state",
                                            "/api/agent_gui",
                                            "/api/agent_gui/run",
                                            "/api/vivi/capabilities",
                                            "/api/vivi/blueprints",
                                            "/api/vivi/ops",
                                            "/api/vivi/environment/run",
                                            "/api/vivi/release/status",
                                            "/api/vivi/release/build",
                                            "/api/vivi/release/deploy",
                                            "/api/advanced_settings",
                                            "/api/advanced_settings/apply",
                                            "/api/system/quit",
                                            "/api/task/stop",
                                            "/api/logs",
                                            "/api/tasks_text",
                                            "/api/ai_alarms",
                                            "/api/chat",
                                            "/api/json_tables",
                                            "/api/cameras",
                                            "/api/voice_devices",
                                            "/api/audio_inputs",
                                            "/api/esp_devices",
                                            "/api/esp_control",
                                            "/api/esp_ingest"};

std::string path_of(const std::string& url) {
    auto scheme = url.find("://");
    auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? "/" : url.substr(slash, url.find_first_of("?#", slash) - slash);
}

std::string source_dir() {
    const char* dir = std::getenv("DOZUDE_SOURCE_DIR");
    return dir ? dir : DOZUDE_TEST_SOURCE_DIR "/../..";
}

TEST(DashboardBrowser, EveryTabChatPayloadLogsAndEscaping) {
    const fs::path script = fs::path(source_dir()) / "tests/web/dashboard_browser.mjs";
    ASSERT_TRUE(fs::exists(fs::path(source_dir()) / "node_modules/playwright-core"))
        << "playwright-core is missing: run scripts/setup";
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "Chromium is missing: run scripts/setup";
    const std::string node = dz::platform::program_path("node");
    ASSERT_FALSE(node.empty()) << "node is missing";

    dz::testing::isolate_providers();
    TempRuntime rt;
    MockChatProvider mock;
    mock.set_default_text(Json{{"type", "message"}, {"message", "MOCK-REPLY " + kReplyMarkup}}.dump());
    rt.write(rt.base / "apikey.json",
             Json{{"active_provider", "groq"},
                  {"providers", {{"groq", mock.apikey_entry("groq", {"gsk-web-0001"})}}}}
                 .dump(2));
    // A token is set: the local browser needs none, and the page keeps one given in its address.
    rt.write(rt.data / "web_security.json", Json{{"api_token", kToken}}.dump());
    const std::string tasks_before = "今天 19:30 倒垃圾\n";
    rt.write(rt.data / "tasks.txt", tasks_before);
    const int port = dz::testing::unused_loopback_port();
    AgentProcess agent(rt, port);
    ASSERT_TRUE(agent.wait_ready()) << agent.output();

    const fs::path shots = fs::temp_directory_path() / ("dozude-dashboard-" + std::to_string(getpid()));
    fs::create_directories(shots);
    const fs::path payload_file = rt.work / "payload-from-page.txt";
    const std::string chat_message = "write a short poem about the sea for my sister";
    const std::string log_marker = "log-line-from-a-request-4711";
    const std::string task_text = "明天 08:00 開會\n2030-05-01 09:00 繳電費\n";
    Json cfg = {
        {"url", "http://127.0.0.1:" + std::to_string(port)},
        {"shots", shots.string()},
        {"payload_file", payload_file.string()},
        {"chat_message", chat_message},
        {"log_marker", log_marker},
        {"task_text", task_text},
        {"alarms", Json::array({{{"time", "2030-06-01T07:45"}, {"repeat", "once"}, {"message", "繳電費"}},
                                {{"time", "2030-06-01T06:15"}, {"repeat", "daily"}, {"message", "吃藥"}}})},
        {"token", kToken}};
    dz::platform::RunOptions run;
    run.argv = {node, script.string(), cfg.dump()};
    run.cwd = source_dir();
    run.timeout_sec = 240;
    auto r = dz::platform::run_process(run);
    ASSERT_TRUE(r.started) << r.error;
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    auto last_line = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    Json out = dz::parse_json(last_line).value_or(Json::object());
    ASSERT_EQ(out.value("ok", false), true) << out.value("error", "") << "\n"
                                            << r.err << "\n"
                                            << agent.output();
    const Json& steps = out["steps"];
    std::cout << "[dashboard] screenshots: " << shots.string() << "\n"
              << "[dashboard] page bytes: " << steps["page_bytes"] << ", timings: " << out["timings"].dump()
              << "\n";

    // No script error anywhere; the only console errors are 404 reports of routes not built yet.
    EXPECT_TRUE(out["page_errors"].empty()) << out["page_errors"].dump(2);
    for (const auto& e : out["console_errors"]) {
        const std::string text = e.value("text", ""), url = e.value("url", "");
        EXPECT_TRUE(text.find("status of 404") != std::string::npos && kTableRoutes.count(path_of(url)))
            << text << " " << url;
    }
    std::set<std::string> missing;
    for (const auto& m : out["api_misses"]) {
        EXPECT_TRUE(kTableRoutes.count(m.value("path", ""))) << m.dump();
        missing.insert(m.value("path", ""));
    }
    for (const char* built :
         {"/api/status", "/api/agent_state", "/api/logs", "/api/chat", "/api/agent_gui/run"})
        EXPECT_FALSE(missing.count(built)) << built;

    EXPECT_EQ(steps["title"], "Rovu DE Duz Uzozeve");
    EXPECT_EQ(steps["lang"], "zh-Hant");
    EXPECT_EQ(steps["badges"][0], "本機: http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(steps["qr_shown"], true);
    const char* tabs[] = {"chatPane",   "agentPane",  "agentGuiPane", "tasksPane", "jsonPane",
                          "cameraPane", "devicePane", "logsPane",     "opsPane",   "settingsPane"};
    for (const char* tab : tabs) {
        const Json& t = steps["tabs"][tab];
        EXPECT_EQ(t["visible"], true) << tab;
        EXPECT_EQ(t["url"], std::string("/?tab=") + tab + "#" + tab);
        EXPECT_TRUE(fs::exists(shots / (std::string(tab) + ".png"))) << tab;
        // A tab whose route is missing says so; one whose routes exist shows no note.
        for (const auto& note : t["notes"])
            EXPECT_NE(note.get<std::string>().find("尚未提供"), std::string::npos) << tab << note;
    }
    EXPECT_TRUE(steps["tabs"]["chatPane"]["notes"].empty());
    EXPECT_TRUE(steps["tabs"]["logsPane"]["notes"].empty());
    EXPECT_TRUE(steps["tabs"]["agentPane"]["notes"].empty());
    EXPECT_TRUE(steps["tabs"]["tasksPane"]["notes"].empty());

    // Chat round trip through the mock provider; the reply's markup stays text.
    const Json& chat = steps["chat"];
    EXPECT_EQ(chat["status"], "完成");
    bool reply_shown = false;
    for (const auto& b : chat["bubbles"])
        if (b["cls"] == "bubble agent" &&
            b["text"].get<std::string>().find("MOCK-REPLY " + kReplyMarkup) != std::string::npos)
            reply_shown = true;
    EXPECT_TRUE(reply_shown) << chat.dump(2);
    EXPECT_EQ(chat["images_in_chat"], 0);
    EXPECT_EQ(chat["script_ran"], false);
    EXPECT_EQ(chat["send_enabled"], true);
    bool asked = false;
    for (const auto& req : mock.chat_requests())
        if (MockChatProvider::request_prompt(req).find(chat_message) != std::string::npos) asked = true;
    EXPECT_TRUE(asked);

    // A payload run from the payload tab ran for real.
    const Json& payload = steps["payload"];
    EXPECT_EQ(payload["status"], "已執行。") << payload.dump(2);
    EXPECT_EQ(payload["result"]["results"][0]["ok"], true);
    EXPECT_EQ(dz::testing::read_file(payload_file), "payload-ran");
    EXPECT_EQ(payload["bad_json_status"].get<std::string>().rfind("JSON 格式錯誤: ", 0), 0u);

    // The schedule tab showed tasks.txt, and its save button wrote the edited text back to the file.
    const Json& schedule = steps["schedule"];
    EXPECT_EQ(schedule["loaded_text"], tasks_before);
    EXPECT_EQ(schedule["tasks_status"].get<std::string>().rfind("已儲存", 0), 0u) << schedule.dump(2);
    EXPECT_EQ(dz::testing::read_file(rt.data / "tasks.txt"), task_text);
    // Its alarm form created both alarms in ai_alarms.json, and the row's button switched the first off.
    Json alarms = dz::parse_json(dz::testing::read_file(rt.data / "ai_alarms.json")).value_or(Json::object());
    struct Want {
        const char* message;
        std::string time;
        std::string label;
        std::string repeat;
        bool enabled;
    } wants[] = {{"繳電費", "2030-06-01 07:45", "2030-06-01 07:45", "once", false},
                 {"吃藥", "06:15", "每天 06:15", "daily", true}};
    ASSERT_EQ(alarms.value("alarms", Json::array()).size(), 2u) << alarms.dump(2) << schedule.dump(2);
    for (const Want& w : wants) {
        Json found;
        for (const auto& a : alarms["alarms"])
            if (a.value("message", "") == w.message) found = a;
        ASSERT_TRUE(found.is_object()) << w.message << alarms.dump(2);
        EXPECT_EQ(found["time"], w.time) << w.message;
        EXPECT_EQ(found["time_label"], w.label) << w.message;
        EXPECT_EQ(found["repeat"], w.repeat) << w.message;
        EXPECT_EQ(found["enabled"], w.enabled) << w.message;
    }
    EXPECT_EQ(schedule["alarm_rows_edited"].size(), 2u) << schedule.dump(2);

    // The log tab brought in a line that a request made after it was opened.
    EXPECT_EQ(steps["logs"]["shown"], true) << steps["logs"].dump(2);

    // The policy names the page's own script by digest and nothing else runs.
    const std::string csp = steps["csp"];
    EXPECT_NE(csp.find("script-src 'sha256-"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
    EXPECT_EQ(steps["csp_blocks_inline_handler"], true);

    // Opening a tab by its address loads that tab's lists at once and nothing of the other tabs.
    std::set<std::string> deep;
    for (const auto& p : steps["deep_link"]["api_paths"])
        deep.insert(p);
    EXPECT_EQ(steps["deep_link"]["active_tab"], "devicePane");
    EXPECT_EQ(deep, (std::set<std::string>{"/api/audio_inputs", "/api/esp_devices", "/api/status",
                                           "/api/voice_devices"}));

    // A token given in the address is stored, leaves the address, and goes with later visits' calls.
    EXPECT_EQ(steps["token"]["stored"], kToken);
    EXPECT_EQ(steps["token"]["address_after"].get<std::string>().find(kToken), std::string::npos);
    EXPECT_EQ(steps["token"]["later_tokens"], Json::array({kToken}));

    // The phone layout does not scroll sideways.
    EXPECT_LE(steps["phone"]["scroll_width"].get<int>(), 390);
    // Writing the tab into the address does not make the browser jump to the tab's anchor.
    EXPECT_EQ(steps["phone"]["address"], "#chatPane");
    EXPECT_EQ(steps["phone"]["scroll_y"], 0);
}

} // namespace
