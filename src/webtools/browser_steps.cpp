// The step operations of a browser task. Each answers (ok, result); errors thrown by a step become its
// failed result in the runner.
#include "core/text.hpp"
#include "platform/opener.hpp"
#include "webtools/browser_state.hpp"
#include "webtools/downloads.hpp"
#include "webtools/html.hpp"
#include "webtools/images.hpp"
#include "webtools/payload_fields.hpp"
#include "webtools/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace dz::webtools {

namespace fs = std::filesystem;

namespace {

using StepFn = std::function<StepOutcome(const Json& step, TaskState& state)>;

// ok and fail only pair the flag with a result, which may be a plain string or a JSON object.
StepOutcome ok(Json r) {
    return {true, std::move(r)};
}
StepOutcome fail(Json r) {
    return {false, std::move(r)};
}

// The raw value of a text field (not trimmed), for values typed into a page.
std::string raw_text_of(const Json& step, std::initializer_list<const char*> keys) {
    // Keys are tried in order, and a null value is skipped. A non-string value is rendered with
    // text_form, so {"text": 42} types "42". Whitespace is kept because typed input may need it.
    for (const char* k : keys) {
        const Json* v = json_get(step, k);
        if (!v || v->is_null()) continue;
        return v->is_string() ? v->get<std::string>() : text_form(*v);
    }
    return "";
}

double step_timeout(const Json& step) {
    // Defaults to 30 seconds. {"timeout": 1} becomes 5 and {"timeout": 600} becomes 120.
    return std::clamp(number_in(step, "timeout", 30), 5.0, 120.0);
}

std::string unavailable(const std::string& op) {
    return "headless browser is not available for " + op;
}

http::Headers request_headers(const Json& step, const TaskState& state) {
    const Json* h = json_get(step, "headers");
    // A step's own headers object replaces the session headers entirely; the two are not merged.
    return headers_from_json(h && h->is_object() ? *h : state.session_headers);
}

// Makes a fetched page the task's current page. Its forms are re-extracted (12 by default), so a
// later submit_form's form_index refers to this page.
void take_page(TaskState& state, const FetchResult& r, std::size_t form_limit = 12) {
    state.current_url = r.url;
    state.last_html = r.body;
    state.last_text = clean_html_text(r.body);
    state.last_title = html_title(r.body);
    state.last_forms = extract_forms(r.body, r.url, form_limit);
}

// The open page's address, title, HTML and text become the task's.
void take_snapshot(TaskState& state) {
    // Requires a started page, and callers check st.page first. last_forms is not refreshed here,
    // so it may still describe an earlier page unless the caller extracts forms again, as
    // step_fetch does.
    state.current_url = state.page->current_url();
    state.last_title = state.page->title();
    state.last_html = state.page->page_source();
    state.last_text = clean_html_text(state.last_html);
}

void write_text_file(const fs::path& path, const std::string& text) {
    // Errors creating the directories are ignored through ec. A directory that could not be made
    // shows up as the stream failing, which throws.
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string waited(double seconds) {
    // Blocks the calling thread for the whole duration.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return fmt::format("waited {:.2f}s", seconds);
}

// Results of the HTML search page: anchors of class "result__a", whose links may go through the engine's
// redirector ("...?uddg={encoded target}").
Json search_results(const std::string& html, const std::string& page_url, std::size_t limit) {
    Json out = Json::array();
    for (const auto& el : elements_with_class(html, "a", "result__a")) {
        if (out.size() >= limit) break;
        auto it = el.attrs.find("href");
        if (it == el.attrs.end()) continue;
        std::string href = it->second;
        if (auto pos = href.find("uddg="); pos != std::string::npos) {
            std::string v = href.substr(pos + 5);
            href = percent_decode(v.substr(0, v.find('&')), true);
        } else {
            href = resolve_url(page_url, href);
        }
        // Anything that is not http(s) after resolution, such as a javascript: link, is dropped.
        // The limit counts only the links kept.
        if (href.rfind("http://", 0) != 0 && href.rfind("https://", 0) != 0) continue;
        out.push_back(Json{{"title", clean_html_text(el.inner_html)}, {"url", href}, {"snippet", ""}});
    }
    return out;
}

// Posts the query as form data to the configured search base's /html/ path. The limit defaults to
// 5 and is clamped to 1-20.
StepOutcome step_search(const Json& step, TaskState& st) {
    std::string query = first_text(step, {"query", "keywords"});
    if (query.empty()) return fail("query required");
    std::size_t limit = static_cast<std::size_t>(std::clamp(number_in(step, "limit", 5), 1.0, 20.0));
    std::string url = webtools_settings().web_search_base + "/html/";
    FetchResult r = st.session.request("POST", url, request_headers(step, st), "q=" + http::url_encode(query),
                                       "application/x-www-form-urlencoded", 30);
    if (!r.ok) return fail(r.error);
    Json results = search_results(r.body, r.url, limit);
    // The stored results are replaced even by an empty list. Only a non-empty list moves
    // current_result and current_url. The last page's HTML and text are left as they were.
    st.search_results = results;
    if (!results.empty()) {
        st.current_result = results[0];
        st.current_url = results[0]["url"];
    }
    return ok(Json{{"query", query}, {"count", results.size()}, {"results", results}});
}

StepOutcome step_search_images(const Json& step, TaskState& st) {
    std::string query = first_text(step, {"query", "keywords"});
    if (query.empty()) return fail("query required");
    // The provider defaults to "bing". Files fetched through download_top are appended to the
    // task's downloads.
    Json p{{"query", query},
           {"limit", std::clamp(number_in(step, "limit", 5), 1.0, 20.0)},
           {"download_top", number_in(step, "download_top", 0)},
           {"folder", first_text(step, {"folder"})},
           {"path", first_text(step, {"path"})},
           {"provider", first_text(step, {"provider"}).empty() ? "bing" : first_text(step, {"provider"})},
           {"timeout", number_in(step, "timeout", 30)}};
    OpResult r = search_web_images(p, &st.session);
    if (!r.ok) return fail(r.result);
    st.search_results = r.result["results"];
    if (!st.search_results.empty()) {
        st.current_result = st.search_results[0];
        std::string page = json_str(st.current_result, "page_url");
        // The result's page_url is preferred as the current URL, and image_url is used only when
        // that is empty.
        st.current_url = page.empty() ? json_str(st.current_result, "image_url") : page;
    }
    if (r.result.contains("downloaded"))
        for (const auto& f : r.result["downloaded"])
            st.downloads.push_back(f);
    return ok(r.result);
}

StepOutcome step_goto(const Json& step, TaskState& st) {
    // Unlike the other interactive steps, a missing page is reported as an unsupported action.
    if (!st.page) return fail("unsupported browser_task action: " + step_operation(step));
    std::string url = first_text(step, {"url"});
    // With no URL given, goto navigates to the current URL again.
    if (url.empty()) url = st.current_url;
    if (url.empty()) return fail("url required");
    if (std::string e = st.page->go(url, step_timeout(step)); !e.empty()) return fail(e);
    take_snapshot(st);
    return ok(Json{{"url", st.current_url}, {"title", st.last_title}});
}

StepOutcome step_click(const Json& step, TaskState& st) {
    if (!st.page) return fail(unavailable("click"));
    std::string selector = first_text(step, {"selector"});
    if (selector.empty()) return fail("selector required");
    if (std::string e = st.page->click(selector, step_timeout(step)); !e.empty()) return fail(e);
    // The snapshot after the click records any navigation the click caused.
    take_snapshot(st);
    return ok(Json{{"clicked", selector}, {"url", st.current_url}});
}

StepOutcome step_fill(const Json& step, TaskState& st) {
    if (!st.page) return fail(unavailable("fill"));
    std::string selector = first_text(step, {"selector"});
    if (selector.empty()) return fail("selector required");
    std::string value = raw_text_of(step, {"text", "value"});
    // No snapshot is taken, so the task's URL and text stay as they were before the fill.
    if (std::string e = st.page->fill(selector, value, step_timeout(step)); !e.empty()) return fail(e);
    return ok(Json{{"filled", selector}, {"value_preview", cp_prefix(value, 120)}});
}

StepOutcome step_press(const Json& step, TaskState& st) {
    if (!st.page) return fail(unavailable("press"));
    std::string key = raw_text_of(step, {"key", "keys"});
    // The key is tested after trimming but passed on untrimmed. An empty selector is passed to
    // press as is.
    if (trim(key).empty()) return fail("key required");
    std::string selector = first_text(step, {"selector"});
    if (std::string e = st.page->press(selector, key, step_timeout(step)); !e.empty()) return fail(e);
    return ok(Json{{"pressed", key}, {"selector", selector}});
}

StepOutcome step_wait_for(const Json& step, TaskState& st) {
    if (!st.page) return fail(unavailable("wait_for"));
    std::string selector = first_text(step, {"selector"});
    if (!selector.empty()) {
        // With a selector, the wait is clamped to 1-120 seconds, a lower floor than step_timeout's
        // 5. Without one, it is a plain sleep of "seconds" (default 1, 0-60), and a page is still
        // required.
        double t = std::clamp(number_in(step, "timeout", 30), 1.0, 120.0);
        if (std::string e = st.page->wait_for(selector, t); !e.empty()) return fail(e);
        return ok(Json{{"waited_for", selector}});
    }
    return ok(waited(std::clamp(number_in(step, "seconds", 1), 0.0, 60.0)));
}

StepOutcome step_extract_text(const Json& step, TaskState& st) {
    if (!st.page) return fail(unavailable("extract_text"));
    std::string selector = first_text(step, {"selector"});
    std::string text;
    // With a selector, only that element's text is read and the task state is untouched. Without
    // one, a snapshot of the whole page replaces the task's page fields.
    if (!selector.empty()) {
        if (std::string e = st.page->element_text(selector, text); !e.empty()) return fail(e);
    } else {
        take_snapshot(st);
        text = st.last_text;
    }
    std::string path = first_text(step, {"path", "save_path"});
    if (!path.empty()) {
        // A write failure throws, and the step fails through its caller. When nothing is saved,
        // the result's path is empty.
        write_text_file(path, text);
        st.saved_files.push_back(path);
    }
    return ok(Json{{"text_preview", cp_prefix(text, 320)}, {"path", path}});
}

StepOutcome step_screenshot(const Json& step, TaskState& st) {
    if (!st.page) return fail(unavailable("screenshot"));
    std::string path = first_text(step, {"path", "save_path"});
    if (path.empty()) return fail("path required");
    // full_page is true when the key is absent, so only an explicit false gives a viewport-only
    // shot.
    bool full = !step.contains("full_page") || json_bool(step, "full_page", true);
    if (std::string e = st.page->screenshot(path, full); !e.empty()) return fail(e);
    return ok(Json{{"path", path}});
}

StepOutcome step_close_browser(const Json&, TaskState& st) {
    // Succeeds even when no page is open, so closing twice is harmless.
    if (st.page) {
        st.page->close();
        st.page.reset();
    }
    return ok("browser closed");
}

StepOutcome step_open_result(const Json& step, TaskState& st) {
    if (!st.search_results.is_array() || st.search_results.empty())
        return fail("no search results available");
    long n = static_cast<long>(st.search_results.size());
    // The earlier check guarantees n >= 1. With 4 results, index 9 becomes 3 and -2 becomes 0.
    long index = std::clamp(static_cast<long>(number_in(step, "index", 0)), 0L, n - 1);
    st.current_result = st.search_results[static_cast<std::size_t>(index)];
    std::string url = first_text(st.current_result, {"url", "page_url", "image_url"});
    st.current_url = url;
    // Without "open": true the step only selects the result. With it, an interactive request on a
    // machine with a browser loads the page headlessly and snapshots it. Otherwise a web URL goes
    // to the desktop's default opener, and the task gets no page text.
    if (json_bool(step, "open") && !url.empty()) {
        if (st.browser_available && json_bool(step, "interactive")) {
            if (!st.page) {
                auto page = std::make_unique<HeadlessBrowser>();
                std::string error;
                if (!page->start(st.headless, error)) return fail(error);
                st.page = std::move(page);
            }
            if (std::string e = st.page->go(url, step_timeout(step)); !e.empty()) return fail(e);
            take_snapshot(st);
        } else if (is_web_url(url)) {
            platform::open_with_default(url);
        }
    }
    return ok(Json{{"index", index}, {"url", url}, {"title", json_str(st.current_result, "title")}});
}

// Saves the last page (HTML or text) when the step names a file.
void save_if_asked(const Json& step, TaskState& st, std::initializer_list<const char*> keys) {
    std::string path = first_text(step, keys);
    if (path.empty()) return;
    // A format of "html", in any case, saves the last HTML; any other value or none saves the last
    // text.
    write_text_file(path, to_lower(first_text(step, {"format"})) == "html" ? st.last_html : st.last_text);
    st.saved_files.push_back(path);
}

StepOutcome step_fetch(const Json& step, TaskState& st) {
    std::string url = first_text(step, {"url"});
    long status = 200;
    // The live page is read when one is open and the step asks for interactive, gives no URL, or
    // names the current URL. In that case no request is made and status_code stays 200.
    if (st.page && (json_bool(step, "interactive") || url.empty() || url == st.current_url)) {
        take_snapshot(st);
        st.last_forms = extract_forms(st.last_html, st.current_url, 12);
    } else {
        // Otherwise it GETs the given URL, or the current one, and the response becomes the
        // current page.
        if (url.empty()) url = st.current_url;
        if (url.empty()) return fail("url required");
        FetchResult r = st.session.request("GET", url, request_headers(step, st), "", "", step_timeout(step));
        if (!r.ok) return fail(r.error);
        take_page(st, r);
        status = r.status;
    }
    save_if_asked(step, st, {"save_path", "path"});
    return ok(Json{{"url", st.current_url},
                   {"title", st.last_title},
                   {"status_code", status},
                   {"text_preview", cp_prefix(st.last_text, 280)}});
}

StepOutcome step_request(const Json& step, TaskState& st) {
    std::string method = to_upper(first_text(step, {"method"}));
    if (method.empty()) method = "GET";
    std::string url = first_text(step, {"url"});
    if (url.empty()) url = st.current_url;
    if (url.empty()) return fail("url required");
    std::string body, type;
    // A json body takes precedence over data. An object in data is form-encoded, a string is sent
    // as is, and any other value is dumped. With neither, no body or content type is sent. The
    // method defaults to GET.
    if (const Json* j = json_get(step, "json"); j && !j->is_null()) {
        body = j->dump();
        type = "application/json";
    } else if (const Json* d = json_get(step, "data"); d && !d->is_null()) {
        body = d->is_object() ? form_encode(*d) : (d->is_string() ? d->get<std::string>() : d->dump());
        type = "application/x-www-form-urlencoded";
    }
    FetchResult r =
        st.session.request(method, url, request_headers(step, st), body, type, step_timeout(step));
    if (!r.ok) return fail(r.error);
    take_page(st, r);
    return ok(Json{{"method", method},
                   {"url", st.current_url},
                   {"title", st.last_title},
                   {"status_code", r.status},
                   {"text_preview", cp_prefix(st.last_text, 280)}});
}

StepOutcome step_set_cookie(const Json& step, TaskState& st) {
    std::string name = first_text(step, {"name"});
    if (name.empty()) return fail("cookie name required");
    std::string domain = first_text(step, {"domain"});
    // The value is kept raw, and an empty domain is passed on unchanged.
    st.session.set_cookie(name, raw_text_of(step, {"value"}), domain);
    return ok(Json{{"cookie", name}, {"domain", domain}, {"ok", true}});
}

StepOutcome step_set_header(const Json& step, TaskState& st) {
    std::string name = first_text(step, {"name"});
    if (name.empty()) return fail("header name required");
    std::string value = raw_text_of(step, {"value"});
    // Stored headers apply to every later step that gives no headers object of its own, including
    // downloads.
    st.session_headers[name] = value;
    return ok(Json{{"header", name}, {"value", value}});
}

// The HTML to read: the last page, else the open page, else a fetch of the step's or the current URL.
std::optional<std::string> page_html(const Json& step, TaskState& st, std::string& error, bool use_page) {
    // The stored HTML wins whenever there is any, so the step's url is used only when no page has
    // been read yet. extract_forms passes use_page false, which skips the live page and goes to a
    // fetch.
    if (!st.last_html.empty()) return st.last_html;
    if (use_page && st.page) {
        take_snapshot(st);
        return st.last_html;
    }
    std::string url = first_text(step, {"url"});
    if (url.empty()) url = st.current_url;
    if (url.empty()) {
        error = "url required";
        return std::nullopt;
    }
    FetchResult r = st.session.request("GET", url, request_headers(step, st), "", "", step_timeout(step));
    if (!r.ok) {
        error = r.error;
        return std::nullopt;
    }
    take_page(st, r);
    return st.last_html;
}

StepOutcome step_extract_forms(const Json& step, TaskState& st) {
    std::string error;
    auto html = page_html(step, st, error, false);
    if (!html) return fail(error);
    // Replaces last_forms, which submit_form's form_index indexes. The limit defaults to 10 and is
    // clamped to 1-30.
    std::size_t limit = static_cast<std::size_t>(std::clamp(number_in(step, "limit", 10), 1.0, 30.0));
    st.last_forms = extract_forms(*html, st.current_url, limit);
    return ok(Json{{"count", st.last_forms.size()}, {"forms", st.last_forms}});
}

StepOutcome step_submit_form(const Json& step, TaskState& st) {
    std::size_t index = static_cast<std::size_t>(std::max(0.0, number_in(step, "form_index", 0)));
    // An out-of-range index gives an empty form. The action and method then fall back to the
    // step's values, the current URL and POST.
    Json form = index < st.last_forms.size() ? st.last_forms[index] : Json::object();
    std::string url = first_text(step, {"url", "action_url"});
    if (url.empty()) url = json_str(form, "action");
    if (url.empty()) url = st.current_url;
    if (url.empty()) return fail("form action url required");
    std::string method = to_upper(first_text(step, {"method"}));
    if (method.empty()) method = to_upper(json_str(form, "method"));
    if (method.empty()) method = "POST";
    Json values = Json::object();
    // The form's default values are sent unless the step's "fields" object overrides them. Keys
    // that the form lacks are added.
    if (form.contains("fields"))
        for (const auto& f : form["fields"])
            values[json_str(f, "name")] = f.value("value", Json(""));
    if (const Json* over = json_get(step, "fields"); over && over->is_object())
        for (const auto& [k, v] : over->items())
            values[k] = v;
    std::string body = form_encode(values);
    FetchResult r;
    if (method == "GET") {
        std::string target = url.substr(0, url.find('#'));
        target += (target.find('?') == std::string::npos ? "?" : "&") + body;
        r = st.session.request("GET", target, request_headers(step, st), "", "", step_timeout(step));
    } else {
        r = st.session.request(method, url, request_headers(step, st), body,
                               "application/x-www-form-urlencoded", step_timeout(step));
    }
    if (!r.ok) return fail(r.error);
    take_page(st, r);
    std::vector<std::string> names;
    for (const auto& [k, v] : values.items())
        names.push_back(k);
    std::sort(names.begin(), names.end());
    // The result lists at most 24 submitted field names, sorted.
    if (names.size() > 24) names.resize(24);
    return ok(Json{{"method", method},
                   {"url", st.current_url},
                   {"title", st.last_title},
                   {"status_code", r.status},
                   {"submitted_fields", names}});
}

StepOutcome step_extract_links(const Json& step, TaskState& st) {
    std::string error;
    auto html = page_html(step, st, error, true);
    if (!html) return fail(error);
    // The limit defaults to 10 and is clamped to 1-100. Unlike extract_forms, it may read the live
    // page when no HTML is stored.
    std::size_t limit = static_cast<std::size_t>(std::clamp(number_in(step, "limit", 10), 1.0, 100.0));
    Json links = extract_links(*html, st.current_url, limit);
    return ok(Json{{"count", links.size()}, {"links", links}});
}

StepOutcome step_download(const Json& step, TaskState& st) {
    std::string url = first_text(step, {"url", "image_url"});
    // The URL comes from the step, then the current URL, then the current result's image_url.
    if (url.empty()) url = st.current_url;
    if (url.empty() && st.current_result.is_object()) url = json_str(st.current_result, "image_url");
    if (url.empty()) return fail("url required");
    Json p{{"url", url},
           {"timeout", number_in(step, "timeout", 60)},
           {"open_after", json_bool(step, "open_after")}};
    for (const char* k : {"path", "folder"})
        if (!first_text(step, {k}).empty()) p[k] = first_text(step, {k});
    // Files go to "downloads" unless the step names a path or folder. Headers are the step's own
    // object, else the session headers.
    if (!p.contains("path") && !p.contains("folder")) p["folder"] = "downloads";
    if (json_bool(step, "overwrite")) p["overwrite"] = true;
    if (const Json* h = json_get(step, "headers"); h && h->is_object())
        p["headers"] = *h;
    else if (!st.session_headers.empty())
        p["headers"] = st.session_headers;
    OpResult r = download_files(p, &st.session);
    if (!r.ok) return fail(r.result);
    for (const auto& f : r.result["files"])
        st.downloads.push_back(f);
    return ok(r.result);
}

StepOutcome step_extract_tables(const Json& step, TaskState& st) {
    std::string html;
    std::string url = first_text(step, {"url"});
    // A URL given here is always fetched fresh and becomes the current page, unlike page_html,
    // which prefers the stored HTML.
    if (!url.empty()) {
        FetchResult r = st.session.request("GET", url, request_headers(step, st), "", "", step_timeout(step));
        if (!r.ok) return fail(r.error);
        take_page(st, r);
        html = r.body;
    } else {
        std::string error;
        auto h = page_html(step, st, error, true);
        if (!h) return fail(error);
        html = *h;
    }
    std::vector<HtmlTable> tables = extract_html_tables(html);
    std::string path = first_text(step, {"path", "save_path"});
    if (!path.empty()) {
        StepOutcome saved = save_tables(tables, path);
        if (saved.ok) st.saved_files.push_back(path);
        // A failed save is returned unchanged, carrying save_tables' failure text.
        return saved.ok ? ok(Json{{"count", tables.size()}, {"path", path}}) : saved;
    }
    Json preview = Json::array();
    // Without a path, the result previews the first 3 tables with up to 5 records each.
    for (std::size_t i = 0; i < tables.size() && i < 3; ++i)
        preview.push_back(table_records(tables[i], 5));
    return ok(Json{{"count", tables.size()}, {"preview", preview}});
}

StepOutcome step_save_text(const Json& step, TaskState& st) {
    std::string path = first_text(step, {"path", "save_path"});
    if (path.empty()) return fail("path required");
    // Writes the stored page without fetching. If no page has been read, the file is written
    // empty.
    save_if_asked(step, st, {"path", "save_path"});
    return ok("saved: " + path);
}

StepOutcome step_browser_use(const Json& step, TaskState& st) {
    // Recursion is prevented inside run_browser_agent, which falls back rather than nesting.
    std::string task = first_text(step, {"task", "prompt"});
    if (task.empty()) return fail("task required");
    return run_browser_agent(task, st);
}

StepOutcome step_wait(const Json& step, TaskState&) {
    // Sleeps for "seconds" (default 1, clamped to 0-60) and needs no page.
    return ok(waited(std::clamp(number_in(step, "seconds", 1), 0.0, 60.0)));
}

const std::map<std::string, StepFn, std::less<>>& step_table() {
    // Several names map to the same handler. Keys are lower-case because run_browser_step receives
    // an already lower-cased operation. The static table is built once, on first use.
    static const std::map<std::string, StepFn, std::less<>> table = {
        {"search", step_search},
        {"web_search", step_search},
        {"search_images", step_search_images},
        {"image_search", step_search_images},
        {"goto", step_goto},
        {"open", step_goto},
        {"open_url", step_goto},
        {"click", step_click},
        {"fill", step_fill},
        {"press", step_press},
        {"wait_for", step_wait_for},
        {"extract_text", step_extract_text},
        {"screenshot", step_screenshot},
        {"close_browser", step_close_browser},
        {"open_result", step_open_result},
        {"choose_result", step_open_result},
        {"use_result", step_open_result},
        {"fetch", step_fetch},
        {"fetch_page", step_fetch},
        {"read_page", step_fetch},
        {"request", step_request},
        {"http_request", step_request},
        {"set_cookie", step_set_cookie},
        {"cookie", step_set_cookie},
        {"set_header", step_set_header},
        {"header", step_set_header},
        {"extract_forms", step_extract_forms},
        {"forms", step_extract_forms},
        {"submit_form", step_submit_form},
        {"extract_links", step_extract_links},
        {"links", step_extract_links},
        {"download", step_download},
        {"download_file", step_download},
        {"extract_tables", step_extract_tables},
        {"table", step_extract_tables},
        {"save_text", step_save_text},
        {"save_page", step_save_text},
        {"browser_use", step_browser_use},
        {"agent", step_browser_use},
        {"interactive", step_browser_use},
        {"wait", step_wait},
        {"sleep", step_wait},
    };
    return table;
}

} // namespace

StepOutcome run_browser_step(const std::string& op, const Json& step, TaskState& state) {
    // An empty or unknown operation fails as "unsupported browser_task action: empty" or with the
    // name. Exceptions thrown by a handler propagate to the caller.
    auto it = step_table().find(op);
    if (it == step_table().end())
        return fail("unsupported browser_task action: " + (op.empty() ? std::string("empty") : op));
    return it->second(step, state);
}

} // namespace dz::webtools
