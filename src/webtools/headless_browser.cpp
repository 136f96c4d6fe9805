/*
 * Drives one Chromium page through a chromedriver child process, using WebDriver's JSON over HTTP.
 * `start` resolves both programs, creates a temporary profile folder with mkdtemp and picks a
 * loopback port. It then spawns the driver, polls `/status` until it is ready, and opens a session
 * whose id every later call puts into its path. Every request goes through `call`, which turns the
 * HTTP answer into a `Reply` of ok, value and error text. `close`, also run by the destructor,
 * deletes the session, ends the driver's process group and removes the profile folder. The page
 * methods need a successful `start` first.
 */
#include "webtools/headless_browser.hpp"

#include "core/http.hpp"
#include "core/text.hpp"
#include "webtools/html.hpp"
#include "webtools/images.hpp"
#include "webtools/settings.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace dz::webtools {

namespace fs = std::filesystem;

namespace {

// Key under which WebDriver element references carry the element id; `find` reads the first
// match's id from it.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// A name containing a slash is treated as a path and kept only when it is executable; a bare name
// is looked up on PATH. "" means the program was not found.
std::string program(const std::string& name) {
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
    return platform::find_on_path(name);
}

int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// WebDriver key codes of the named keys a model or a workflow writes; other texts are typed as they are.
std::string key_text(const std::string& key) {
    // Lookup uses the trimmed, lower-cased name, so " Enter " and "ENTER" match the same entry;
    // unknown names such as "a" or "hello" are returned unchanged.
    static const std::map<std::string, std::string> keys = {
        {"enter", "\xEE\x80\x87"},     {"return", "\xEE\x80\x87"},
        {"tab", "\xEE\x80\x84"},       {"escape", "\xEE\x80\x8C"},
        {"esc", "\xEE\x80\x8C"},       {"backspace", "\xEE\x80\x83"},
        {"delete", "\xEE\x80\x97"},    {"space", " "},
        {"arrowup", "\xEE\x80\x93"},   {"arrowdown", "\xEE\x80\x95"},
        {"arrowleft", "\xEE\x80\x92"}, {"arrowright", "\xEE\x80\x94"},
        {"pageup", "\xEE\x80\x8E"},    {"pagedown", "\xEE\x80\x8F"},
        {"home", "\xEE\x80\x91"},      {"end", "\xEE\x80\x90"},
    };
    auto it = keys.find(to_lower(trim(key)));
    return it == keys.end() ? key : it->second;
}

} // namespace

// Resolves both programs the same way `start` does, so a true answer means `start` will get past
// its program check.
bool headless_browser_available() {
    WebtoolsSettings s = webtools_settings();
    return !program(s.chromedriver_program).empty() && !program(s.chromium_program).empty();
}

HeadlessBrowser::~HeadlessBrowser() {
    close();
}

// POST always sends a JSON body ("{}" for a null body); other methods send none. The HTTP timeout
// is 5 s longer than `timeout_sec`.
HeadlessBrowser::Reply HeadlessBrowser::call(const std::string& method, const std::string& path,
                                             const Json& body, double timeout_sec) {
    http::Request req;
    req.method = method;
    req.url = endpoint_ + path;
    req.timeout_sec = timeout_sec + 5;
    if (method == "POST") {
        req.headers = {{"Content-Type", "application/json"}};
        req.body = body.is_null() ? "{}" : body.dump();
    }
    http::Response resp = http::send(req);
    Reply r;
    if (!resp.ok) {
        r.error = "browser driver: " + resp.error;
        return r;
    }
    // `value` is read even from error answers, because that is where the driver's error object and
    // its "message" sit.
    auto doc = parse_json(resp.body);
    if (doc && doc->is_object()) r.value = (*doc)["value"];
    // For HTTP 400 and above, the error is the first line of the driver's message, cut to 300
    // characters, or "browser driver answered 404"-style text when there is no message.
    if (resp.status >= 400) {
        std::string msg = r.value.is_object() ? json_str(r.value, "message") : "";
        r.error = short_text(msg.empty() ? fmt::format("browser driver answered {}", resp.status)
                                         : msg.substr(0, msg.find('\n')),
                             300);
        return r;
    }
    r.ok = true;
    return r;
}

bool HeadlessBrowser::start(bool headless, std::string& error) {
    WebtoolsSettings s = webtools_settings();
    std::string driver = program(s.chromedriver_program);
    std::string chromium = program(s.chromium_program);
    if (driver.empty() || chromium.empty()) {
        error = "headless browser is not available (chromium and chromedriver are required)";
        return false;
    }
    // mkdtemp replaces the trailing XXXXXX in place, which is why the template goes through a
    // writable std::string buffer.
    std::string tmpl = (fs::temp_directory_path() / "dozude-browser-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        error = "cannot create a browser profile folder";
        return false;
    }
    profile_ = tmpl;
    int port = free_loopback_port();
    platform::SpawnOptions opts;
    // Quiet, with its log in the profile folder: the pipe it inherits is never read.
    opts.argv = {driver, fmt::format("--port={}", port), "--silent",
                 "--log-path=" + (profile_ / "driver.log").string()};
    opts.merge_stderr = true;
    // On spawn failure `close` still runs so the new profile folder is removed.
    if (!driver_.spawn(opts, error)) {
        close();
        return false;
    }
    // The endpoint is set only after spawning, so `call` reaches this driver's port.
    endpoint_ = fmt::format("http://127.0.0.1:{}", port);
    bool ready = false;
    // Up to 200 polls, each with a 1 s HTTP timeout plus a 50 ms pause, until the driver reports
    // "ready": true.
    for (int i = 0; i < 200 && !ready; ++i) {
        Reply st = call("GET", "/status", nullptr, 1.0);
        ready = st.ok && st.value.is_object() && json_bool(st.value, "ready");
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ready) {
        error = "headless browser driver did not start";
        close();
        return false;
    }
    // --user-data-dir points Chromium at the temporary profile, so removing `profile_` in `close`
    // also removes the browser's state.
    Json args =
        Json::array({"--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + profile_.string(), "--window-size=1280,900"});
    // --headless is added only on request, in front of the other arguments.
    if (headless) args.insert(args.begin(), "--headless");
    // pageLoadStrategy "eager" lets navigation return once the document has loaded, without
    // waiting for every resource.
    Json caps{{"capabilities",
               {{"alwaysMatch",
                 {{"pageLoadStrategy", "eager"},
                  {"goog:chromeOptions", {{"binary", chromium}, {"args", args}}}}}}}};
    Reply r = call("POST", "/session", caps, 60);
    // A session counts as open only when the answer carries a non-empty sessionId; `is_open`
    // depends on `session_` being set only here.
    if (!r.ok || !r.value.is_object() || json_str(r.value, "sessionId").empty()) {
        error = "headless browser did not start: " + (r.error.empty() ? std::string("no session") : r.error);
        close();
        return false;
    }
    session_ = json_str(r.value, "sessionId");
    return true;
}

// The session is deleted while the driver is still running, before its process group is killed.
// `session_` and `profile_` are cleared, so a second call skips those steps.
void HeadlessBrowser::close() {
    if (!session_.empty()) {
        call("DELETE", "/session/" + session_, nullptr, 5);
        session_.clear();
    }
    if (driver_.pid() > 0) driver_.kill_group(1.0);
    if (!profile_.empty()) {
        std::error_code ec;
        fs::remove_all(profile_, ec);
        profile_.clear();
    }
}

// Sets the page-load timeout in milliseconds before navigating, e.g. 2.5 s becomes 2500; the
// answer to that call is ignored.
std::string HeadlessBrowser::go(const std::string& url, double timeout_sec) {
    if (!is_web_url(url)) return "only http and https addresses are supported: " + short_text(url, 120);
    call("POST", "/session/" + session_ + "/timeouts",
         Json{{"pageLoad", static_cast<long>(timeout_sec * 1000)}});
    Reply r = call("POST", "/session/" + session_ + "/url", Json{{"url", url}}, timeout_sec);
    return r.ok ? "" : r.error;
}

// Polls every 100 ms until a match appears or the deadline passes. One attempt is made even with a
// zero timeout, and a driver error such as an invalid selector ends the wait at once.
std::string HeadlessBrowser::find(const std::string& selector, double timeout_sec, std::string& error) {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(timeout_sec * 1000));
    while (true) {
        Reply r = call("POST", "/session/" + session_ + "/elements",
                       Json{{"using", "css selector"}, {"value", selector}});
        if (!r.ok) {
            error = r.error;
            return "";
        }
        if (r.value.is_array() && !r.value.empty() && r.value[0].is_object())
            return json_str(r.value[0], kElementKey);
        if (std::chrono::steady_clock::now() >= deadline) {
            error = "element not found: " + selector;
            return "";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string HeadlessBrowser::click(const std::string& selector, double timeout_sec) {
    std::string error;
    std::string id = find(selector, timeout_sec, error);
    if (id.empty()) return error;
    // The click call gets the same `timeout_sec` as the element search.
    Reply r = call("POST", "/session/" + session_ + "/element/" + id + "/click", Json::object(), timeout_sec);
    return r.ok ? "" : r.error;
}

std::string HeadlessBrowser::fill(const std::string& selector, const std::string& text, double timeout_sec) {
    std::string error;
    std::string id = find(selector, timeout_sec, error);
    if (id.empty()) return error;
    // The clear answer is ignored; typing goes ahead even if clearing failed.
    call("POST", "/session/" + session_ + "/element/" + id + "/clear", Json::object());
    Reply r = call("POST", "/session/" + session_ + "/element/" + id + "/value", Json{{"text", text}});
    return r.ok ? "" : r.error;
}

// With a selector the keys are typed into that element. Without one they go to the page as a
// keyboard action sequence, one keyDown/keyUp pair per code point, so "Hi" becomes four actions.
std::string HeadlessBrowser::press(const std::string& selector, const std::string& key, double timeout_sec) {
    const std::string keys = key_text(key);
    if (!selector.empty()) {
        std::string error;
        std::string id = find(selector, timeout_sec, error);
        if (id.empty()) return error;
        Reply r = call("POST", "/session/" + session_ + "/element/" + id + "/value", Json{{"text", keys}});
        return r.ok ? "" : r.error;
    }
    Json actions = Json::array();
    for (char32_t ch : to_u32(keys)) {
        std::string k = from_u32(std::u32string(1, ch));
        actions.push_back(Json{{"type", "keyDown"}, {"value", k}});
        actions.push_back(Json{{"type", "keyUp"}, {"value", k}});
    }
    Reply r = call(
        "POST", "/session/" + session_ + "/actions",
        Json{{"actions", Json::array({Json{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
    return r.ok ? "" : r.error;
}

std::string HeadlessBrowser::wait_for(const std::string& selector, double timeout_sec) {
    std::string error;
    return find(selector, timeout_sec, error).empty() ? error : "";
}

std::string HeadlessBrowser::screenshot(const fs::path& path, bool full_page) {
    Json old_rect;
    // Full-page shots resize the window to the document: width at least 400, height is
    // scrollHeight plus 140, kept between 300 and 16000. For example, a scrollHeight of 5000 gives
    // 5140 and one of 20000 gives 16000.
    if (full_page) {
        Reply size = call(
            "POST", "/session/" + session_ + "/execute/sync",
            Json{{"script",
                  "return [document.documentElement.scrollWidth, document.documentElement.scrollHeight];"},
                 {"args", Json::array()}});
        Reply rect = call("GET", "/session/" + session_ + "/window/rect");
        if (size.ok && rect.ok && size.value.is_array() && size.value.size() == 2) {
            old_rect = rect.value;
            long w = std::max(400L, size.value[0].get<long>());
            long h = std::min(16000L, std::max(300L, size.value[1].get<long>() + 140));
            call("POST", "/session/" + session_ + "/window/rect", Json{{"width", w}, {"height", h}});
        }
    }
    Reply r = call("GET", "/session/" + session_ + "/screenshot", nullptr, 60);
    // The old size is restored only when a resize was attempted, so a plain screenshot leaves the
    // window alone.
    if (old_rect.is_object())
        call("POST", "/session/" + session_ + "/window/rect",
             Json{{"width", old_rect["width"]}, {"height", old_rect["height"]}});
    if (!r.ok || !r.value.is_string()) return r.error.empty() ? "screenshot failed" : r.error;
    // The driver answers with the PNG as base64; the decoded bytes are written to `path`, and
    // missing parent folders are created first.
    auto bytes = base64_decode(r.value.get<std::string>());
    if (!bytes) return "screenshot failed: undecodable image";
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    return out ? "" : "cannot write " + path.string();
}

std::string HeadlessBrowser::element_text(const std::string& selector, std::string& text) {
    std::string error;
    // Waits at most 5 s for the element; on failure `text` is left as it was.
    std::string id = find(selector, 5, error);
    if (id.empty()) return error;
    Reply r = call("GET", "/session/" + session_ + "/element/" + id + "/text");
    if (!r.ok) return r.error;
    text = r.value.is_string() ? r.value.get<std::string>() : "";
    return "";
}

// This and the two getters below answer "" on any failure, so an empty result cannot be told apart
// from an error.
std::string HeadlessBrowser::current_url() {
    Reply r = call("GET", "/session/" + session_ + "/url");
    return r.ok && r.value.is_string() ? r.value.get<std::string>() : "";
}

std::string HeadlessBrowser::title() {
    Reply r = call("GET", "/session/" + session_ + "/title");
    return r.ok && r.value.is_string() ? r.value.get<std::string>() : "";
}

std::string HeadlessBrowser::page_source() {
    Reply r = call("GET", "/session/" + session_ + "/source");
    return r.ok && r.value.is_string() ? r.value.get<std::string>() : "";
}

} // namespace dz::webtools
