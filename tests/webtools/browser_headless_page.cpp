// Interactive steps on a real headless Chromium against the loopback site.
#include "webtools/browser_task.hpp"
#include "webtools/headless_browser.hpp"
#include "webtools_test_env.hpp"

#include <csignal>

namespace dz::webtools::test {
namespace {

// Browser profile folders of this system in the temporary folder.
std::set<std::string> profile_folders() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
        if (e.path().filename().string().rfind("dozude-browser-", 0) == 0) out.insert(e.path().string());
    return out;
}

class HeadlessPageTest : public WebToolsTest {
  protected:
    // The driver setting is applied before the availability check, and when either program is
    // missing the test is skipped rather than failed.
    void SetUp() override {
        WebToolsTest::SetUp();
        with_settings([](WebtoolsSettings& s) { s.chromedriver_program = "chromedriver"; });
        if (!headless_browser_available()) GTEST_SKIP() << "chromium and chromedriver are not installed";
    }
};

TEST_F(HeadlessPageTest, TypingClickingAndKeysChangeThePage) {
    // The folders present before the task are the baseline; the task must leave exactly this set
    // behind, so a profile that outlives its browser shows up as an extra entry.
    const auto before = profile_folders();
    fs::path shot = rt->work / "shots" / "page.png";
    // The results are read back by position: each index of the result's "steps" corresponds to the
    // step at the same index here, fourteen in all, numbered 0 to 13.
    Json r = run_structured_task(
        Json{{"steps",
              {{{"action", "goto"}, {"url", site.url("/interactive")}},
               {{"action", "fill"}, {"selector", "#name"}, {"text", "Ada 'quoted' $(x)"}},
               {{"action", "click"}, {"selector", "#go"}},
               {{"action", "extract_text"}, {"selector", "#out"}, {"path", (rt->work / "out.txt").string()}},
               {{"action", "press"}, {"selector", "#name"}, {"key", "Enter"}},
               {{"action", "extract_text"}, {"selector", "#keys"}},
               {{"action", "wait_for"}, {"selector", "#late"}, {"timeout", 10}},
               {{"action", "wait_for"}, {"seconds", 0.05}},
               {{"action", "screenshot"}, {"path", shot.string()}},
               {{"action", "fetch"}},
               {{"action", "goto"}, {"url", "file:///etc/passwd"}, {"optional", true}},
               {{"action", "click"}, {"selector", "#next"}},
               {{"action", "click"}, {"selector", "#does-not-exist"}, {"timeout", 1}, {"optional", true}},
               {{"action", "close_browser"}}}}},
        services);
    // The task as a whole succeeds because each failing step is marked optional.
    ASSERT_TRUE(r["ok"]) << r.dump(2);
    const Json& s = r["steps"];
    EXPECT_EQ(s[0]["result"], (Json{{"url", site.url("/interactive")}, {"title", "Interactive"}}));
    // The quotes and the $(x) come back verbatim, so the typed text reaches the field without
    // shell or quote handling altering it.
    EXPECT_EQ(s[1]["result"]["value_preview"], "Ada 'quoted' $(x)");
    EXPECT_EQ(s[3]["result"]["text_preview"], "Hello Ada 'quoted' $(x)");
    EXPECT_EQ(dz::testing::read_file(rt->work / "out.txt"), "Hello Ada 'quoted' $(x)");
    EXPECT_EQ(s[5]["result"]["text_preview"], "entered");
    EXPECT_EQ(s[6]["result"], (Json{{"waited_for", "#late"}}));
    EXPECT_EQ(s[7]["result"], "waited 0.05s");
    // The screenshot file is checked only by its first eight bytes, the standard PNG signature,
    // built with an explicit length.
    EXPECT_EQ(dz::testing::read_file(shot).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // A fetch step with no url reads the page the browser is currently on, whose text by then
    // contains "arrived".
    EXPECT_NE(s[9]["result"]["text_preview"].get<std::string>().find("arrived"), std::string::npos);
    EXPECT_EQ(s[10]["ok"], false);
    EXPECT_EQ(s[10]["result"], "only http and https addresses are supported: file:///etc/passwd");
    // The click follows the link, so the result reports both the selector and the address the page
    // moved to.
    EXPECT_EQ(s[11]["result"], (Json{{"clicked", "#next"}, {"url", site.url("/about")}}));
    EXPECT_EQ(s[12]["ok"], false);
    EXPECT_EQ(s[12]["result"], "element not found: #does-not-exist");
    EXPECT_EQ(s[13]["result"], "browser closed");
    // The state still records that a headless browser was used, even though step 13 already closed
    // it.
    EXPECT_EQ(r["state"]["headless_browser"], true);
    EXPECT_EQ(r["state"]["current_url"], site.url("/about"));
    // The browser's profile goes with it.
    EXPECT_EQ(profile_folders(), before);
}

// A non-optional failure on step 1 ends the task with that step's message, and the browser profile
// is still removed afterwards.
TEST_F(HeadlessPageTest, ThePageEndsWithTheTaskEvenAfterAFailure) {
    const auto before = profile_folders();
    Json r = run_structured_task(
        Json{{"steps",
              {{{"action", "goto"}, {"url", site.url("/about")}},
               {{"action", "fill"}, {"selector", "#none"}, {"text", "x"}, {"timeout", 1}}}}},
        services);
    EXPECT_FALSE(r["ok"]);
    EXPECT_EQ(r["error"], "element not found: #none");
    EXPECT_EQ(profile_folders(), before);
}

// Processes whose command line mentions `needle`.
int processes_mentioning(const std::string& needle) {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        // Only entries made entirely of digits are process ids; other names under /proc are
        // skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "cmdline", std::ios::binary);
        std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmd.find(needle) != std::string::npos) ++n;
    }
    return n;
}

// The browser is driven directly here, without a task, so its profile folder and processes can be
// watched while it is open and after it closes.
TEST_F(HeadlessPageTest, StoppingTheBrowserEndsItsWholeProcessGroup) {
    const auto before = profile_folders();
    HeadlessBrowser page;
    std::string error;
    ASSERT_TRUE(page.start(true, error)) << error;
    // go returns an empty string on success; any other text is the error.
    ASSERT_EQ(page.go(site.url("/about"), 30), "");
    EXPECT_EQ(page.title(), "About");
    std::vector<std::string> mine;
    // The one folder absent from the baseline is this browser's profile, which lets its processes
    // be found by path.
    for (const auto& f : profile_folders())
        if (!before.count(f)) mine.push_back(f);
    ASSERT_EQ(mine.size(), 1u);
    // The driver and the browser (with its helper processes) run on that profile.
    EXPECT_GE(processes_mentioning(mine[0]), 2);
    page.close();
    EXPECT_FALSE(page.is_open());
    // Nothing left running mentions the profile, so close ended the driver and every browser
    // helper process, not only the main one.
    EXPECT_EQ(processes_mentioning(mine[0]), 0);
    // close also deletes the profile folder.
    EXPECT_FALSE(fs::exists(mine[0]));
    // A second close (as the destructor does) is harmless.
    page.close();
}

} // namespace
} // namespace dz::webtools::test
