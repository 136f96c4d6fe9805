// Reading pages (text, title, forms, links, tables, addresses) and the names files get.
#include "webtools/downloads.hpp"
#include "webtools/html.hpp"
#include "webtools/images.hpp"

#include <gtest/gtest.h>

namespace dz::webtools {
namespace {

// Block tags and br/img become single spaces; script, style and comment content is dropped; named,
// decimal and hex entities are decoded, while unknown or unterminated ones are left as written; a
// tag left open at the end is dropped along with the rest of it.
TEST(HtmlText, CleanTextDropsScriptsDecodesEntitiesAndCollapsesSpace) {
    struct Case {
        const char* html;
        const char* text;
    } cases[] = {
        {"<p>a</p><p>b</p>", "a b"},
        {"<script>var x = '<p>no</p>';</script>shown<style>p{}</style>", "shown"},
        {"Fish &amp; chips &lt;3 &#65;&#x42; &eacute;x &bogus; &amp", "Fish & chips <3 AB éx &bogus; &amp"},
        {"  many \n\t  blanks&nbsp;here ", "many blanks here"},
        {"<!-- <p>hidden</p> -->seen", "seen"},
        {"a<br/>b<img src=x>c", "a b c"},
        {"broken <b attr='x", "broken"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clean_html_text(c.html), c.text) << c.html;
    // Only the first title counts, entity-decoded and trimmed.
    EXPECT_EQ(html_title("<head><title> A &amp; B </title></head><title>second</title>"), "A & B");
    EXPECT_EQ(html_title("<p>none</p>"), "");
}

// Dot segments are removed; a query-only reference keeps the base path; a reference starting with
// "//" takes the base scheme; a fragment replaces the fragment; a bare host gains "/"; other
// schemes pass through unchanged.
TEST(HtmlText, UrlsResolveAgainstThePageAddress) {
    struct Case {
        const char* base;
        const char* href;
        const char* want;
    } cases[] = {
        {"http://h.test/a/b.html", "c.html", "http://h.test/a/c.html"},
        {"http://h.test/a/b.html", "../c.html", "http://h.test/c.html"},
        {"http://h.test/a/b.html", "/x/./y/../z?q=1#f", "http://h.test/x/z?q=1#f"},
        {"https://h.test/a/b.html?old=1", "?new=2", "https://h.test/a/b.html?new=2"},
        {"https://h.test/a/b.html", "//cdn.test/i.png", "https://cdn.test/i.png"},
        {"https://h.test/a/b.html#x", "#y", "https://h.test/a/b.html#y"},
        {"https://h.test", "page", "https://h.test/page"},
        {"https://h.test/a/", "mailto:me@x.test", "mailto:me@x.test"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_url(c.base, c.href), c.want) << c.base << " + " << c.href;
    // Only http and https followed by "//" count: "http:/x" and a bare host name are rejected.
    for (const char* u : {"file:///etc/passwd", "ftp://h/x", "gopher://h", "javascript:alert(1)", "data:,x",
                          "http:/x", "h.test"})
        EXPECT_FALSE(is_web_url(u)) << u;
    // The scheme is matched without regard to case.
    EXPECT_TRUE(is_web_url("HTTPS://h.test/x"));
}

TEST(HtmlText, FormsKeepNamedFieldsInDocumentOrder) {
    const char* html =
        "<form action='/post?a=1&amp;b=2' method=post><input type=hidden name=t value='v&amp;1'>"
        "<input name=who><textarea name=note> x <b>y</b></textarea><select name=s></select>"
        "<input value=nameless><input type=CHECKBOX name=c value=on></form><form></form>";
    // The third argument caps how many forms are returned; 261 uses 1.
    Json forms = extract_forms(html, "http://h.test/dir/page", 12);
    ASSERT_EQ(forms.size(), 2u);
    // The action is entity-decoded and then resolved against the page address.
    EXPECT_EQ(forms[0]["action"], "http://h.test/post?a=1&b=2");
    EXPECT_EQ(forms[0]["method"], "POST");
    // A form with no method defaults to GET, and one with no action posts back to the page itself.
    EXPECT_EQ(forms[1]["method"], "GET");
    EXPECT_EQ(forms[1]["action"], "http://h.test/dir/page");
    // Unnamed inputs are skipped; an input with no type is "text"; textarea content is cleaned
    // like page text; types are lowercased.
    Json want =
        Json::parse(R"([{"name":"t","value":"v&1","type":"hidden"},{"name":"who","value":"","type":"text"},
        {"name":"note","value":"x y","type":"textarea"},{"name":"s","value":"","type":"select"},
        {"name":"c","value":"on","type":"checkbox"}])");
    // Comparing the dumps also checks that field order matches document order.
    EXPECT_EQ(Json(forms[0]["fields"]).dump(), Json(want).dump());
    EXPECT_EQ(extract_forms(html, "http://h.test/", 1).size(), 1u);
}

// Links repeating both address and cleaned title collapse into one, so "A <i>one</i>" and "A one"
// merge; the same address with another title is kept; javascript, file and href-less anchors are
// dropped.
TEST(HtmlText, LinksAreWebOnlyAndUnique) {
    const char* html = "<a href='/a'>A <i>one</i></a><a href='/a'>A one</a><a href='/a'>other</a>"
                       "<a href='javascript:x()'>j</a><a href='file:///etc/passwd'>f</a><a>no href</a>"
                       "<a href='https://x.test/'>X</a>";
    Json links = extract_links(html, "http://h.test/p", 10);
    ASSERT_EQ(links.size(), 3u);
    EXPECT_EQ(links[0], (Json{{"url", "http://h.test/a"}, {"title", "A one"}}));
    EXPECT_EQ(links[1]["title"], "other");
    EXPECT_EQ(links[2]["url"], "https://x.test/");
    EXPECT_EQ(extract_links(html, "http://h.test/p", 2).size(), 2u);
}

// A row of th cells becomes the column names; a short row yields only the keys it has; a table
// without th cells keys its records by column index as strings.
TEST(HtmlText, TablesTakeTheirHeaderRow) {
    auto tables =
        extract_html_tables("<table><tr><th>A</th><th>B</th></tr><tr><td>1</td><td>x &amp; y</td></tr>"
                            "<tr><td>2</td></tr></table><table><tr><td>p</td><td>q</td></tr></table>");
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0].columns, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(table_records(tables[0], 5).dump(), R"([{"A":"1","B":"x & y"},{"A":"2"}])");
    EXPECT_TRUE(tables[1].columns.empty());
    EXPECT_EQ(table_records(tables[1], 5).dump(), R"([{"0":"p","1":"q"}])");
}

TEST(FileNames, NamesAreReducedToSafeBaseNames) {
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {"report final.pdf", "report final.pdf"},
        {"../../etc/passwd", "passwd"},
        {"..\\..\\win.ini", "win.ini"},
        {"..", "fallback.bin"},
        {".hidden", "hidden"},
        {"a\x01"
         "b\nc.txt",
         "abc.txt"},
        {"what?*:<>|.txt", "what.txt"},
        {"", "fallback.bin"},
        {"/", "fallback.bin"},
        {"trailing. ", "trailing"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(safe_file_name(c.in, "fallback.bin"), c.want) << c.in;
    // A 300-character name is shortened to at most 120 bytes while its extension is kept.
    std::string longest = safe_file_name(std::string(300, 'x') + ".jpeg", "f");
    EXPECT_LE(longest.size(), 120u);
    EXPECT_EQ(longest.substr(longest.size() - 5), ".jpeg");
    // Multi-byte characters are never cut in half.
    std::string chinese;
    // One hundred three-byte characters plus ".txt": 38 characters give 114 + 4 = 118 bytes, while
    // 39 would give 121, over the limit, so the cut falls between whole characters.
    for (int i = 0; i < 100; ++i)
        chinese += "報";
    EXPECT_EQ(safe_file_name(chinese + ".txt", "f").size(), 38u * 3 + 4);
}

TEST(FileNames, ContentDispositionAndGeneratedNames) {
    // The quoted form may contain spaces, an unquoted name ends at ';', and filename* is
    // percent-decoded as UTF-8 and takes precedence over filename.
    EXPECT_EQ(content_disposition_name("attachment; filename=\"a b.pdf\""), "a b.pdf");
    EXPECT_EQ(content_disposition_name("attachment; filename=plain.txt; size=3"), "plain.txt");
    EXPECT_EQ(content_disposition_name("attachment; filename=\"x.txt\"; filename*=UTF-8''%E5%A0%B1.txt"),
              "報.txt");
    EXPECT_EQ(content_disposition_name("inline"), "");
    // Stems are lowercased, with each run of other characters turned into one underscore and edge
    // underscores trimmed; a prompt with no ASCII letters gets the stock stem; length is capped at
    // 48.
    EXPECT_EQ(generated_image_stem("A Red  Fox, at dawn!"), "a_red_fox_at_dawn");
    EXPECT_EQ(generated_image_stem("一隻貓"), "generated_image");
    EXPECT_EQ(generated_image_stem("__x__"), "x");
    EXPECT_EQ(generated_image_stem(std::string(60, 'a')).size(), 48u);
    // Line breaks inside base64 are skipped, while a character outside the alphabet makes decoding
    // fail.
    EXPECT_EQ(base64_decode("aGVs\nbG8="), std::optional<std::string>("hello"));
    EXPECT_FALSE(base64_decode("a$b").has_value());
}

} // namespace
} // namespace dz::webtools
