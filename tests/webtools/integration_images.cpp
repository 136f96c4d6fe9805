// Image search and generation against the loopback site and a recording images API.
#include "core/crypto.hpp"
#include "webtools/images.hpp"
#include "webtools/register.hpp"
#include "webtools_test_env.hpp"

namespace dz::webtools::test {
namespace {

using dz::testing::ScriptedAnswer;

// Width and height from a PNG file's header.
std::pair<int, int> png_size(const fs::path& path) {
    // Reads the whole file as bytes, so a missing or unreadable file falls through to the size
    // check below.
    std::string b = dz::testing::read_file(path);
    // Anything shorter than 24 bytes, or not starting with the eight-byte PNG signature, yields
    // {0, 0}, which never equals a real picture size in the expectations.
    if (b.size() < 24 || b.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) return {0, 0};
    // Joins the four bytes at offset o into one big-endian number; each byte is cast to unsigned
    // char first so bytes at or above 0x80 are not taken as negative.
    auto be = [&](std::size_t o) {
        return (static_cast<unsigned char>(b[o]) << 24) | (static_cast<unsigned char>(b[o + 1]) << 16) |
               (static_cast<unsigned char>(b[o + 2]) << 8) | static_cast<unsigned char>(b[o + 3]);
    };
    // In a PNG the first chunk's data begins at byte 16 (8 signature bytes, then 4 for length and
    // 4 for type), with width there and height at byte 20.
    return {be(16), be(20)};
}

// Adds nothing of its own; each test gets the fixture's loopback site, temporary runtime and
// services.
class ImageTest : public WebToolsTest {};

// The first result points at an HTML page, yet it still appears in the results; it becomes the one
// download error, and the next candidates fill the two requested slots.
TEST_F(ImageTest, SearchSkipsNonWebPicturesAndReplacesFailedDownloads) {
    fs::path folder = rt->work / "pics";
    OpResult r = search_web_images(Json{{"query", "cats"}, {"download_top", 2}, {"folder", folder.string()}});
    ASSERT_TRUE(r.ok) << r.result.dump();
    EXPECT_EQ(r.result["count"], 4);
    EXPECT_EQ(r.result["results"][0]["image_url"], site.url("/img/page.html"));
    EXPECT_EQ(r.result["results"][0]["page_url"], site.url("/p1"));
    EXPECT_EQ(r.result["results"][0]["source"], "Bing");
    EXPECT_EQ(r.result["downloaded"],
              Json::array({(folder / "2.png").string(), (folder / "3.png").string()}));
    // Only the HTML candidate fails, so exactly one error is recorded.
    ASSERT_EQ(r.result["download_errors"].size(), 1u);
    EXPECT_EQ(r.result["download_errors"][0]["error"], "non-image response: text/html");
    // With two downloads done after 2.png and 3.png, the fourth candidate is never fetched.
    EXPECT_TRUE(site.requests_to("/img/4.png").empty());
    auto search = site.requests_to("/images/search");
    ASSERT_EQ(search.size(), 1u);
    // The single search request must carry this query parameter; the test checks only that it is
    // present.
    EXPECT_NE(search[0].query.find("form=HDRSC3"), std::string::npos);
    // The picture's page goes along as the referer.
    EXPECT_EQ(site.requests_to("/img/2.png")[0].header("referer"), site.url("/p2"));
}

// Each case gives the payload, whether it should succeed, and either an expected count or, when
// count is null, the exact error text.
TEST_F(ImageTest, SearchCases) {
    struct Case {
        Json payload;
        bool ok;
        Json count; // null: the result is a text
        std::string text;
    } cases[] = {
        {Json{{"limit", 3}}, false, nullptr, "query required"},
        {Json{{"query", "nothing"}}, true, 0, ""},
        {Json{{"keywords", "cats"}, {"limit", 2}}, true, 2, ""},
        {Json{{"query", "cats"}, {"limit", 0}}, true, 1, ""},
        // The image search of the other engine has no token here: it falls back to the page search.
        {Json{{"query", "cats"}, {"provider", "ddg"}}, true, 4, ""},
    };
    // Runs every case against the normal loopback site before the search route is replaced below.
    for (const auto& c : cases) {
        OpResult r = search_web_images(c.payload);
        EXPECT_EQ(r.ok, c.ok) << c.payload.dump();
        // A null count means the result is a plain string, which is compared as a whole.
        if (c.count.is_null())
            EXPECT_EQ(r.result, c.text);
        else
            EXPECT_EQ(r.result["count"], c.count) << c.payload.dump();
    }
    // Replacing the route after the table keeps the earlier cases on the working site; from here
    // on the search answers 503.
    site.server().on("GET", "/images/search", ScriptedAnswer{503, "busy", "text/plain", {}, 0.0});
    OpResult down = search_web_images(Json{{"query", "cats"}});
    EXPECT_FALSE(down.ok);
    // The failure text must name the HTTP status.
    EXPECT_NE(down.result.get<std::string>().find("HTTP 503"), std::string::npos);
}

// With one download and an explicit path, the picture is written to that path and not into the
// folder.
TEST_F(ImageTest, OneBestPictureGoesToTheGivenPath) {
    fs::path target = rt->work / "best.png";
    OpResult r = search_web_images(Json{{"query", "cats"},
                                        {"download_top", 1},
                                        {"path", target.string()},
                                        {"folder", (rt->work / "f").string()}});
    ASSERT_TRUE(r.ok) << r.result.dump();
    EXPECT_EQ(r.result["downloaded"], Json::array({target.string()}));
    // The loopback picture is 2 by 2, so a readable file of that size shows the bytes arrived
    // intact.
    EXPECT_EQ(png_size(target), std::make_pair(2, 2));
}

// The images API answers with a base64-encoded 4 by 3 PNG.
TEST_F(ImageTest, GenerationThroughTheImagesApi) {
    site.server().on(
        "POST", "/v1/images/generations",
        ScriptedAnswer{200,
                       Json{{"data", {{{"b64_json", base64_encode(dz::testing::tiny_png(4, 3))}}}}}.dump()});
    fs::path target = rt->work / "gen" / "api.png";
    // The requested height of 4000 is sent as 2048 in the body below, so the height is clamped.
    OpResult r = generate_image_file(
        Json{{"prompt", "a fox"}, {"api_key", "sk-img"}, {"size", "800x4000"}, {"path", target.string()}});
    ASSERT_TRUE(r.ok) << r.result.dump();
    EXPECT_EQ(r.result["method"], "openai_images_b64");
    EXPECT_EQ(r.result["provider"], "openai-compatible");
    // No model was given, so this is the default the call fills in.
    EXPECT_EQ(r.result["model"], "gpt-image-1");
    EXPECT_EQ(r.result["verified"], true);
    EXPECT_EQ(png_size(target), std::make_pair(4, 3));
    auto reqs = site.requests_to("/v1/images/generations");
    ASSERT_EQ(reqs.size(), 1u);
    // The payload's api_key goes out as a bearer token.
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-img");
    Json body = reqs[0].json().value_or(Json());
    EXPECT_EQ(body["size"], "800x2048");
    EXPECT_EQ(body["n"], 1);
    EXPECT_EQ(body["response_format"], "b64_json");
    EXPECT_EQ(body["quality"], "auto");

    // A second API that answers with a picture address instead of inline data; the base_url ending
    // in "/v2/" must still reach "/v2/images/generations".
    site.server().on("POST", "/v2/images/generations",
                     ScriptedAnswer{200, Json{{"data", {{{"url", site.url("/img/3.png")}}}}}.dump()});
    OpResult by_url = generate_image_file(Json{{"prompt", "x"},
                                               {"api_key", "k"},
                                               {"base_url", site.url("/v2/")},
                                               {"provider", "groq"},
                                               {"path", (rt->work / "u.png").string()}});
    ASSERT_TRUE(by_url.ok);
    EXPECT_EQ(by_url.result["method"], "openai_images_url");
    // The provider name given in the payload is reported back unchanged.
    EXPECT_EQ(by_url.result["provider"], "groq");
}

// The API fails with 500, so the call moves on to the public service, and then to a locally drawn
// picture when that also fails.
TEST_F(ImageTest, FallbacksEndWithADrawnPlaceholder) {
    site.server().on("POST", "/v1/images/generations", ScriptedAnswer{500, "{\"error\":\"boom\"}"});
    site.server().on("GET", "/prompt/*",
                     ScriptedAnswer{200, dz::testing::tiny_png(5, 5), "image/png", {}, 0.0});
    // A width of 100 is sent as width=256, so the width is raised to at least 256; the seed is
    // passed through.
    OpResult pub = generate_image_file(Json{{"prompt", "red fox"},
                                            {"api_key", "k"},
                                            {"folder", (rt->work / "g").string()},
                                            {"width", 100},
                                            {"seed", 42}});
    ASSERT_TRUE(pub.ok) << pub.result.dump();
    EXPECT_EQ(pub.result["provider"], "public-fallback");
    EXPECT_EQ(pub.result["method"], "pollinations");
    // The file name comes from the prompt: "red fox" becomes red_fox.png in the given folder.
    EXPECT_EQ(pub.result["path"], (rt->work / "g" / "red_fox.png").string());
    auto prompt_reqs = site.requests_to("/prompt/");
    ASSERT_EQ(prompt_reqs.size(), 1u);
    EXPECT_NE(prompt_reqs[0].query.find("width=256"), std::string::npos) << prompt_reqs[0].query;
    EXPECT_NE(prompt_reqs[0].query.find("seed=42"), std::string::npos);
    EXPECT_NE(prompt_reqs[0].query.find("nologo=true"), std::string::npos);
    EXPECT_NE(prompt_reqs[0].query.find("model=flux"), std::string::npos);

    // The public service answers with a page: the placeholder is drawn at the clamped size.
    site.server().on("GET", "/prompt/*", ScriptedAnswer{200, "<html>no</html>", "text/html", {}, 0.0});
    // No API key is given, so the only error recorded is the public one; the non-ASCII words are
    // dropped from the name, and 300x4000 is clamped to 300x2048.
    OpResult local = generate_image_file(
        Json{{"prompt", "一隻貓 in the rain"}, {"folder", (rt->work / "g").string()}, {"size", "300x4000"}});
    ASSERT_TRUE(local.ok) << local.result.dump();
    EXPECT_EQ(local.result["provider"], "local-fallback");
    EXPECT_EQ(local.result["model"], "placeholder");
    EXPECT_EQ(local.result["errors"], Json::array({"public fallback returned invalid image"}));
    EXPECT_EQ(local.result["path"], (rt->work / "g" / "in_the_rain.png").string());
    EXPECT_EQ(png_size(local.result["path"].get<std::string>()), std::make_pair(300, 2048));

    // Without a public fallback and with no ASCII words in the prompt, the file gets the stock
    // name and the default 1024 by 1024 size.
    OpResult none = generate_image_file(
        Json{{"prompt", "一隻貓"}, {"folder", (rt->work / "g").string()}, {"allow_public_fallback", false}});
    ASSERT_TRUE(none.ok);
    EXPECT_EQ(none.result["path"], (rt->work / "g" / "generated_image.png").string());
    EXPECT_EQ(png_size(none.result["path"].get<std::string>()), std::make_pair(1024, 1024));
    // A "text" that is only blanks counts as no prompt.
    EXPECT_EQ(generate_image_file(Json{{"text", "  "}}).result, "prompt required");
}

// The credentials hook supplies a key tied to the loopback "/v1" address.
TEST_F(ImageTest, TheConfiguredKeyOnlyGoesToTheConfiguredAddress) {
    services.image_credentials = [this](const std::string&) {
        return Json{{"provider", "openai"},
                    {"api_key", "sk-configured"},
                    {"base_url", site.url("/v1")},
                    {"model", "gpt-image-1"}};
    };
    dz::testing::HttpServer elsewhere;
    // The other server fails every request, so any call that reaches it cannot succeed.
    elsewhere.on("*", "/*", ScriptedAnswer{500, "{}"});
    site.server().on(
        "POST", "/v1/images/generations",
        ScriptedAnswer{200, Json{{"data", {{{"b64_json", base64_encode(dz::testing::tiny_png())}}}}}.dump()});
    // The caller overrides the address but gives no key; the configured key must not follow it
    // there, and with the public fallback off the run ends in the local placeholder.
    OpResult own = execute_image_generate_runtime(Json{{"prompt", "p"},
                                                       {"base_url", elsewhere.url("/v1")},
                                                       {"allow_public_fallback", false},
                                                       {"path", "outputs/own.png"}},
                                                  services);
    ASSERT_TRUE(own.ok);
    EXPECT_EQ(own.result["provider"], "local-fallback");
    // Whatever reached the other server carried no authorization header at all.
    for (const auto& r : elsewhere.requests())
        EXPECT_EQ(r.header("authorization"), "") << r.path;
    // Overriding the address also means the configured address is not contacted.
    EXPECT_TRUE(site.requests_to("/v1/").empty());

    // Without an override, the configured provider, address and key are used together.
    OpResult configured =
        execute_image_generate_runtime(Json{{"prompt", "p"}, {"path", "outputs/conf.png"}}, services);
    ASSERT_TRUE(configured.ok) << configured.result.dump();
    EXPECT_EQ(configured.result["provider"], "openai");
    ASSERT_EQ(site.requests_to("/v1/images/generations").size(), 1u);
    EXPECT_EQ(site.requests_to("/v1/images/generations")[0].header("authorization"), "Bearer sk-configured");
}

} // namespace
} // namespace dz::webtools::test
