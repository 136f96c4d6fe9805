#include "actions/normalize/python_literal.hpp"
#include "core/text.hpp"

#include <gtest/gtest.h>

using dz::Json;
using dz::actions::parse_python_literal;

TEST(PythonLiteral, ReadsTheLiteralsOfTheTextForm) {
    struct Case {
        std::string text;
        Json expected;
    } cases[] = {
        {"{'type': 'message', 'message': 'hi'}", Json{{"type", "message"}, {"message", "hi"}}},
        {R"({"a": 1, 'b': [True, False, None], 'c': {'d': -2.5}})",
         Json::parse(R"({"a": 1, "b": [true, false, null], "c": {"d": -2.5}})")},
        {"  {'k': (1, 2), 'e': (), 'g': (3)}  ", Json::parse(R"({"k": [1, 2], "e": [], "g": 3})")},
        {"[1, 2,]", Json::array({1, 2})},
        {"{'a': 1,}", Json{{"a", 1}}},
        {R"('it\'s' " and" '\n\t\\')", Json("it's and\n\t\\")},
        {R"('\x41\u00e9\U0001F600\101')", Json("Aé😀A")},
        {R"('\ud83d\ude00')", Json("😀")},
        {R"(r'C:\new\t')", Json("C:\\new\\t")},
        {R"(u'x')", Json("x")},
        {R"('''multi
line''')",
         Json("multi\nline")},
        {R"('\q')", Json("\\q")},
        {"'中文'", Json("中文")},
        {"1_000", Json(1000)},
        {"0x1F", Json(31)},
        {"0o17", Json(15)},
        {"0b101", Json(5)},
        {"-7", Json(-7)},
        {"+3", Json(3)},
        {"1.5e3", Json(1500.0)},
        {".5", Json(0.5)},
        {"5.", Json(5.0)},
        {"00", Json(0)},
        {"18446744073709551615", Json(18446744073709551615ULL)},
        {"-9223372036854775808", Json(INT64_MIN)},
        {"{1: 'a', True: 'b', None: 'c', 2.5: 'd'}",
         Json::parse(R"({"1": "a", "true": "b", "null": "c", "2.5": "d"})")},
        {"{'a': 1, 'a': 2, 'b': 3}", Json::parse(R"({"a": 2, "b": 3})")},
    };
    for (const auto& c : cases) {
        auto got = parse_python_literal(c.text);
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(*got, c.expected) << c.text;
        EXPECT_EQ(got->dump(), c.expected.dump()) << c.text; // kinds (int vs float) and key order too
    }
}

TEST(PythonLiteral, RefusesWhatIsNotOneLiteral) {
    const char* cases[] = {
        "{'a': true}",      // JSON's lower-case words are not Python
        "{'a': null}",      //
        "[false]",          //
        "{'a': 1} extra",   // trailing text
        "{'a' 1}",          // missing colon
        "{1, 2}",           // a set
        "{[1]: 2}",         // unhashable key
        "'unterminated",    //
        "'line\nbreak'",    // a plain literal cannot span lines
        "b'bytes'",         // bytes are not texts
        "f'{x}'",           //
        "007",              // leading zeros
        "1__0",             //
        "1j",               // complex
        "1e999",            // inf has no JSON form
        "--1",              //
        "__import__('os')", // calls are never evaluated
        "x",                //
        "",                 //
        "'\\N{BULLET}'",    // named escapes are refused rather than guessed
    };
    for (const char* text : cases)
        EXPECT_FALSE(parse_python_literal(text).has_value()) << text;
}

TEST(PythonLiteral, DeepNestingIsRefusedNotOverflowed) {
    std::string deep(100000, '[');
    EXPECT_FALSE(parse_python_literal(deep).has_value());
    std::string ok = std::string(50, '[') + std::string(50, ']');
    EXPECT_TRUE(parse_python_literal(ok).has_value());
}

TEST(PythonLiteral, TextFormOfAnyValueReadsBack) {
    Json values[] = {
        Json::parse(R"({"ok": true, "path": "a.txt", "n": [1, 2.5, null, false]})"),
        Json::parse(R"({"quote": "it's \"x\"", "ctl": "a\nb\tc\\d", "uni": "中文😀"})"),
        Json::parse(R"({"nested": {"list": [[], {}, [{"k": "v"}]]}, "neg": -3, "big": 12345678901234})"),
    };
    for (const auto& v : values) {
        auto back = parse_python_literal(dz::text_form(v));
        ASSERT_TRUE(back.has_value()) << dz::text_form(v);
        EXPECT_EQ(*back, v);
        auto back2 = parse_python_literal(dz::actions::python_literal_of(v));
        ASSERT_TRUE(back2.has_value()) << dz::actions::python_literal_of(v);
        EXPECT_EQ(*back2, v);
    }
}

TEST(PythonLiteral, EscapedTextStaysInsideEitherQuoteKind) {
    std::string hostile = "\"); __import__('os').system('x'); ('\\\n\r\x01";
    std::string escaped = dz::actions::python_string_escape(hostile);
    for (char q : {'\'', '"'}) {
        std::string literal = std::string(1, q) + escaped + std::string(1, q);
        auto back = parse_python_literal(literal);
        ASSERT_TRUE(back.has_value()) << literal;
        EXPECT_EQ(*back, Json(hostile));
    }
    EXPECT_EQ(escaped.find('\n'), std::string::npos);
}
