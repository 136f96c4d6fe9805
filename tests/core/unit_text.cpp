/*
 * Checks the text helpers the rest of the program builds messages with. text_form prints JSON
 * values with True, False and None, single-quoted strings and backslash escapes; short_text,
 * compact_json and safe_json_text shorten or serialise values by code points while keeping key
 * order; render_prompt_template fills placeholders in one pass. Further cases cover trimming and
 * UTF-8 repair, whole-word term matching, request_words stripping paths and URLs, the Regex
 * wrapper's Unicode classes, and truthiness of JSON values.
 */
#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

#include <gtest/gtest.h>

using dz::Json;

TEST(TextRules, TextFormOfValues) {
    struct Case {
        Json value;
        std::string expected;
    } cases[] = {
        {"plain", "plain"},
        {42, "42"},
        {-7, "-7"},
        {1.0, "1.0"},
        {0.1, "0.1"},
        {1e16, "1e+16"},
        {1.5e-5, "1.5e-05"},
        {123456.789, "123456.789"},
        {true, "True"},
        {false, "False"},
        {nullptr, "None"},
        {Json::parse(R"({"ok": true, "path": "a.txt"})"), "{'ok': True, 'path': 'a.txt'}"},
        {Json::parse(R"([1, "it's", null, [2.5]])"), "[1, 'it\\'s', None, [2.5]]"},
        {Json::parse(R"({"t": "a\nb\tc\\"})"), "{'t': 'a\\nb\\tc\\\\'}"},
        {Json::array(), "[]"},
        {Json::object(), "{}"},
    };
    // Whole floats keep ".0", large and small ones use exponent form such as "1e+16" and
    // "1.5e-05", and a quote inside a string is escaped as \'.
    for (const auto& c : cases)
        EXPECT_EQ(dz::text_form(c.value), c.expected) << c.value.dump();
}

TEST(TextRules, ShorteningCountsCodePoints) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    } cases[] = {
        {"abcdef", 3, "abc...(truncated)"},    {"abc", 3, "abc"},   {"", 0, ""},
        {"中文測試", 2, "中文...(truncated)"}, {"中文", 2, "中文"}, {"😀😀😀", 1, "😀...(truncated)"},
    };
    // The limit counts code points, so "中文測試" with limit 2 keeps two characters and one emoji
    // counts as one; text at exactly the limit gets no marker.
    for (const auto& c : cases)
        EXPECT_EQ(dz::short_text(c.text, c.limit), c.expected) << c.text;
    // A JSON value is shortened through its text form: "{'ok': True}" cut to 5 code points gives
    // "{'ok'".
    EXPECT_EQ(dz::short_text(Json{{"ok", true}}, 5), "{'ok'...(truncated)");
}

TEST(TextRules, CompactJsonKeepsSeparatorsOrderAndUnicode) {
    Json v = Json::parse(R"({"b": "中", "a": [1, true, null], "c": {"x": 1.5}})");
    // Keys keep their insertion order b, a, c rather than being sorted, separators are ", " and ":
    // ", and non-ASCII text stays unescaped.
    EXPECT_EQ(dz::compact_json(v), R"({"b": "中", "a": [1, true, null], "c": {"x": 1.5}})");
    EXPECT_EQ(dz::safe_json_text(Json::parse(R"({"a": [1, true, null], "b": "中"})")),
              R"({"a": [1, true, null], "b": "中"})");
    // With limit 6 the serialised text keeps exactly {"k":  and a space, 6 characters, before the
    // marker.
    EXPECT_EQ(dz::safe_json_text(Json{{"k", "abcdef"}}, 6), R"({"k": ...(truncated))");
    // Infinity, which JSON cannot hold, is written as the quoted string "inf".
    EXPECT_EQ(dz::safe_json_text(std::numeric_limits<double>::infinity()), "\"inf\"");
}

TEST(TextRules, ActionData) {
    // Arrays and objects pass through unchanged; strings and numbers become null.
    EXPECT_EQ(dz::action_data(Json::array({1})), Json::array({1}));
    EXPECT_EQ(dz::action_data(Json{{"a", 1}}), (Json{{"a", 1}}));
    EXPECT_TRUE(dz::action_data("text").is_null());
    EXPECT_TRUE(dz::action_data(3).is_null());
}

TEST(TextRules, TemplateFillingIsOnePass) {
    // The value of b is an object, so it is inserted in text_form style; unknown placeholders are
    // left as written.
    std::string out =
        dz::render_prompt_template("A={a} B={b} C={unknown} {b}", {{"a", "{b}"}, {"b", Json{{"k", true}}}});
    // The value of a that looks like a placeholder is not expanded again.
    EXPECT_EQ(out, "A={b} B={'k': True} C={unknown} {'k': True}");
    // An opening brace with no closing one is left as plain text.
    EXPECT_EQ(dz::render_prompt_template("{event_data} and {x", {{"event_data", "{x}"}}), "{x} and {x");
}

TEST(TextRules, TrimAndUtf8) {
    // Trimming also removes the ideographic space U+3000.
    EXPECT_EQ(dz::trim("\u3000 hello\t\n"), "hello");
    EXPECT_EQ(dz::trim("   "), "");
    // Invalid bytes are dropped while the valid three-byte sequence for 中 survives.
    EXPECT_EQ(dz::sanitize_utf8(std::string("a\xff\xfe"
                                            "b\xe4\xb8\xad")),
              "ab中");
    // A lone lead byte with no continuation byte is not valid UTF-8.
    EXPECT_FALSE(dz::is_valid_utf8("\xc3"));
    EXPECT_EQ(dz::cp_len("a中😀"), 3u);
    EXPECT_EQ(dz::cp_suffix("abc中文", 2), "中文");
}

TEST(TextRules, TermsMatchAsWholeWords) {
    struct Case {
        std::string text, term;
        bool found;
    } cases[] = {
        {"please fix it", "fix", true},
        {"prefix and suffix", "fix", false},
        {"fix.", "fix", true},
        {"list skills", "skill", true},
        {"skillset", "skill", false},
        {"幫我修復錯誤", "修復", true},
        {"install librosa", "rosa", false},
        {"help", "help", true},
        {"helpers", "help", false},
        {"", "x", false},
        {"x", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dz::contains_term(c.text, c.term), c.found) << c.text << " / " << c.term;
}

// Request words: URLs out, a path or file name reduced to its extension, everything else kept.
TEST(TextRules, RequestWordsLeaveOutPathsAndUrls) {
    struct Case {
        std::string text, expected;
    } cases[] = {
        {"存到 ~/Documents/notes.txt", "存到  txt "},
        {"存到~/Documents/notes.txt裡", "存到 txt 裡"},
        {"copy /home/me/Documents to C:\\Users\\me.", "copy   to  ."},
        {"read https://example.com/a.html and www.docs.org/x, then report", "read   and  , then report"},
        {"save \"outputs/report.docx\" now", "save \" docx \" now"},
        {"run cmd: ls /tmp and /help", "run cmd: ls /tmp and /help"},
        {"python 3.11, ping 8.8.8.8, e.g. this", "python 3.11, ping 8.8.8.8, e.g. this"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dz::request_words(c.text), c.expected) << c.text;
}

TEST(Regex, UnicodeAwareMatching) {
    // icase lets \b match "FIX" as a whole word, but not inside "prefix".
    dz::Regex word(R"(\bfix\b)", dz::Regex::icase);
    EXPECT_TRUE(word.matches("please FIX it"));
    EXPECT_FALSE(word.matches("prefix"));
    dz::Regex cjk(R"(([\p{Han}]+))");
    auto m = cjk.search("abc 中文字 def");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(1), "中文字");
    // \s also matches U+3000, and split keeps the empty field between two commas, giving 4 parts.
    EXPECT_EQ(dz::Regex(R"(\s+)").replace("a  b\u3000c", " "), "a b c");
    EXPECT_EQ(dz::Regex(",").split("a,b,,c").size(), 4u);
    EXPECT_TRUE(dz::Regex("a+").full_match("aaa"));
    EXPECT_FALSE(dz::Regex("a+").full_match("aab"));
    // Matching continues past the multibyte 中, so all three digits are found.
    EXPECT_EQ(dz::Regex(R"(\d)").find_all("a1b2中3").size(), 3u);
}

TEST(TextRules, TruthinessOfValuesIsPythons) {
    struct Case {
        const char* json;
        bool truthy;
    } cases[] = {
        {"null", false}, {"false", false}, {"true", true},      {"0", false},
        {"0.0", false},  {"-1", true},     {"0.5", true},       {"18446744073709551615", true},
        {"\"\"", false}, {"\" \"", true},  {"\"false\"", true}, {"\"0\"", true},
        {"[]", false},   {"[0]", true},    {"{}", false},       {"{\"a\": null}", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dz::json_truthy(dz::Json::parse(c.json)), c.truthy) << c.json;
}
