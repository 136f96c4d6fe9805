#include "actions/dispatcher.hpp"

#include <gtest/gtest.h>

using dz::Json;
using dz::actions::extract_actions_payload;

TEST(ActionsPayload, ExtractionTable) {
    const Json msg_hi = Json{{"type", "message"}, {"message", "hi"}};
    const Json file = Json{{"type", "file"}, {"op", "read"}};
    struct Case {
        const char* name;
        Json payload;
        Json expected;
    } cases[] = {
        {"null", Json(), Json::array()},
        {"number", 5, Json::array()},
        {"text", "hi", Json::array({msg_hi})},
        {"mixed list", Json::array({file, "hi", 3, Json::array()}), Json::array({file, msg_hi})},
        {"workflow", Json{{"type", "workflow"}, {"actions", {file}}},
         Json::array({Json{{"type", "workflow"}, {"actions", {file}}}})},
        {"multi_skill", Json{{"type", "Multi_Skill"}, {"steps", Json::array()}},
         Json::array({Json{{"type", "Multi_Skill"}, {"steps", Json::array()}}})},
        {"batch keeps texts", Json{{"actions", {file, "hi", 7}}, {"type", "batch"}},
         Json::array({file, "hi"})},
        {"controls", Json{{"controls", {file}}}, Json::array({file})},
        {"items", Json{{"items", {file}}}, Json::array({file})},
        {"items not a list", Json{{"items", "x"}}, Json::array({Json{{"items", "x"}}})},
        {"actions before controls", Json{{"controls", {msg_hi}}, {"actions", {file}}}, Json::array({file})},
        {"single action", file, Json::array({file})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extract_actions_payload(c.payload), c.expected) << c.name;
}

TEST(ActionsPayload, DeepPayloadGivesNoActions) {
    // Built in place: copying a value this deep would itself recurse.
    Json payload = Json{{"actions", Json::array()}};
    Json* cur = &payload["actions"];
    for (int i = 0; i < 100000; ++i)
        cur = &cur->emplace_back(Json::array());
    EXPECT_EQ(extract_actions_payload(payload), Json::array());
}
