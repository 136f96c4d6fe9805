#include "actions/dispatch/dispatcher.hpp"

#include <gtest/gtest.h>

using dz::Json;
using dz::actions::extract_actions_payload;

TEST(ActionsPayload, ExtractionTable) {
    const Json msg_hi = Json{{"type", "message"}, {"message", "hi"}};
    const Json file = Json{{"type", "file"}, {"op", "read"}};
    // Every object is normalised first: a file action gets its own object and a default path.
    const Json file_n =
        Json{{"type", "file"}, {"file", {{"op", "read"}, {"path", "outputs/generated_note.txt"}}}};
    struct Case {
        const char* name;
        Json payload;
        Json expected;
    } cases[] = {
        {"null", Json(), Json::array()},
        {"number", 5, Json::array()},
        {"text", "hi", Json::array({msg_hi})},
        {"mixed list", Json::array({file, "hi", 3, Json::array()}), Json::array({file_n, msg_hi})},
        {"workflow", Json{{"type", "workflow"}, {"actions", {file}}},
         Json::array({Json{{"type", "workflow"},
                           {"workflow",
                            {{"name", "workflow"},
                             {"plan", Json::array()},
                             {"steps", {file_n}},
                             {"max_steps", 24},
                             {"loop_limit", 6}}}}})},
        {"multi_skill", Json{{"type", "Multi_Skill"}, {"steps", {file}}},
         Json::array({Json{{"type", "multi_skill"}, {"steps", {file}}}})},
        {"batch members normalised", Json{{"actions", {file, "hi", 7}}, {"type", "batch"}},
         Json::array({file_n, msg_hi, Json{{"type", "message"}, {"message", "7"}}})},
        {"controls", Json{{"controls", {file}}}, Json::array({file_n})},
        {"items", Json{{"items", {file}}}, Json::array({file_n})},
        {"items not a list", Json{{"items", "x"}},
         Json::array({Json{{"type", "message"}, {"message", "{\"items\": \"x\"}"}}})},
        {"actions before controls", Json{{"controls", {msg_hi}}, {"actions", {file}}}, Json::array({file_n})},
        {"single action", file, Json::array({file_n})},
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
