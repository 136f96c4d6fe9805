// Normaliser behaviour pinned by JSON fixtures (input payload + request -> expected output), idempotence
// over every fixture, depth guards and robustness on malformed input.
#include "actions/normalize/normalize.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;
using dz::Json;
using dz::actions::normalize_agent_output;
using dz::actions::normalize_agent_output_with_plan;

namespace {

// The DOZUDE_SOURCE_DIR environment variable, when set, overrides the fixture folder fixed at
// build time.
fs::path fixture_dir() {
    if (const char* src = std::getenv("DOZUDE_SOURCE_DIR"))
        return fs::path(src) / "tests/actions/fixtures/normalize";
    return fs::path(DOZUDE_TEST_SOURCE_DIR) / "fixtures/normalize";
}

struct Fixture {
    std::string name;
    Json doc;
};

// Only .json files are read, and one that cannot be parsed aborts loading with its path named in
// the error. Sorting by name gives a stable test order whatever order the directory listing
// returns.
std::vector<Fixture> load_fixtures() {
    std::vector<Fixture> out;
    for (const auto& entry : fs::directory_iterator(fixture_dir())) {
        if (entry.path().extension() != ".json") continue;
        std::ifstream in(entry.path());
        std::stringstream buf;
        buf << in.rdbuf();
        auto doc = dz::parse_json(buf.str());
        if (!doc) throw std::runtime_error("unreadable fixture " + entry.path().string());
        out.push_back({entry.path().stem().string(), *doc});
    }
    std::sort(out.begin(), out.end(), [](const Fixture& a, const Fixture& b) { return a.name < b.name; });
    return out;
}

// Loaded once on first use and shared by the parameterised tests and the folder-size check.
const std::vector<Fixture>& fixtures() {
    static const std::vector<Fixture> all = load_fixtures();
    return all;
}

// A fixture with a "plan" member goes through the plan-aware normaliser; the others use the plain
// one. A missing request counts as empty.
Json run(const Json& doc) {
    std::string request = doc.value("request", "");
    if (doc.contains("plan")) return normalize_agent_output_with_plan(doc["input"], doc["plan"], request);
    return normalize_agent_output(doc["input"], request);
}

// Fixtures compare by content; key order is pinned separately by the idempotence test.
nlohmann::json unordered(const Json& v) {
    // Re-parsing the dump into nlohmann::json gives objects keyed by sorted maps, so two values
    // with the same members compare equal whatever their key order.
    return nlohmann::json::parse(v.dump());
}

class NormalizeFixture : public ::testing::TestWithParam<Fixture> {};

TEST_P(NormalizeFixture, GivesExpectedOutput) {
    const Json& doc = GetParam().doc;
    Json actual = run(doc);
    EXPECT_EQ(unordered(actual), unordered(doc["expected"]))
        << "rule: " << doc.value("rule", "") << "\nactual:   " << actual.dump()
        << "\nexpected: " << doc["expected"].dump();
}

// The second pass uses the plain normaliser even for plan fixtures, so its output must already be
// final without the plan.
TEST_P(NormalizeFixture, NormalisingTheOutputAgainChangesNothing) {
    const Json& doc = GetParam().doc;
    std::string request = doc.value("request", "");
    Json once = run(doc);
    Json twice = normalize_agent_output(once, request);
    EXPECT_EQ(twice, once) << "rule: " << doc.value("rule", "") << "\nonce:  " << once.dump()
                           << "\ntwice: " << twice.dump();
}

// Test names come from the fixture file stems, so each stem must be usable as a gtest test name.
INSTANTIATE_TEST_SUITE_P(Fixtures, NormalizeFixture, ::testing::ValuesIn(fixtures()),
                         [](const ::testing::TestParamInfo<Fixture>& info) { return info.param.name; });

TEST(NormalizeFixtures, FolderIsNotEmpty) {
    // At least 40 fixtures are required, so an empty or wrong fixture folder fails instead of
    // silently running nothing.
    EXPECT_GE(fixtures().size(), 40u);
}

// --- depth guards ---------------------------------------------------------------------------------

// A command wrapped in `levels` batches.
Json nested_batches(int levels) {
    // With zero levels the bare command is returned; each pass wraps the previous action in one
    // more batch.
    Json action = {{"type", "command"}, {"command", "echo deep"}};
    for (int i = 0; i < levels; ++i)
        action = Json{{"type", "batch"}, {"actions", Json::array({action})}};
    return action;
}

// Follows the first action of each batch downward and stops at a non-batch or an empty batch.
const Json& innermost(const Json& batch) {
    const Json* cur = &batch;
    while (cur->value("type", "") == "batch" && !(*cur)["actions"].empty())
        cur = &(*cur)["actions"][0];
    return *cur;
}

// Twelve batch levels are within the limit, so the command reaches the bottom unchanged.
TEST(NormalizeDepth, TwelveNestedLevelsStillRun) {
    Json out = normalize_agent_output(nested_batches(12));
    EXPECT_EQ(innermost(out), (Json{{"type", "command"}, {"command", "echo deep"}}));
}

// Thirteen levels put the command past the limit.
TEST(NormalizeDepth, ThirteenthLevelIsReplacedByTheGuardMessage) {
    Json out = normalize_agent_output(nested_batches(13));
    // Nothing executable is left, so the payload as a whole turns into a message carrying its JSON text.
    ASSERT_EQ(out["type"], "message");
    EXPECT_NE(out["message"].get<std::string>().find("normalization depth limit reached (command)"),
              std::string::npos);

    // Beside an executable action the guard stands in place of the deep part.
    Json mixed = {{"type", "batch"},
                  {"actions", {{{"type", "command"}, {"command", "ls"}}, nested_batches(12)}}};
    Json kept = normalize_agent_output(mixed);
    ASSERT_EQ(kept["type"], "batch");
    EXPECT_EQ(innermost(kept["actions"][1]),
              (Json{{"type", "message"}, {"message", "normalization depth limit reached (command)"}}));
}

TEST(NormalizeDepth, NestedWorkflowsAreCutWithAGuard) {
    // Ten workflows nested inside the top workflow; the deep command must be cut, and the result
    // must stay stable when normalised again.
    Json wf = {{"type", "command"}, {"command", "echo deep"}};
    for (int i = 0; i < 10; ++i)
        wf = Json{{"type", "workflow"}, {"workflow", {{"steps", Json::array({wf})}}}};
    Json top = {{"type", "workflow"},
                {"workflow", {{"steps", Json::array({Json{{"type", "command"}, {"command", "ls"}}, wf})}}}};
    Json out = normalize_agent_output(top);
    std::string text = out.dump();
    EXPECT_NE(text.find("depth limit reached"), std::string::npos);
    EXPECT_EQ(text.find("echo deep"), std::string::npos);
    EXPECT_EQ(normalize_agent_output(out), out);
}

TEST(NormalizeDepth, VeryDeepInputGivesAMessageNotACrash) {
    Json list = Json::array();
    Json obj = Json{{"type", "command"}, {"command", "ls"}};
    // Both shapes are built by moving, so no copy or destructor has to walk the growing tree
    // recursively while it is being built.
    for (int i = 0; i < 20000; ++i) {
        Json outer_list = Json::array();
        outer_list.push_back(std::move(list));
        list = std::move(outer_list);
        Json members = Json::array();
        members.push_back(std::move(obj));
        // The deep member goes in last: growing an ordered object copies the values already in it.
        Json outer = Json::object();
        outer["type"] = "batch";
        outer["message"] = "x";
        outer["actions"] = std::move(members);
        obj = std::move(outer);
    }
    // Both 20000-deep inputs, the bare list nest and the batch nest, must come out as a message
    // with text rather than crash.
    for (const Json* payload : {&list, &obj}) {
        Json out = normalize_agent_output(*payload);
        EXPECT_EQ(out["type"], "message");
        EXPECT_TRUE(out["message"].is_string());
    }
    // A message whose text is a deeply nested document is read no deeper than the parser allows.
    std::string deep_text(5000, '[');
    deep_text += std::string(5000, ']');
    // 5000 nested brackets do not parse within the parser's depth, so the text stays a plain
    // message unchanged.
    Json out = normalize_agent_output(Json{{"message", deep_text}});
    EXPECT_EQ(out, (Json{{"type", "message"}, {"message", deep_text}}));
}

// --- robustness ---------------------------------------------------------------------------------

// Types swapped in by the mutation: canonical names, aliases and loose names, each with its own rules.
const char* const kTypes[] = {"command",
                              "workflow",
                              "batch",
                              "agent_decision",
                              "multi_skill",
                              "office",
                              "table",
                              "file",
                              "download",
                              "image_search",
                              "image_generate",
                              "browser_task",
                              "lib_call",
                              "function",
                              "message",
                              "none",
                              "alarm",
                              "install",
                              "ensure_dependencies",
                              "generate_image",
                              "create_word_report",
                              "python",
                              "environment",
                              "unknown_kind"};

// Replaces values inside a fixture by odd ones (wrong types, blanks, invalid UTF-8, nulls) with a fixed seed.
Json mutate(const Json& v, std::mt19937& rng, int depth = 0) {
    // Replacement values of wrong types, blanks, broken JSON text and invalid UTF-8.
    static const std::vector<Json> odd = {
        nullptr, true,           0,     -7,    3.5,           "",
        " ",     "\xff\xfe bad", "{",   "[1,", Json::array(), Json::object(),
        "TODO",  "report.docx",  "簡報"};
    std::uniform_int_distribution<int> pick(0, 9);
    // About one value in ten, roots included, is swapped for a random odd value before the depth
    // check.
    if (pick(rng) == 0) return odd[std::uniform_int_distribution<std::size_t>(0, odd.size() - 1)(rng)];
    // Below depth 20 values are returned untouched, which bounds the recursion.
    if (depth > 20) return v;
    if (v.is_object()) {
        Json out = Json::object();
        for (const auto& [k, item] : v.items()) {
            // About three "type" members in ten are swapped for an entry of kTypes instead of
            // being mutated.
            if (k == "type" && pick(rng) < 3)
                out[k] = kTypes[std::uniform_int_distribution<std::size_t>(0, std::size(kTypes) - 1)(rng)];
            else
                out[k] = mutate(item, rng, depth + 1);
        }
        return out;
    }
    if (v.is_array()) {
        Json out = Json::array();
        for (const Json& item : v)
            out.push_back(mutate(item, rng, depth + 1));
        return out;
    }
    return v;
}

TEST(NormalizeRobustness, MalformedVariantsOfEveryFixtureStayTotalAndIdempotent) {
    // A fixed seed makes every run use the same mutated inputs, so a failure can be reproduced.
    std::mt19937 rng(20261214);
    for (const Fixture& f : fixtures()) {
        for (int round = 0; round < 60; ++round) {
            Json input = mutate(f.doc["input"], rng);
            // Every third round swaps the fixture's request for a fixed one, so request-dependent
            // rules are also exercised.
            std::string request = round % 3 == 0 ? "確認存檔 report.docx" : f.doc.value("request", "");
            Json once, twice;
            ASSERT_NO_THROW(once = normalize_agent_output(input, request)) << f.name << ": " << input.dump();
            // Whatever the input, the normaliser must return an object or an array.
            ASSERT_TRUE(once.is_object() || once.is_array()) << f.name;
            ASSERT_NO_THROW(twice = normalize_agent_output(once, request));
            // Input and output are printed through safe_json_text, capped at 2000, so huge or
            // malformed values stay readable in the failure message.
            EXPECT_EQ(twice, once) << f.name << "\ninput: " << dz::safe_json_text(input, 2000)
                                   << "\nonce:  " << dz::safe_json_text(once, 2000);
        }
    }
}

// Non-action inputs become messages. Scalars turn into their text, embedded JSON in a text is
// extracted, and a JSON list text becomes one message per item.
TEST(NormalizeRobustness, ScalarsAndOddTextsBecomeMessages) {
    struct Case {
        Json input;
        Json expected;
    };
    const Case cases[] = {
        {nullptr, {{"type", "message"}, {"message", "null"}}},
        {42, {{"type", "message"}, {"message", "42"}}},
        {"42", {{"type", "message"}, {"message", "42"}}},
        {"see [1] and {x}", {{"type", "message"}, {"message", "see [1] and {x}"}}},
        {R"(Sure: {"type": "message", "message": "hi"})", {{"type", "message"}, {"message", "hi"}}},
        {R"(["a", "b"])",
         Json::array({{{"type", "message"}, {"message", "a"}}, {{"type", "message"}, {"message", "b"}}})},
        {"   ", {{"type", "message"}, {"message", ""}}},
        {Json::object(), {{"type", "message"}, {"message", "{}"}}},
    };
    // Blank text gives an empty message, and an empty object gives "{}".
    for (const Case& c : cases)
        EXPECT_EQ(normalize_agent_output(c.input), c.expected) << c.input.dump();
}

} // namespace
