// One role run against the mock provider: credit exhaustion stops at once, rate limits wait 2 s then 4 s
// through the clock, a too-long prompt is compacted once, and answers without JSON come back as text.
#include "agent_test_env.hpp"

#include "agent/roles/role_runner.hpp"

namespace dz::agent::test {
namespace {

TEST_F(RoleTest, RoleRunRetriesByTheErrorItMeets) {
    const std::string long_prompt = std::string(PLANNER) + "\n" + std::string(5000, 'x') + "\nlast line";
    struct Case {
        const char* name;
        int status;
        std::string body;
        int times;
        bool ok;
        std::size_t requests;
        std::vector<double> sleeps;
    } cases[] = {
        {"credits", 402, R"({"error":{"message":"This request requires more credits"}})", -1, false, 1, {}},
        {"quota text", 429, R"({"error":{"message":"insufficient_quota"}})", -1, false, 1, {}},
        {"rate limit then success", 429, R"({"error":{"message":"Rate limit reached"}})", 1, true, 2, {2.0}},
        {"rate limit twice then success",
         429,
         R"({"error":{"message":"Rate limit reached"}})",
         2,
         true,
         3,
         {2.0, 4.0}},
        {"too long then success",
         400,
         R"({"error":{"message":"maximum context length exceeded"}})",
         1,
         true,
         2,
         {}},
        {"other error", 500, R"({"error":{"message":"boom"}})", -1, false, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mock.clear_rules();
        mock.clear_requests();
        // A fresh clock an hour later: its sleeps are this case's, and earlier cool-downs are over.
        clock = std::make_shared<dz::ManualClock>(clock->epoch_seconds() + 3600);
        dz::set_clock(clock);
        mock.set_default_text(R"(Here you go: {"ok": true})");
        mock.script(testing::MockRule{.status = c.status, .body = c.body, .times = c.times});
        OpResult answer = run_role_prompt("planner", long_prompt, 3);
        EXPECT_EQ(answer.ok, c.ok) << answer.result.dump();
        if (c.ok) {
            EXPECT_EQ(answer.result, (Json{{"ok", true}}));
        }
        const auto chats = mock.chat_requests();
        EXPECT_EQ(chats.size(), c.requests);
        EXPECT_EQ(clock->sleeps(), c.sleeps);
        if (std::string(c.name) == "too long then success" && chats.size() == 2) {
            const std::string second = testing::MockChatProvider::request_prompt(chats[1]);
            EXPECT_LE(cp_len(second), 2800u + 200u);
            EXPECT_LT(second.size(), long_prompt.size());
        }
        for (const auto& r : chats)
            EXPECT_EQ(r.json()->at("max_tokens"), 1100);
    }
}

TEST_F(RoleTest, AnswerWithoutJsonIsTheRawText) {
    mock.set_default_text("no structure here");
    OpResult answer = run_role_prompt("repair", "fix it", 2, 333);
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.result, "no structure here");
    EXPECT_EQ(mock.chat_requests().at(0).json()->at("max_tokens"), 333);
}

} // namespace
} // namespace dz::agent::test
