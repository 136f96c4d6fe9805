// Cost of browser tasks against the loopback web site. "Task10" runs a ten-step HTTP-only task;
// "SiteOnly10" makes the same ten requests with the bare HTTP client, so the difference is the task's own
// overhead (session, parsing, state). The headless page is measured apart: its first step (Chromium start)
// and a later step on an open page.
#include "core/http.hpp"
#include "support/temp_runtime.hpp"
#include "support/web_site.hpp"
#include "webtools/browser_task.hpp"
#include "webtools/headless_browser.hpp"
#include "webtools/settings.hpp"

#include <benchmark/benchmark.h>

namespace {

using dz::Json;

// `site` is declared before `rt`, so the loopback site is built first. The constructor then points
// both search bases at it, so search steps never leave the machine.
struct Fixture {
    dz::testing::WebSite site;
    dz::testing::TempRuntime rt;
    Fixture() {
        dz::webtools::WebtoolsSettings s;
        s.web_search_base = site.url();
        s.bing_images_base = site.url();
        dz::webtools::set_webtools_settings(s);
    }
};

// A function-local static, built on first use and shared by all four benchmarks, so one site and
// one runtime serve every run in the process.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// The steps without a URL (open_result, fetch, extract_forms, submit_form, extract_links) depend
// on the page reached by the steps before them, so their order matters. The download goes into the
// runtime's work folder with overwrite on, so repeated iterations can write the same file.
Json ten_steps(Fixture& f) {
    std::string folder = (f.rt.work / "bench").string();
    return Json{{"steps",
                 {{{"action", "search"}, {"query", "garden"}},
                  {{"action", "open_result"}, {"index", 2}},
                  {{"action", "fetch"}},
                  {{"action", "extract_forms"}},
                  {{"action", "submit_form"}, {"fields", {{"who", "bench"}}}},
                  {{"action", "extract_tables"}, {"url", f.site.url("/table")}},
                  {{"action", "fetch"}, {"url", f.site.url("/")}},
                  {{"action", "extract_links"}},
                  {{"action", "request"}, {"url", f.site.url("/echo")}},
                  {{"action", "download"},
                   {"url", f.site.url("/files/final.txt")},
                   {"path", folder + "/final.txt"},
                   {"overwrite", true}},
                  {{"action", "fetch"}, {"url", f.site.url("/about")}}}}};
}

// The same task JSON runs with default services in every iteration. A result whose `ok` is false
// skips the benchmark with the full result as the message.
void BM_Task10(benchmark::State& state) {
    Fixture& f = fixture();
    Json task = ten_steps(f);
    for (auto _ : state) {
        Json r = dz::webtools::run_structured_task(task, dz::webtools::WebtoolsServices{});
        if (!r["ok"].get<bool>()) state.SkipWithError(r.dump().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_Task10)->Unit(benchmark::kMillisecond);

void BM_SiteOnly10(benchmark::State& state) {
    Fixture& f = fixture();
    // Each pair is an HTTP method and a site path. The loop below builds a fresh request for each
    // one in every iteration.
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"POST", "/html/"}, {"GET", "/form"}, {"POST", "/submit"},         {"GET", "/table"},
        {"GET", "/"},       {"GET", "/echo"}, {"GET", "/files/final.txt"}, {"GET", "/about"}};
    for (auto _ : state) {
        for (const auto& [method, path] : calls) {
            dz::http::Request req;
            req.method = method;
            req.url = f.site.url(path);
            // Every POST, including the one to /submit, carries the same `q=garden` body.
            req.body = method == "POST" ? "q=garden" : "";
            // As the task sends them: a browser-like agent, and a form body typed as one.
            req.headers = {{"User-Agent", dz::webtools::kBrowserUserAgent},
                           {"Accept-Language", "en-US,en;q=0.9"}};
            if (method == "POST")
                req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
            auto r = dz::http::send(req);
            benchmark::DoNotOptimize(r);
        }
    }
}
BENCHMARK(BM_SiteOnly10)->Unit(benchmark::kMillisecond);

// Each iteration starts a new headless browser and loads /about. Closing it runs with timing
// paused, so only the start and the first page load are timed.
void BM_FirstInteractiveStep(benchmark::State& state) {
    Fixture& f = fixture();
    if (!dz::webtools::headless_browser_available()) {
        state.SkipWithError("chromium and chromedriver are not installed");
        return;
    }
    for (auto _ : state) {
        dz::webtools::HeadlessBrowser page;
        std::string error;
        // `go` signals failure by returning a non-empty string, so an empty result means the page
        // loaded.
        if (!page.start(true, error) || !page.go(f.site.url("/about"), 30).empty())
            state.SkipWithError(error.c_str());
        state.PauseTiming();
        page.close();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstInteractiveStep)->Unit(benchmark::kMillisecond)->Iterations(3);

// The browser is started once, outside the loop, so no timed iteration includes a start.
void BM_LaterInteractiveStep(benchmark::State& state) {
    Fixture& f = fixture();
    if (!dz::webtools::headless_browser_available()) {
        state.SkipWithError("chromium and chromedriver are not installed");
        return;
    }
    dz::webtools::HeadlessBrowser page;
    std::string error;
    if (!page.start(true, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::string url = f.site.url("/interactive");
    int i = 0;
    for (auto _ : state) {
        // One step each: load a simple page, type, click and read, in turn.
        switch (i++ % 4) {
        case 0:
            page.go(url, 30);
            break;
        case 1:
            page.fill("#name", "bench", 5);
            break;
        case 2:
            page.click("#go", 5);
            break;
        default: {
            std::string text;
            page.element_text("#out", text);
        }
        }
    }
    // Runs after the timed loop has ended, so closing the browser is not measured.
    page.close();
}
BENCHMARK(BM_LaterInteractiveStep)->Unit(benchmark::kMillisecond)->Iterations(40);

} // namespace
