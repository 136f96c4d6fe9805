/*
 * Checks two helpers: quick_workflow, which wraps steps and plan lines into a workflow payload
 * with fixed limits, and extract_music_query, which pulls the song name out of a play request.
 */
#include "agent/local/local_shortcuts.hpp"

#include <gtest/gtest.h>

namespace {

using dz::Json;

TEST(QuickWorkflow, KeepsTwelveNonBlankPlanItemsAndDefaultsTheName) {
    // Blanks are dropped and the first 12 non-blank items are kept: "a" followed by "step 0"
    // through "step 10". An empty name becomes "workflow".
    std::vector<std::string> plan = {" ", "a", ""};
    for (int i = 0; i < 14; ++i)
        plan.push_back("step " + std::to_string(i));
    const Json steps = Json::array({{{"id", "one"}, {"action", {{"type", "message"}, {"message", "x"}}}}});
    const Json wf = dz::agent::quick_workflow("", steps, plan);
    ASSERT_EQ(wf["type"], "workflow");
    const Json& body = wf["workflow"];
    EXPECT_EQ(body["name"], "workflow");
    ASSERT_EQ(body["plan"].size(), 12u);
    EXPECT_EQ(body["plan"][0], "a");
    EXPECT_EQ(body["plan"][11], "step 10");
    EXPECT_EQ(body["steps"], steps);
    EXPECT_EQ(body["max_steps"], 12);
    EXPECT_EQ(body["loop_limit"], 3);
}

TEST(QuickWorkflow, MusicQueryFallsBackToTheWholeText) {
    EXPECT_EQ(dz::agent::extract_music_query("Play: Moon River."), "Moon River");
    EXPECT_EQ(dz::agent::extract_music_query("唱 小星星"), "小星星");
    // A trigger word with nothing after it falls back to the trimmed text. "playlist" is not
    // treated as the "play" trigger.
    EXPECT_EQ(dz::agent::extract_music_query("  播放  "), "播放");
    EXPECT_EQ(dz::agent::extract_music_query("playlist jazz"), "playlist jazz");
}

} // namespace
