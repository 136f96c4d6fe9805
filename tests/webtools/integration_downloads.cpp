// Downloads against the loopback site: names, placing, limits and refusals.
#include "webtools/downloads.hpp"
#include "webtools/register.hpp"
#include "webtools_test_env.hpp"

namespace dz::webtools::test {
namespace {

using dz::testing::read_file;

class DownloadTest : public WebToolsTest {
  protected:
    // The download folder lies inside the test's work folder.
    fs::path folder() const { return rt->work / "dl"; }
};

TEST_F(DownloadTest, NamesComeFromTheAddressOrTheAnnouncedName) {
    // The file name comes from the decoded last path segment, from the server's announced name
    // (UTF-8 included), or from the address reached after a redirect, and an address ending in a
    // slash gets "download_1.bin".
    struct Case {
        std::string path; // on the site
        std::string name; // expected file name in the folder
        std::string content;
    } cases[] = {
        {"/files/report%20final.pdf", "report final.pdf", "%PDF-1.4 body"},
        {"/files/folder/", "download_1.bin", "folder body"},
        {"/files/attach", "evilname.bin", "attached"},
        {"/files/attach-utf8", "報告.txt", "attached"},
        {"/redirect/1", "final.txt", "final body"},
    };
    for (const auto& c : cases) {
        // The folder is emptied before each case, so the check that only one file remains applies
        // to that case alone.
        fs::remove_all(folder());
        OpResult r = download_files(Json{{"url", site.url(c.path)}, {"folder", folder().string()}});
        ASSERT_TRUE(r.ok) << c.path << ": " << r.result.dump();
        ASSERT_EQ(r.result["files"].size(), 1u) << c.path;
        EXPECT_EQ(r.result["files"][0], (folder() / c.name).string()) << c.path;
        EXPECT_EQ(read_file(folder() / c.name), c.content) << c.path;
        // Any temporary or partial file left beside the result would appear here.
        EXPECT_EQ(names_in(folder()), std::vector<std::string>{c.name}) << c.path << ": nothing else is left";
    }
}

TEST_F(DownloadTest, RefusalsLeaveNoFileBehind) {
    // 1024 * 1024 is 1048576 bytes, the number the size error quotes.
    with_settings([](WebtoolsSettings& s) { s.max_download_bytes = 1024 * 1024; });
    struct Case {
        Json payload_extra;
        std::string error_part;
    } cases[] = {
        {{{"url", site.url("/huge")}}, "larger than the download limit of 1048576 bytes"},
        {{{"url", site.url("/missing")}}, "HTTP 404"},
        {{{"url", site.url("/redirect/file")}}, "protocol"},
        {{{"url", "file:///etc/hostname"}}, "only http and https"},
        {{{"url", "ftp://127.0.0.1/x"}}, "only http and https"},
        {{{"url", site.url("/img/page.html")}, {"expect", "image"}}, "non-image response: text/html"},
        {{{"url", site.url("/img/fake.png")}, {"expect", "image"}}, "downloaded file is not a valid image"},
    };
    for (const auto& c : cases) {
        Json p = c.payload_extra;
        p["folder"] = folder().string();
        OpResult r = download_files(p);
        EXPECT_FALSE(r.ok) << p.dump();
        // Each case gives one address, so exactly one error is expected, and no file is listed or
        // left in the folder.
        ASSERT_EQ(r.result["errors"].size(), 1u) << r.result.dump();
        EXPECT_NE(r.result["errors"][0]["error"].get<std::string>().find(c.error_part), std::string::npos)
            << r.result.dump();
        EXPECT_TRUE(r.result["files"].empty());
        EXPECT_TRUE(names_in(folder()).empty()) << p.dump();
    }
}

TEST_F(DownloadTest, PathAndFolderRules) {
    OpResult two = download_files(Json{{"urls", {site.url("/files/final.txt"), site.url("/about")}},
                                       {"path", (rt->work / "one.txt").string()}});
    EXPECT_FALSE(two.ok);
    // Two addresses with a single path and no folder are refused outright, and the result is then
    // a plain message string.
    EXPECT_EQ(two.result, "folder required for multiple downloads");

    OpResult one = download_files(
        Json{{"url", site.url("/files/final.txt")}, {"path", (rt->work / "one.txt").string()}});
    ASSERT_TRUE(one.ok) << one.result.dump();
    EXPECT_EQ(one.result["files"][0], (rt->work / "one.txt").string());

    // An entry object without "url" and an empty string both count as no address.
    EXPECT_EQ(download_files(Json{{"entries", Json::array({Json{{"referer", "x"}}, ""})}}).result,
              "no url provided");

    // Entries: one failing, then two good; max_files stops after the first good one.
    OpResult some = download_files(Json{
        {"entries",
         {site.url("/missing"), Json{{"url", site.url("/files/final.txt")}, {"filename", "../named.txt"}},
          site.url("/about")}},
        {"folder", folder().string()},
        {"max_files", 1}});
    // The missing page fails without counting toward max_files; the first good download reaches
    // the limit of 1, so /about is never requested; the "../" in filename is dropped and the file
    // stays in the folder; ok is true despite the recorded error.
    ASSERT_TRUE(some.ok);
    EXPECT_EQ(some.result["files"], Json::array({(folder() / "named.txt").string()}));
    EXPECT_EQ(some.result["errors"].size(), 1u);
    EXPECT_EQ(site.requests_to("/about").size(), 0u);
}

TEST_F(DownloadTest, ExistingFilesAreKeptUnlessOverwriteIsAsked) {
    dz::testing::write_file(folder() / "final.txt", "mine");
    dz::testing::write_file(folder() / "final_1.txt", "mine too");
    OpResult r = download_files(Json{{"url", site.url("/files/final.txt")}, {"folder", folder().string()}});
    ASSERT_TRUE(r.ok);
    // final.txt and final_1.txt already exist, so the next free suffix, _2, is used and the
    // existing files keep their contents.
    EXPECT_EQ(r.result["files"][0], (folder() / "final_2.txt").string());
    EXPECT_EQ(read_file(folder() / "final.txt"), "mine");

    OpResult at_path = download_files(
        Json{{"url", site.url("/files/final.txt")}, {"path", (folder() / "final.txt").string()}});
    // An explicit path to an existing file also gets a free numbered name instead of replacing it.
    EXPECT_EQ(at_path.result["files"][0], (folder() / "final_3.txt").string());
    EXPECT_EQ(read_file(folder() / "final.txt"), "mine");

    OpResult replaced = download_files(Json{{"url", site.url("/files/final.txt")},
                                            {"path", (folder() / "final.txt").string()},
                                            {"overwrite", true}});
    // Only when overwrite is true does the download replace the existing file.
    EXPECT_EQ(replaced.result["files"][0], (folder() / "final.txt").string());
    EXPECT_EQ(read_file(folder() / "final.txt"), "final body");
}

TEST_F(DownloadTest, RuntimeResolvesPathsThroughTheWritableRule) {
    // The relative folder "outputs" is resolved by the runtime to a place inside the work root or
    // the base folder.
    OpResult r = execute_download_runtime(Json{{"url", site.url("/files/final.txt")}, {"folder", "outputs"}});
    ASSERT_TRUE(r.ok) << r.result.dump();
    fs::path written = r.result["files"][0].get<std::string>();
    EXPECT_TRUE(path_within(written, work_root()) || path_within(written, base_dir())) << written;
    OpResult refused = execute_download_runtime(
        Json{{"url", site.url("/files/final.txt")}, {"path", "/etc/dozude-test.txt"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(fs::exists("/etc/dozude-test.txt"));
    // A folder beside a path is held to the same rule.
    OpResult two = execute_download_runtime(Json{{"urls", {site.url("/files/final.txt"), site.url("/about")}},
                                                 {"path", "outputs/a.txt"},
                                                 {"folder", "/etc/dozude-test-dir"}});
    // The refusal happens before any file or folder is created.
    EXPECT_FALSE(two.ok);
    EXPECT_FALSE(fs::exists("/etc/dozude-test-dir"));
    // Requests carry the browser-like agent and the picture-first Accept header.
    auto reqs = site.requests_to("/files/final.txt");
    ASSERT_FALSE(reqs.empty());
    EXPECT_NE(reqs[0].header("user-agent").find("Chrome/123.0"), std::string::npos);
    // The Accept header begins with image/avif, and the User-Agent is the same browser-like string
    // that browser tasks send.
    EXPECT_EQ(reqs[0].header("accept").rfind("image/avif", 0), 0u);
}

} // namespace
} // namespace dz::webtools::test
