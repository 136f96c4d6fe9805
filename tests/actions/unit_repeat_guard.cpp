// The action repeat guard: counting within the window, signatures, the ring, races and the snapshot.
#include "actions/dispatch/repeat_guard.hpp"
#include "core/clock.hpp"

#include <atomic>
#include <barrier>
#include <gtest/gtest.h>
#include <thread>

using dz::Json;
namespace act = dz::actions;

namespace {

class RepeatGuard : public ::testing::Test {
  protected:
    std::shared_ptr<dz::ManualClock> clock = std::make_shared<dz::ManualClock>();
    void SetUp() override {
        dz::set_clock(clock);
        act::reset_action_guard();
    }
    void TearDown() override {
        act::reset_action_guard();
        dz::set_clock(nullptr);
    }
};

Json command(const std::string& cmd, const std::string& cwd = "/tmp", const std::string& session = "") {
    Json a = {{"type", "command"}, {"command", cmd}, {"cwd", cwd}};
    if (!session.empty()) a["session_id"] = session;
    return a;
}

bool same_signature(const Json& a, const Json& b) {
    return act::build_action_guard_signature(a) == act::build_action_guard_signature(b);
}

} // namespace

TEST_F(RepeatGuard, FourthIdenticalCommandWithinTheWindowIsRefused) {
    for (int i = 1; i <= 3; ++i) {
        auto d = act::check_action_guard(command("ls -la"));
        EXPECT_TRUE(d.allowed) << i;
        EXPECT_EQ(d.info["count"], i);
        clock->advance(5);
    }
    auto refused = act::check_action_guard(command("ls -la"));
    EXPECT_FALSE(refused.allowed);
    EXPECT_EQ(refused.info["count"], 4);
    EXPECT_EQ(refused.info["limit"], 3);
    EXPECT_EQ(refused.info["window_sec"], 90);
    EXPECT_EQ(refused.info["signature"], refused.signature);
    EXPECT_EQ(act::action_guard_message(refused.info),
              "action blocked by guard: repeated 4 times within 90s");
    // Other working folders and sessions are other actions.
    EXPECT_TRUE(act::check_action_guard(command("ls -la", "/srv")).allowed);
    EXPECT_TRUE(act::check_action_guard(command("ls -la", "/tmp", "s1")).allowed);
}

TEST_F(RepeatGuard, RefusalsDoNotExtendTheBlockAndOldEntriesExpire) {
    Json a = command("make");
    EXPECT_TRUE(act::check_action_guard(a).allowed); // t = 0
    clock->advance(30);
    EXPECT_TRUE(act::check_action_guard(a).allowed); // t = 30
    clock->advance(30);
    EXPECT_TRUE(act::check_action_guard(a).allowed); // t = 60
    clock->advance(30);
    EXPECT_FALSE(act::check_action_guard(a).allowed); // t = 90: the first is exactly 90 s old, still counted
    clock->advance(0.5);
    auto again = act::check_action_guard(a); // t = 90.5: the first has left the window
    EXPECT_TRUE(again.allowed);
    EXPECT_EQ(again.info["count"], 3);
    EXPECT_EQ(act::get_action_guard_snapshot(),
              (Json{{"tracked", 3}, {"repeat_limit", 3}, {"window_sec", 90}}));
    clock->advance(200);
    EXPECT_EQ(act::get_action_guard_snapshot()["tracked"], 0);
}

TEST_F(RepeatGuard, MessagesMemoriesAndNonObjectsAreNeitherRefusedNorCounted) {
    for (int i = 0; i < 6; ++i) {
        for (const Json& a : {Json{{"type", "message"}, {"message", "hi"}}, Json{{"type", "Memory"}},
                              Json("text"), Json(42)}) {
            auto d = act::check_action_guard(a);
            EXPECT_TRUE(d.allowed);
            EXPECT_EQ(d.info, (Json{{"signature", ""}, {"count", 0}}));
        }
    }
    EXPECT_EQ(act::get_action_guard_snapshot()["tracked"], 0);
}

TEST_F(RepeatGuard, RingOfEightyForgetsOldExecutions) {
    Json a = command("date");
    for (int i = 0; i < 3; ++i)
        act::check_action_guard(a);
    EXPECT_FALSE(act::check_action_guard(a).allowed);
    for (int i = 0; i < 77; ++i)
        act::check_action_guard(command("echo " + std::to_string(i)));
    EXPECT_FALSE(act::check_action_guard(a).allowed); // the ring is full, the three are still in it
    for (int i = 77; i < 80; ++i)
        act::check_action_guard(command("echo " + std::to_string(i)));
    auto d = act::check_action_guard(a);
    EXPECT_TRUE(d.allowed);
    EXPECT_EQ(d.info["count"], 1);
    EXPECT_EQ(act::get_action_guard_snapshot()["tracked"], 80);
}

TEST_F(RepeatGuard, EightThreadsOnOneSignatureAllowExactlyThree) {
    for (int round = 0; round < 20; ++round) {
        act::reset_action_guard();
        std::atomic<int> allowed{0};
        std::barrier start(8);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                if (act::check_action_guard(command("backup --now")).allowed) ++allowed;
            });
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(allowed.load(), 3) << "round " << round;
    }
}

TEST_F(RepeatGuard, SignatureText) {
    // Sorted keys, ", " and ": " separators, non-ASCII kept; "shell" reads its fields like a command.
    EXPECT_EQ(act::build_action_guard_signature(
                  Json{{"type", "Shell"}, {"command", " ls 目錄 "}, {"cwd", "/tmp"}, {"label", "x"}}),
              R"({"command": "ls 目錄", "function": "", "operation": "command", "path": "/tmp", )"
              R"("session_id": "", "skill": "", "target": "", "type": "Shell"})");
    EXPECT_EQ(act::build_action_guard_signature(Json("just text")), "just text");
}

TEST_F(RepeatGuard, SignatureTable) {
    std::string long_code(240, 'x');
    struct Case {
        const char* name;
        Json a, b;
        bool same;
    } cases[] = {
        {"python differs after 240 characters",
         {{"type", "python"}, {"code", long_code + "A"}},
         {{"type", "python"}, {"python_code", long_code + "B"}},
         true},
        {"python differs within 240 characters",
         {{"type", "python"}, {"code", "print(1)"}},
         {{"type", "python"}, {"code", "print(2)"}},
         false},
        {"office output paths",
         {{"type", "office"}, {"office", {{"app", "word"}, {"output_path", "a.docx"}}}},
         {{"type", "office"}, {"office", {{"app", "word"}, {"output_path", "b.docx"}}}},
         false},
        {"esp pin number and text",
         {{"type", "esp"}, {"esp", {{"device", "lamp"}, {"pin", 5}}}},
         {{"type", "esp"}, {"esp", {{"device", "lamp"}, {"pin", "5"}}}},
         false},
        {"file nested destination",
         {{"type", "file"}, {"file", {{"op", "copy"}, {"path", "a"}, {"dest", "b"}}}},
         {{"type", "file"}, {"file", {{"op", "copy"}, {"path", "a"}, {"dest", "c"}}}},
         false},
        {"alarm times",
         {{"type", "alarm"}, {"alarm", {{"time", "07:00"}}}},
         {{"type", "alarm"}, {"alarm", {{"time", "08:00"}}}},
         false},
        {"download query",
         {{"type", "download"}, {"download", {{"url", "http://127.0.0.1/a"}}}},
         {{"type", "download"}, {"download", {{"url", "http://127.0.0.1/b"}}}},
         false},
        {"workflow step labels do not matter",
         {{"type", "workflow"},
          {"workflow", {{"name", "w"}, {"steps", Json::array({{{"action", "open"}}})}}},
          {"id", "1"}},
         {{"type", "workflow"},
          {"workflow", {{"name", "w"}, {"steps", Json::array({{{"action", "open"}}})}}},
          {"id", "2"}},
         true},
        {"batch member types",
         {{"type", "batch"}, {"actions", Json::array({{{"type", "command"}}})}},
         {{"type", "batch"}, {"actions", Json::array({{{"type", "python"}}})}},
         false},
        // Types the table does not list carry a digest of their own payload.
        {"skill calls with other arguments",
         {{"type", "lib_call"}, {"lib", "lib_a"}, {"function", "f"}, {"args", Json::array({1})}},
         {{"type", "lib_call"}, {"lib", "lib_a"}, {"function", "f"}, {"args", Json::array({2})}},
         false},
        {"skill calls of other libraries",
         {{"type", "function"}, {"lib", "lib_a"}, {"name", "f"}},
         {{"type", "function"}, {"lib", "lib_b"}, {"name", "f"}},
         false},
        {"installs of other packages",
         {{"type", "environment"}, {"environment", {{"operation", "install_package"}, {"package", "jq"}}}},
         {{"type", "environment"}, {"environment", {{"operation", "install_package"}, {"package", "tree"}}}},
         false},
        {"notes with other texts",
         {{"type", "workspace_memory"}, {"operation", "add"}, {"text", "a"}},
         {{"type", "workspace_memory"}, {"operation", "add"}, {"text", "b"}},
         false},
        {"wrapper keys and key order do not count",
         {{"type", "lib_call"}, {"lib", "lib_a"}, {"function", "f"}, {"id", "s1"}, {"label", "one"}},
         {{"function", "f"}, {"lib", "lib_a"}, {"type", "lib_call"}, {"id", "s2"}},
         true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(same_signature(c.a, c.b), c.same) << c.name;
}

TEST_F(RepeatGuard, FourDifferentInstallsAreNotRepeatsButFourIdenticalOnesAre) {
    for (const char* pkg : {"jq", "tree", "htop", "curl"}) {
        Json a = {{"type", "environment"}, {"operation", "install_package"}, {"package", pkg}};
        EXPECT_TRUE(act::check_action_guard(a).allowed) << pkg;
    }
    Json same = {{"type", "environment"}, {"operation", "install_package"}, {"package", "jq"}};
    EXPECT_TRUE(act::check_action_guard(same).allowed);
    EXPECT_TRUE(act::check_action_guard(same).allowed);
    EXPECT_FALSE(act::check_action_guard(same).allowed);
}

TEST_F(RepeatGuard, SecretsAreMaskedInWhatLeavesTheGuard) {
    Json a = command(
        "curl -H 'Authorization: Bearer sk-live-0123456789abcdef' http://127.0.0.1/api?token=s3cr3tvalue9");
    auto d = act::check_action_guard(a);
    EXPECT_NE(d.signature.find("sk-live-0123456789abcdef"), std::string::npos);
    for (const std::string& shown : {d.masked_signature, d.info["signature"].get<std::string>()}) {
        EXPECT_EQ(shown.find("0123456789abcdef"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("s3cr3tvalue9"), std::string::npos) << shown;
        EXPECT_NE(shown.find("sk-l"), std::string::npos) << shown;
        EXPECT_NE(shown.find("curl -H"), std::string::npos) << shown;
    }
}
