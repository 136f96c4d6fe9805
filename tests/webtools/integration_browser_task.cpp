// Browser tasks over HTTP against the loopback site (no headless browser here), and the free-text agent
// against the mock chat provider.
#include "core/text.hpp"
#include "platform/process.hpp"
#include "providers/chat.hpp"
#include "providers/provider_config.hpp"
#include "support/mock_chat_provider.hpp"
#include "webtools/browser_task.hpp"
#include "webtools/register.hpp"
#include "webtools_test_env.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <unistd.h>

namespace dz::webtools::test {
namespace {

using dz::testing::read_file;

class BrowserTaskTest : public WebToolsTest {
  protected:
    // Puts the steps under "steps" in extra, replacing any such key, and runs the result as one
    // structured task.
    Json run(const Json& steps, Json extra = Json::object()) {
        extra["steps"] = steps;
        return run_structured_task(extra, services);
    }
    // A failing task's "steps" stops at the step that failed, so the last entry is the one whose
    // result becomes the error.
    static const Json& last_step(const Json& result) { return result["steps"].back(); }
};

// Every case is a single failing step; the task's "error" equals that step's result, and no case
// ever starts the headless browser.
TEST_F(BrowserTaskTest, StepCasesFailWithTheirTexts) {
    // The step kind can be given as "action", "op" or "operation", and its name is lower-cased, so
    // "GOTO" is reported as goto; a step with none of these keys is reported as "empty".
    struct Case {
        Json steps;
        std::string result; // of the last executed step
    } cases[] = {
        {Json::array({{{"action", "search"}}}), "query required"},
        {Json::array({{{"action", "open_result"}, {"index", 2}}}), "no search results available"},
        {Json::array({{{"action", "fetch"}}}), "url required"},
        {Json::array({{{"action", "request"}, {"method", "post"}}}), "url required"},
        {Json::array({{{"action", "extract_forms"}}}), "url required"},
        {Json::array({{{"action", "submit_form"}, {"form_index", 5}}}), "form action url required"},
        {Json::array({{{"action", "set_cookie"}, {"value", "v"}}}), "cookie name required"},
        {Json::array({{{"op", "header"}}}), "header name required"},
        {Json::array({{{"action", "download"}}}), "url required"},
        {Json::array({{{"action", "save_text"}}}), "path required"},
        {Json::array({{{"action", "browser_use"}}}), "task required"},
        {Json::array({{{"action", "click"}, {"selector", "#x"}}}),
         "headless browser is not available for click"},
        {Json::array({{{"action", "screenshot"}, {"path", "x.png"}}}),
         "headless browser is not available for screenshot"},
        {Json::array({{{"operation", "GOTO"}, {"url", "http://127.0.0.1:1/"}}}),
         "unsupported browser_task action: goto"},
        {Json::array({{{"action", "fly"}}}), "unsupported browser_task action: fly"},
        {Json::array({{{"label", "no op"}}}), "unsupported browser_task action: empty"},
        {Json::array({{{"action", "fetch"}, {"url", "file:///etc/passwd"}}}),
         "only http and https addresses are supported: file:///etc/passwd"},
    };
    // Each case runs as a separate task, so no search results or current page carry over from one
    // case to the next.
    for (const auto& c : cases) {
        Json r = run(c.steps);
        EXPECT_FALSE(r["ok"]) << c.steps.dump();
        EXPECT_EQ(r["error"], c.result) << c.steps.dump();
        EXPECT_EQ(last_step(r)["ok"], false);
        EXPECT_EQ(r["state"]["headless_browser"], false);
    }
    // An empty steps array is refused before anything runs: the result holds only ok, error and an
    // empty steps array, with no "state" key.
    EXPECT_EQ(run_structured_task(Json{{"steps", Json::array()}}, services),
              (Json{{"ok", false}, {"error", "empty browser_task steps"}, {"steps", Json::array()}}));
    // A free-text task made only of spaces counts as empty.
    EXPECT_EQ(run_task(Json("  "), services), "empty browser task");
}

// Index 7 is beyond the three search results, so open_result takes the last one, and its result
// reports index 2.
TEST_F(BrowserTaskTest, SearchOpenFetchAndSubmitAForm) {
    Json r = run(Json::array({{{"action", "search"}, {"query", "garden tools"}},
                              {{"action", "open_result"}, {"index", 7}},
                              {{"action", "fetch"}},
                              {{"action", "submit_form"}, {"fields", {{"who", "bob"}}}}}));
    ASSERT_TRUE(r["ok"]) << r.dump(2);
    const Json& search = r["steps"][0]["result"];
    // The redirector link is decoded; links that are not web addresses are skipped.
    EXPECT_EQ(search["count"], 3);
    EXPECT_EQ(search["results"][0],
              (Json{{"title", "About page"}, {"url", site.url("/about")}, {"snippet", ""}}));
    EXPECT_EQ(r["steps"][1]["result"],
              (Json{{"index", 2}, {"url", site.url("/form")}, {"title", "Form page"}}));
    // A fetch with no url reads the current page, which the plan records as "fetch: current_url".
    EXPECT_EQ(r["steps"][2]["result"]["title"], "Form");
    EXPECT_EQ(r["steps"][2]["result"]["status_code"], 200);
    const Json& submitted = r["steps"][3]["result"];
    EXPECT_EQ(submitted["method"], "POST");
    // The form's action carries its own query string, which is kept on the POST address.
    EXPECT_EQ(submitted["url"], site.url("/submit?src=form&v=1"));
    // Field names are listed sorted, while the posted body keeps the form's order; the hidden
    // token and the default values are sent, and only who is replaced by the given "bob".
    EXPECT_EQ(submitted["submitted_fields"], Json::array({"note", "pick", "token", "who"}));
    auto posts = site.requests_to("/submit");
    ASSERT_EQ(posts.size(), 1u);
    // The default note "a b" is encoded with %20, not '+', and the empty pick field is still sent
    // as "pick=".
    EXPECT_EQ(posts[0].body, "token=t-123&who=bob&note=a%20b&pick=");
    auto search_req = site.requests_to("/html/");
    ASSERT_EQ(search_req.size(), 1u);
    // The search is posted to the /html/ endpoint as a form body and carries the fixed
    // Accept-Language header.
    EXPECT_EQ(search_req[0].body, "q=garden%20tools");
    EXPECT_EQ(search_req[0].header("accept-language"), "en-US,en;q=0.9");
    EXPECT_EQ(r["plan"],
              Json::array({"search: garden tools", "open_result", "fetch: current_url", "submit_form"}));
    EXPECT_EQ(r["state"]["current_url"], site.url("/submit?src=form&v=1"));
    EXPECT_EQ(r["state"]["last_title"], "Submitted");
}

// Cookie jars of web sessions that still exist and hold `token` (a value only one test run uses, so that
// sessions of other tests running beside this one do not count).
std::size_t session_jars_holding(const std::string& token) {
    // Looks in both /dev/shm and /tmp; the error_code keeps a missing or unreadable folder from
    // throwing and simply contributes no entries.
    std::size_t n = 0;
    for (const char* dir : {"/dev/shm", "/tmp"}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            if (e.path().filename().string().rfind("dozude-session-", 0) != 0) continue;
            std::ifstream jar(e.path() / "cookies.txt");
            std::string text((std::istreambuf_iterator<char>(jar)), std::istreambuf_iterator<char>());
            if (text.find(token) != std::string::npos) ++n;
        }
    }
    return n;
}

TEST_F(BrowserTaskTest, SessionCookiesAndHeaders) {
    // Process id plus a random number makes the cookie value unique to this run, so jars left by
    // parallel tests do not match it.
    const std::string token = "m" + std::to_string(::getpid()) + "x" + std::to_string(std::random_device{}());
    Json r = run(
        Json::array({{{"action", "fetch"}, {"url", site.url("/cookie/set")}},
                     {{"action", "set_cookie"}, {"name", "manual"}, {"value", token}},
                     {{"action", "set_header"}, {"name", "X-Test"}, {"value", "session"}},
                     {{"action", "fetch"}, {"url", site.url("/echo")}},
                     {{"action", "fetch"}, {"url", site.url("/echo")}, {"headers", {{"X-Other", "1"}}}}}));
    ASSERT_TRUE(r["ok"]) << r.dump(2);
    std::string with_session = r["steps"][3]["result"]["text_preview"];
    // The sid cookie set by the server on the first fetch is sent again on later requests in the
    // same task.
    EXPECT_NE(with_session.find("sid=abc123"), std::string::npos) << with_session;
    EXPECT_NE(with_session.find("manual=" + token), std::string::npos) << with_session;
    EXPECT_NE(with_session.find("x=session"), std::string::npos) << with_session;
    // The default browser-like User-Agent is sent alongside the session values.
    EXPECT_NE(with_session.find("Chrome/123.0"), std::string::npos);
    // A step's own headers replace the session headers, over the defaults.
    std::string own = r["steps"][4]["result"]["text_preview"];
    // Ending in an empty "x=" entry shows that X-Test did not keep its session value once the step
    // supplied headers of its own.
    EXPECT_EQ(own.substr(own.size() - 2), "x=") << own;
    EXPECT_NE(own.find("Chrome/123.0"), std::string::npos);

    // A second task starts with a fresh session.
    Json again = run(Json::array({{{"action", "fetch"}, {"url", site.url("/echo")}}}));
    // No sid reaches the server, so cookies from the earlier task did not carry over.
    EXPECT_EQ(again["steps"][0]["result"]["text_preview"].get<std::string>().find("sid="), std::string::npos);
    // The jars (cookies may be credentials) go with their sessions.
    EXPECT_EQ(session_jars_holding(token), 0u);
}

// Step 0 fails as optional and the task continues; step 2 fails without the flag, so step 3 never
// runs and executed_steps is 3.
TEST_F(BrowserTaskTest, OptionalFailuresContinue) {
    Json r = run(Json::array({{{"action", "fetch"}, {"url", site.url("/missing")}, {"optional", true}},
                              {{"action", "extract_links"}, {"url", site.url("/")}},
                              {{"action", "fetch"}, {"url", site.url("/missing")}},
                              {{"action", "fetch"}, {"url", site.url("/about")}}}));
    EXPECT_FALSE(r["ok"]);
    EXPECT_EQ(r["executed_steps"], 3);
    EXPECT_EQ(r["steps"][0]["ok"], false);
    EXPECT_NE(r["steps"][0]["result"].get<std::string>().find("HTTP 404"), std::string::npos);
    const Json& links = r["steps"][1]["result"];
    EXPECT_EQ(links["count"], 3);
    // Relative links are resolved against the page address, keeping both the query and the
    // fragment.
    EXPECT_EQ(links["links"][2]["url"], site.url("/docs/page.html?x=1#top"));
    EXPECT_EQ(r["error"], r["steps"][2]["result"]);
}

// Only the first step fetches a page; the later table and text steps work on that current page,
// and the format of each saved table follows the path's extension.
TEST_F(BrowserTaskTest, TablesTextAndDownloadsAreSaved) {
    fs::path out = rt->work / "out";
    Json steps = Json::array(
        {{{"action", "extract_tables"}, {"url", site.url("/table")}},
         {{"action", "extract_tables"}, {"path", (out / "t.csv").string()}},
         {{"action", "extract_tables"}, {"path", (out / "t.txt").string()}},
         {{"action", "extract_tables"}, {"path", (out / "t.json").string()}},
         {{"action", "extract_tables"}, {"path", (out / "t.md").string()}},
         {{"action", "save_text"}, {"path", (out / "page.html").string()}, {"format", "html"}},
         {{"action", "save_text"}, {"path", (out / "page.txt").string()}},
         {{"action", "download"}, {"url", site.url("/files/final.txt")}, {"folder", out.string()}}});
    Json r = run(steps);
    ASSERT_TRUE(r["ok"]) << r.dump(2);
    EXPECT_EQ(r["steps"][0]["result"]["count"], 2);
    // preview[0][1] is the second row of the first table, as an object keyed by the header cells.
    EXPECT_EQ(r["steps"][0]["result"]["preview"][0][1], (Json{{"Name", "Café, \"best\""}, {"Price", "4"}}));
    // The CSV starts with the UTF-8 byte order mark, ends each row with CRLF, and encloses a field
    // holding commas or quotes in quotes, doubling the inner ones; the .txt file gets the same
    // bytes.
    const std::string csv = "\xEF\xBB\xBFName,Price\r\nTea,3\r\n\"Café, \"\"best\"\"\",4\r\n";
    EXPECT_EQ(read_file(out / "t.csv"), csv);
    EXPECT_EQ(read_file(out / "t.txt"), csv);
    EXPECT_EQ(Json::parse(read_file(out / "t.json"))[1]["Name"], "Café, \"best\"");
    EXPECT_EQ(read_file(out / "t.md").substr(0, 16), "| Name | Price |");
    // When a path is given, the step returns only the table count and the path written.
    EXPECT_EQ(r["steps"][1]["result"], (Json{{"count", 2}, {"path", (out / "t.csv").string()}}));
    EXPECT_NE(read_file(out / "page.html").find("<table>"), std::string::npos);
    // The plain-text save has the markup stripped, while the html format keeps it.
    EXPECT_EQ(read_file(out / "page.txt").find("<table>"), std::string::npos);
    EXPECT_EQ(r["steps"][6]["result"], "saved: " + (out / "page.txt").string());
    EXPECT_EQ(r["state"]["downloads"], Json::array({(out / "final.txt").string()}));
    // Six files come from four table saves and two text saves; the download is listed separately,
    // under "downloads".
    EXPECT_EQ(r["state"]["saved_files"].size(), 6u);

    Json none = run(Json::array({{{"action", "extract_tables"},
                                  {"url", site.url("/about")},
                                  {"path", (out / "none.csv").string()}}}));
    // A page without tables fails the step, so no file is written to the given path.
    EXPECT_EQ(none["error"], "no tables");
}

TEST_F(BrowserTaskTest, SpreadsheetsGetOneSheetPerTable) {
    platform::RunOptions probe;
    probe.argv = {platform::program_path("python3"), "-c", "import openpyxl"};
    // The workbook check needs python3 with openpyxl, and the test is skipped when the import
    // fails.
    if (platform::run_process(probe).exit_code != 0) GTEST_SKIP() << "python3-openpyxl is not installed";
    fs::path xlsx = rt->work / "tables.xlsx";
    Json r = run(
        Json::array({{{"action", "extract_tables"}, {"url", site.url("/table")}, {"path", xlsx.string()}}}));
    ASSERT_TRUE(r["ok"]) << r.dump(2);
    platform::RunOptions reader;
    reader.argv = {platform::program_path("python3"), "-c",
                   "import openpyxl,sys; wb=openpyxl.load_workbook(sys.argv[1]); "
                   "print(wb.sheetnames, [c.value for c in wb['Table1'][3]])",
                   xlsx.string()};
    // Each table becomes its own sheet; openpyxl rows start at 1, so row 3 of Table1 is the second
    // data row under the header.
    EXPECT_EQ(trim(platform::run_process(reader).out), "['Table1', 'Table2'] ['Café, \"best\"', '4']");
}

TEST_F(BrowserTaskTest, RuntimeResolvesStepPathsAndRefusesProtectedOnes) {
    // Unlike run_structured_task, the runtime entry resolves step paths: the relative save_path
    // becomes an absolute file, and a protected path is refused before anything is written.
    OpResult r = execute_browser_task_runtime(
        Json{{"steps",
              {{{"action", "fetch"}, {"url", site.url("/about")}, {"save_path", "outputs/about.txt"}}}}},
        services);
    ASSERT_TRUE(r.ok) << r.result.dump();
    EXPECT_EQ(r.result["state"]["saved_files"].size(), 1u);
    fs::path saved = r.result["state"]["saved_files"][0].get<std::string>();
    EXPECT_TRUE(saved.is_absolute());
    // The saved text is the fetched page's title and body text.
    EXPECT_EQ(read_file(saved), "About About this site");
    OpResult refused = execute_browser_task_runtime(
        Json{{"steps", {{{"action", "save_text"}, {"path", "/etc/dozude-note.txt"}}}}}, services);
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(fs::exists("/etc/dozude-note.txt"));
}

// Without a model, free text opens an address found in it; failing that, a host-like word opened
// over https; failing both, a search on the site for the whole text.
TEST_F(BrowserTaskTest, TextTasksWithoutAModelOpenTheBestGuess) {
    struct Case {
        std::string text;
        std::string answer;
    } cases[] = {
        {"please see https://example.test/a?b=1 now", "opened url: https://example.test/a?b=1"},
        {"Open docs.python.org/3/library", "opened host: https://docs.python.org/3/library"},
        {"weather in Taipei", "opened search: " + site.url("/search?q=weather%20in%20Taipei")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run_task(Json(c.text), services), c.answer);
    // A plain string given as a step becomes a browser_use step whose "step" holds that text.
    Json r = run(Json::array({"weather in Taipei"}));
    EXPECT_TRUE(r["ok"]);
    EXPECT_EQ(r["steps"][0]["action"], "browser_use");
    EXPECT_EQ(r["steps"][0]["step"], "weather in Taipei");
    // The opener runs detached, so two of them may write their lines in either order.
    auto sorted_lines = [](const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    // Four lines are expected because the three text tasks open one each and the string step opens
    // the search again, which is why that address appears twice.
    EXPECT_EQ(sorted_lines(opened(4)),
              sorted_lines("https://example.test/a?b=1\nhttps://docs.python.org/3/library\n" +
                           site.url("/search?q=weather%20in%20Taipei") + "\n" +
                           site.url("/search?q=weather%20in%20Taipei") + "\n"));
}

class BrowserAgentTest : public BrowserTaskTest {
  protected:
    void SetUp() override {
        BrowserTaskTest::SetUp();
        // The key file names one provider that points at the mock, and an attempt limit of 1 means
        // a failing reply is not retried.
        Json doc{{"active_provider", "openai"},
                 {"providers", {{"openai", mock.apikey_entry("openai", {"sk-agent-test"})}}},
                 {"routing", {{"provider_attempt_limit", 1}}}};
        dz::testing::write_file(providers::apikey_file_path(), doc.dump(2));
        // Chat requests go through the real provider routing, so the mock's scripted replies reach
        // the agent unchanged.
        services.chat = [](const std::string& prompt) {
            providers::ChatResult r = providers::ai_chat(prompt);
            return ChatReply{r.ok, r.text, r.error};
        };
    }
    dz::testing::MockChatProvider mock;
};

TEST_F(BrowserAgentTest, TheModelBrowsesOneStepPerTurnAndAnswers) {
    // Replies are matched to turns by a text in the prompt; turn 2 wraps its JSON in prose, so the
    // step object is found inside a longer reply.
    mock.script({.prompt_contains = "Turn 1 of",
                 .text = Json{{"step", {{"action", "fetch"}, {"url", site.url("/table")}}}}.dump()});
    mock.script({.prompt_contains = "Turn 2 of",
                 .text = "Sure: {\"step\": {\"action\": \"download\", \"url\": \"" +
                         site.url("/files/final.txt") + "\"}}"});
    mock.script({.prompt_contains = "Turn 3 of", .text = "{\"done\": true, \"answer\": \"Tea costs 3\"}"});
    Json r = run(Json::array({{{"action", "browser_use"}, {"task", "How much is tea?"}}}));
    ASSERT_TRUE(r["ok"]) << r.dump(2);
    EXPECT_EQ(r["steps"][0]["result"], "Tea costs 3");
    auto chats = mock.chat_requests();
    ASSERT_EQ(chats.size(), 3u);
    std::string second = dz::testing::MockChatProvider::request_prompt(chats[1]);
    EXPECT_NE(second.find("How much is tea?"), std::string::npos);
    // The second prompt repeats the task and includes the page text fetched on turn 1.
    EXPECT_NE(second.find("Tea 3 Café"), std::string::npos) << second;
    std::string third = dz::testing::MockChatProvider::request_prompt(chats[2]);
    // The agent may not download; the refusal goes into the next prompt instead of ending the
    // task.
    EXPECT_NE(third.find("operation not available to the browser agent: download"), std::string::npos)
        << third.substr(third.find("Steps so far"));
    // No download request reached the site, and nothing was opened as a fallback, because the
    // model gave an answer.
    EXPECT_TRUE(site.requests_to("/files/").empty());
    EXPECT_EQ(opened(), "");
}

TEST_F(BrowserAgentTest, TurnsAreBounded) {
    // With the limit at 3 and the mock always asking for another fetch, the agent stops after
    // exactly three chat requests.
    with_settings([](WebtoolsSettings& s) { s.browser_agent_max_turns = 3; });
    mock.set_default_text(Json{{"step", {{"action", "fetch"}, {"url", site.url("/about")}}}}.dump());
    Json r = run(Json::array({{{"action", "agent"}, {"prompt", "loop forever"}}}));
    EXPECT_FALSE(r["ok"]);
    EXPECT_EQ(r["error"], "browser agent gave no answer within 3 turns");
    EXPECT_EQ(mock.chat_requests().size(), 3u);
}

TEST_F(BrowserAgentTest, NoAnsweringModelFallsBackToOpening) {
    // The provider answers 401, so with one attempt there is no model reply and the agent falls
    // back to opening a guess from the task text.
    mock.script({.status = 401, .body = "{\"error\":{\"message\":\"bad key\"}}"});
    Json r = run(Json::array({{{"action", "interactive"}, {"task", "open example.test"}}}));
    EXPECT_TRUE(r["ok"]) << r.dump(2);
    EXPECT_EQ(r["steps"][0]["result"], "opened host: https://example.test");
    EXPECT_EQ(opened(1), "https://example.test\n");
}

} // namespace
} // namespace dz::webtools::test
