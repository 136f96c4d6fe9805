/*
 * Tests for the condition evaluator and the state-path resolver, run against one shared state
 * document. evaluate_condition takes a condition in any of several shapes: null, a boolean, a
 * number, a path string, a list, an all/any/not object, or a comparison object. It returns the
 * truth value that the expectations spell out, with Python-like truthiness and equality.
 * resolve_state_path walks dotted paths through objects and arrays and falls back to a default
 * when a step cannot be taken. The last test uses a LazyValueSource to show that state is fetched
 * only when a path is actually read.
 */
#include "actions/workflow/conditions.hpp"

#include <gtest/gtest.h>

using dz::Json;
using dz::actions::evaluate_condition;
using dz::actions::resolve_state_path;

namespace {

// Shared state for the table test. It holds numbers, a fraction, texts, an empty text, zero, null,
// an empty list, a mixed list and an object, so each truthiness and comparison rule has a value to
// test against.
const Json kState = Json::parse(R"({
  "time": {"hour": 19, "is_night": true, "weekday": "Monday", "ratio": 0.5},
  "name": "DozuDE report",
  "tags": ["alpha", 2, {"k": 1}],
  "empty": "",
  "zero": 0,
  "none": null,
  "list": [],
  "obj": {"x": 1, "y": 2},
  "flag": true
})");

// Shorthand that parses a condition written as JSON text, keeping the case table readable.
Json c(const char* text) {
    return Json::parse(text);
}

} // namespace

// Each case pairs a condition with its expected truth value. Several cases pin edge rules: the
// empty array counts as true while the empty list in the state is false, and a missing path is
// false.
TEST(Conditions, PythonLikeSemantics) {
    // One row of the table; the condition is evaluated against kState and compared with expected.
    struct Case {
        Json condition;
        bool expected;
    } cases[] = {
        // Constants and shapes.
        {Json(), true},
        {true, true},
        {false, false},
        {0, false},
        {1.5, true},
        {"time.is_night", true},
        {"zero", false},
        {"empty", false},
        {"list", false},
        {"missing.path", false},
        {"obj", true},
        {c(R"(["flag", "time.is_night"])"), true},
        {c(R"(["flag", "zero"])"), false},
        {Json::array(), true},
        {c(R"({"all": ["flag", true]})"), true},
        {c(R"({"any": ["zero", "empty"]})"), false},
        {c(R"({"any": ["zero", "flag"]})"), true},
        {c(R"({"not": "zero"})"), true},
        {c(R"({"not": {"path": "time.hour", "op": ">=", "value": 18}})"), false},
        // Equality: numbers by value, True == 1, texts exact, containers deep and unordered for objects.
        {c(R"({"path": "time.hour", "value": 19.0})"), true},
        {c(R"({"path": "flag", "op": "eq", "value": 1})"), true},
        {c(R"({"path": "zero", "op": "==", "value": false})"), true},
        {c(R"({"path": "time.hour", "op": "==", "value": "19"})"), false},
        {c(R"({"path": "obj", "op": "==", "value": {"y": 2.0, "x": 1}})"), true},
        {c(R"({"path": "tags", "op": "==", "value": ["alpha", 2, {"k": true}]})"), true},
        {c(R"({"path": "none", "op": "==", "value": null})"), true},
        {c(R"({"path": "missing", "op": "!=", "value": null})"), false},
        {c(R"({"path": "time.hour", "op": "NE", "value": 20})"), true},
        // Ordering: number/number or text/text only.
        {c(R"({"path": "time.hour", "op": ">=", "value": 18})"), true},
        {c(R"({"path": "time.hour", "op": "gt", "value": 19})"), false},
        {c(R"({"path": "time.ratio", "op": "lt", "value": 1})"), true},
        {c(R"({"path": "time.hour", "op": ">", "value": "5"})"), false},
        {c(R"({"path": "time.hour", "op": "<", "value": "500"})"), false},
        {c(R"({"path": "name", "op": ">", "value": "A"})"), true},
        {c(R"({"path": "name", "op": "lte", "value": "Do"})"), false},
        {c(R"({"left": "é", "op": ">", "value": "z"})"), true},
        {c(R"({"path": "missing", "op": "<", "value": 1})"), false},
        {c(R"({"path": "flag", "op": ">", "value": 0})"), true},
        {c(R"({"left": 9223372036854775807, "op": "<", "value": 18446744073709551615})"), true},
        {c(R"({"left": -1, "op": "<", "value": 18446744073709551615})"), true},
        // Membership over text, list and object member names; impossible tests are false.
        {c(R"({"left": "report", "op": "in", "value_path": "name"})"), true},
        {c(R"({"left": "Report", "op": "in", "value_path": "name"})"), false},
        {c(R"({"left": 2.0, "op": "in", "value_path": "tags"})"), true},
        {c(R"({"left": "x", "op": "in", "value_path": "obj"})"), true},
        {c(R"({"left": 1, "op": "in", "value_path": "obj"})"), false},
        {c(R"({"left": 1, "op": "not_in", "value_path": "obj"})"), true},
        {c(R"({"left": 5, "op": "in", "value_path": "name"})"), false},
        {c(R"({"left": 5, "op": "not_in", "value_path": "name"})"), false},
        {c(R"({"left": [1], "op": "not_in", "value_path": "obj"})"), false},
        {c(R"({"left": "a", "op": "in", "value": null})"), false},
        {c(R"({"path": "tags", "op": "contains", "value": "alpha"})"), true},
        {c(R"({"path": "name", "op": "contains", "value": "DozuDE"})"), true},
        {c(R"({"path": "name", "op": "contains", "value": 1})"), false},
        // Text tests use text forms; existence and truthiness.
        {c(R"({"path": "name", "op": "starts_with", "value": "Dozu"})"), true},
        {c(R"({"path": "time.hour", "op": "ends_with", "value": 9})"), true},
        {c(R"({"path": "flag", "op": "starts_with", "value": "Tr"})"), true},
        {c(R"({"path": "none", "op": "exists"})"), false},
        {c(R"({"path": "zero", "op": "exists"})"), true},
        {c(R"({"path": "missing", "op": "not_exists"})"), true},
        {c(R"({"path": "empty", "op": "falsy"})"), true},
        {c(R"({"path": "tags", "op": "truthy"})"), true},
        {c(R"({"path": "flag", "op": "resembles", "value": true})"), false},
        // State paths: "state." is dropped when the state has no "state" member.
        {c(R"({"path": "state.time.hour", "op": ">=", "value": 18})"), true},
        {"state.flag", true},
        {c(R"({"path": "tags.2.k", "value": 1})"), true},
        {c(R"({"path": "tags.-1", "op": "exists"})"), false},
        {c(R"({"path": "tags.7", "op": "exists"})"), false},
    };
    // The dumped condition is streamed into the failure message, so a failing row can be
    // identified without an index. In the ordering rows, "é" > "z" holds because é comes after z
    // in code point order. The two large literals are the largest signed and unsigned 64-bit
    // values, and -1 against the unsigned one must still compare as smaller.
    for (const auto& cs : cases)
        EXPECT_EQ(evaluate_condition(cs.condition, kState), cs.expected) << cs.condition.dump();
}

// Pins how resolve_state_path treats a leading "state" part, the root aliases "$" and "", the
// "workflow." prefix, empty path parts and list indexes.
TEST(Conditions, StatePathRules) {
    Json wrapped = Json::parse(R"({"state": {"a": 1}, "workflow": {"last": {"ok": true}}, "a": 2})");
    EXPECT_EQ(resolve_state_path(wrapped, "state"), Json::parse(R"({"a": 1})"));
    EXPECT_EQ(resolve_state_path(wrapped, "$"), wrapped);
    EXPECT_EQ(resolve_state_path(wrapped, ""), wrapped);
    // Because wrapped has its own "state" member, "state.a" reads that member (1), not the
    // top-level "a" (2).
    EXPECT_EQ(resolve_state_path(wrapped, "state.a"), 1); // kept: the member exists
    EXPECT_EQ(resolve_state_path(wrapped, "workflow.last.ok"), true);
    // "a.." splits into "a" and two empty parts; the empty parts are skipped, so the path reads
    // the top-level "a", which is 2.
    EXPECT_EQ(resolve_state_path(wrapped, "a..", 0), 2); // empty parts skipped
    Json plain = Json::parse(R"({"a": [10, 20]})");
    // plain has no "state" member, so "state" alone resolves to the whole document.
    EXPECT_EQ(resolve_state_path(plain, "state"), plain);
    // "workflow." is dropped here as well, and "a.1" picks index 1 of [10, 20], which is 20.
    EXPECT_EQ(resolve_state_path(plain, "workflow.a.1"), 20);
    // "01" is read as the decimal index 1, so the result is again 20.
    EXPECT_EQ(resolve_state_path(plain, "a.01"), 20); // decimal index
    EXPECT_EQ(resolve_state_path(plain, "a.x", "dflt"), "dflt");
    // The path asks for "b" inside the number 10, which is not a container, so the default is
    // returned.
    EXPECT_EQ(resolve_state_path(plain, "a.0.b", "dflt"), "dflt");
}

// The fetch counter records how often the lazy source runs its loader.
TEST(Conditions, LazySourceFetchesOnlyWhenAPathIsRead) {
    int fetches = 0;
    dz::actions::LazyValueSource source([&] {
        ++fetches;
        return Json{{"time", {{"hour", 3}}}};
    });
    // A null condition and a left/value comparison read no path, so neither may trigger a fetch.
    EXPECT_TRUE(evaluate_condition(Json(), source));
    EXPECT_TRUE(evaluate_condition(c(R"({"left": 1, "value": 1})"), source));
    EXPECT_EQ(fetches, 0);
    // The first path read fetches the state once; hour 3 < 6 is true.
    EXPECT_TRUE(evaluate_condition(c(R"({"path": "time.hour", "op": "<", "value": 6})"), source));
    // The fetched state has no "is_night", so the path is falsy and "not" makes the condition
    // true. The count staying at 1 shows the fetched value is reused rather than fetched again.
    EXPECT_TRUE(evaluate_condition(c(R"({"not": "time.is_night"})"), source));
    EXPECT_EQ(fetches, 1);
}
