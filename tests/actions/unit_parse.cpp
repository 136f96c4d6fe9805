#include "actions/dispatch/dispatcher.hpp"

#include <gtest/gtest.h>

using dz::Json;
using dz::actions::extract_json_fragment;
using dz::actions::parse_json_response;

TEST(TolerantParser, Table) {
    const Json fb = Json{{"fallback", true}};
    struct Case {
        Json raw;
        Json expected;
    } cases[] = {
        {Json{{"a", 1}}, Json{{"a", 1}}},     // objects pass through
        {Json::array({1}), Json::array({1})}, // lists too
        {Json(), fb},                         // nothing
        {"", fb},                             // blank
        {"   \n ", fb},                       // blank
        {"{\"type\": \"message\", \"message\": \"hi\"}", Json{{"type", "message"}, {"message", "hi"}}},
        {"```json\n{\"type\": \"message\", \"message\": \"hi\"}\n```",
         Json{{"type", "message"}, {"message", "hi"}}},
        {"```\n[1, 2]\n```", Json::array({1, 2})},
        {"```py-3_x {\"a\": 1}```", Json{{"a", 1}}},
        {"Sure! Here you go: {\"a\": {\"b\": [1]}} hope it helps", Json{{"a", {{"b", {1}}}}}},
        {"list: [1, 2, 3] done", Json::array({1, 2, 3})},
        {"{broken} but [\"x\"] works", Json::array({"x"})},
        {"42", 42}, // the whole text parses first
        {"no json here", fb},
        {"} reversed {", fb},
        {"{\"s\": \"a } in a string\"}", Json{{"s", "a } in a string"}}},
        {"{\"中\": \"文\"}", Json{{"中", "文"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_json_response(c.raw, fb), c.expected) << c.raw.dump();
}

TEST(TolerantParser, FenceRemoval) {
    EXPECT_EQ(extract_json_fragment("```json\n{\"a\": 1}\n```"), "{\"a\": 1}");
    EXPECT_EQ(extract_json_fragment("  plain text  "), "plain text");
    EXPECT_EQ(extract_json_fragment("```\nno closing fence"), "no closing fence");
}

TEST(TolerantParser, HostileNestingFallsBackWithoutRecursing) {
    const Json fb = "fallback";
    struct Case {
        std::string text;
    } cases[] = {
        {std::string(100000, '[') + std::string(100000, ']')},
        {std::string(100000, '{')},
        {"prose " + std::string(100000, '[') + "1" + std::string(100000, ']') + " prose"},
        {"```json\n" + std::string(300, '[') + std::string(300, ']') + "\n```"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_json_response(c.text, fb), fb);
    // Moderate nesting still parses.
    std::string ok = std::string(100, '[') + std::string(100, ']');
    EXPECT_TRUE(parse_json_response(ok, fb).is_array());
}
