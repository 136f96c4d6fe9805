/*
 * Builds the ready-made JSON payloads that the direct intent router returns without asking a
 * model, along with helpers that pull text out of a request. Most payloads go through
 * quick_workflow, which wraps a step array in a {type: workflow, workflow: {...}} object. That
 * object carries a plan of non-blank lines plus step and loop limits, and the steps are composed
 * from step, typed and the small action builders. The product site address list is process-wide
 * state behind a mutex. set_product_site_urls replaces it, an empty list means the defaults, and
 * product_site_fetch_code reads it on every call, so a change applies to the next script rendered.
 */
#include "agent/local/shortcut_payloads.hpp"

#include "agent/local/local_shortcuts.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <mutex>

namespace dz::agent {

namespace {

// Public addresses of the product's web site, tried in order.
const std::vector<std::string> DEFAULT_PRODUCT_SITE_URLS = {"https://dozude.com/", "https://www.dozude.com/"};

// Guards site_urls_override; the reader and the writer both take it, and the reader returns a copy
// so no caller holds the shared vector.
std::mutex site_mu;
// Empty means the default list is used, so passing an empty vector to set_product_site_urls
// restores the defaults.
std::vector<std::string> site_urls_override;

// Commands of this machine for the intents that end or stop something. Programs are ended by their exact
// process name (killall -e also compares names longer than the kernel's 15-character limit in full).
struct PlatformCommand {
    // Matched by exact, case-sensitive comparison with the caller's intent.
    std::string_view intent;
    std::string_view command;
};
// Scanned linearly by platform_command; an intent that is not listed has no command on this
// machine.
constexpr PlatformCommand PLATFORM_COMMANDS[] = {
    {"end_task_manager", "killall -e gnome-system-monitor"},
    {"end_edge", "killall -e msedge"},
    {"shutdown", "systemctl poweroff"},
};

// Bytes that form_encode copies as they are: ASCII letters, digits and _ . - ~. Every other byte
// is escaped, including each byte of a multi-byte UTF-8 character.
bool is_unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-' || c == '~';
}

// Form-style query encoding works byte by byte: a space becomes '+' and any other reserved byte
// becomes %XX in upper-case hex. Example: "a b/ç" gives "a+b%2F%C3%A7".
std::string form_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (is_unreserved(c))
            out.push_back(static_cast<char>(c));
        else if (c == ' ')
            out.push_back('+');
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Separators trimmed from both ends of a music query, in ASCII and full-width forms. They are
// compared as code points, so the text is decoded to UTF-32 before the trim.
bool is_music_strip_char(char32_t c) {
    return c == U' ' || c == U'：' || c == U':' || c == U',' || c == U'.' || c == U'，' || c == U'。';
}

// ASCII word bytes; extract_music_query uses them so that an English prefix does not match the
// start of a longer word.
bool is_latin_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Tried in order and the first match wins, so each longer prefix sits before the shorter one it
// begins with ("play song" before "play"). Matching is against the lower-cased text.
constexpr std::string_view MUSIC_PREFIXES[] = {"播放歌曲", "播放", "唱", "play song", "play", "listen to"};

} // namespace

// Returns an empty string for an unknown intent, so callers must check for emptiness before
// running the result.
std::string platform_command(std::string_view intent) {
    for (const auto& c : PLATFORM_COMMANDS)
        if (c.intent == intent) return std::string(c.command);
    return "";
}

bool mentions_esp(std::string_view request_words) {
    // Case-insensitive whole-word match: "esp", optional digits, then an optional "s", with no
    // letter, digit or underscore on either side. "ESP32" and "esps" match; "esp32c3" and "resp"
    // do not.
    static const Regex esp_word(R"((?<![a-z0-9_])esp\d*s?(?![a-z0-9_]))", Regex::icase);
    return esp_word.matches(request_words);
}

// Takes the first of `device`, then `name`, that is a string with non-blank content, and returns
// it trimmed. Values that are not strings are skipped.
std::string esp_device_name(const Json& data) {
    for (const char* key : {"device", "name"}) {
        const Json* v = json_get(data, key);
        if (v && v->is_string() && !trim(v->get<std::string>()).empty()) return trim(v->get<std::string>());
    }
    return "esp32";
}

// `steps` is stored as given. Only `plan` is filtered, and an empty `name` becomes "workflow".
Json quick_workflow(std::string_view name, Json steps, const std::vector<std::string>& plan, int max_steps,
                    int loop_limit) {
    Json items = Json::array();
    // Blank plan lines are dropped and the plan stops at 12 kept lines. For example, 15 lines with
    // 2 blanks keep the first 12 non-blank ones.
    for (const auto& item : plan) {
        if (trim(item).empty()) continue;
        items.push_back(item);
        if (items.size() == 12) break;
    }
    return Json{{"type", "workflow"},
                {"workflow",
                 {{"name", name.empty() ? std::string_view("workflow") : name},
                  {"plan", std::move(items)},
                  {"steps", std::move(steps)},
                  {"max_steps", max_steps},
                  {"loop_limit", loop_limit}}}};
}

std::string youtube_results_url(std::string_view query) {
    // The query is trimmed before encoding, and a blank query falls back to a fixed default term
    // so the URL always carries a search. Example: "  lofi beats " gives search_query=lofi+beats.
    const std::string q = trim(query);
    return "https://www.youtube.com/results?search_query=" + form_encode(q.empty() ? "DozuDE" : q);
}

// Drops one known prefix and the separators around what remains. Example: "Play song: Hello"
// lowers to "play song: hello". That matches "play song", which is followed by ':', a non-word
// byte, so the rest ": Hello" is stripped to "Hello". "player two" keeps its whole text, because
// "play" is followed by the word byte 'e'. If nothing is left, as with "play", the trimmed input
// is returned.
std::string extract_music_query(std::string_view text) {
    const std::string trimmed = trim(text);
    const std::string low = to_lower(trimmed);
    std::string rest = trimmed;
    for (std::string_view p : MUSIC_PREFIXES) {
        if (!low.starts_with(p)) continue;
        if (is_latin_word_byte(p.back()) && low.size() > p.size() && is_latin_word_byte(low[p.size()]))
            continue;
        // The cut is made on the original-case text at the byte length of the prefix matched in
        // the lowered copy.
        rest = trimmed.substr(p.size());
        break;
    }
    std::u32string s = to_u32(rest);
    std::size_t b = 0, e = s.size();
    while (b < e && is_music_strip_char(s[b]))
        ++b;
    while (e > b && is_music_strip_char(s[e - 1]))
        --e;
    std::string query = trim(from_u32(std::u32string_view(s).substr(b, e - b)));
    return query.empty() ? trimmed : query;
}

std::vector<std::string> product_site_urls() {
    std::lock_guard lock(site_mu);
    return site_urls_override.empty() ? DEFAULT_PRODUCT_SITE_URLS : site_urls_override;
}

void set_product_site_urls(std::vector<std::string> urls) {
    std::lock_guard lock(site_mu);
    site_urls_override = std::move(urls);
}

// Renders a Python script that tries each address in turn with a 20-second timeout and keeps the
// first response whose body is not blank. It writes that address and at most 12000 characters of
// the body to a text file under outputs via write_text_file, then sets `result`; if no address
// answers, it raises. Doubled braces are fmt escapes for literal Python braces, and the single {}
// receives the current address list.
std::string product_site_fetch_code() {
    // The address list is written as a JSON array, which is also a valid Python literal.
    return fmt::format(R"(import urllib.request
_site_urls = {}
_site_url = ""
_site_text = ""
for _candidate in _site_urls:
    try:
        _request = urllib.request.Request(_candidate, headers={{"User-Agent": "DozuDE/1.0"}})
        with urllib.request.urlopen(_request, timeout=20) as _response:
            _body = _response.read().decode("utf-8", errors="ignore")
    except Exception:
        continue
    if _body.strip():
        _site_url, _site_text = _candidate, _body
        break
if not _site_url:
    raise RuntimeError("dozude site fetch failed")
_site_path = write_text_file("outputs/dozude_site_search.txt", "URL: " + _site_url + "\n\n" + _site_text[:12000])
result = {{"ok": True, "path": _site_path, "url": _site_url}}
)",
                       Json(product_site_urls()).dump());
}

namespace shortcuts {

// Every workflow step has this shape. An id is what later steps name in {{workflow.named.<id>...}}
// templates, as ping_steps does.
Json step(std::string_view id, std::string_view label, Json action) {
    return Json{{"id", id}, {"label", label}, {"action", std::move(action)}};
}

// The type also names the key that holds the fields. Example: typed("file", {...}) gives
// {"type":"file","file":{...}}.
Json typed(std::string_view type, Json fields) {
    return Json{{"type", type}, {std::string(type), std::move(fields)}};
}

Json screenshot(std::string_view path) {
    return typed("computer", Json{{"action", "screenshot"}, {"path", path}});
}

Json file_exists(std::string_view path) {
    return typed("file", Json{{"op", "exists"}, {"path", path}});
}

Json message(std::string text) {
    return Json{{"type", "message"}, {"message", std::move(text)}};
}

Json command(std::string command_text) {
    return Json{{"type", "command"}, {"command", std::move(command_text)}};
}

Json python(std::string code) {
    // The code travels under `python_code`, not under a key named after the type as typed would
    // do.
    return Json{{"type", "python"}, {"python_code", std::move(code)}};
}

Json run_target(std::string target) {
    return typed("run", Json{{"target", std::move(target)}});
}

// A single skill step runs bootstrap_all. The three plan lines only describe it to the user, and
// the limits are 12 steps and 2 loops.
Json full_runtime_bootstrap(bool auto_fix) {
    Json steps =
        Json::array({step("full_bootstrap", "Bootstrap all core abilities",
                          typed("skill", Json{{"operation", "bootstrap_all"}, {"auto_fix", auto_fix}}))});
    return quick_workflow("direct_full_runtime_bootstrap", std::move(steps),
                          {"repair and verify all active skills", "repair python/pip/install baseline",
                           "verify command/python/computer-control runtime"},
                          12, 2);
}

// Audits skills first and the runtime second. `auto_fix` is sent as `auto_fix` to the skill doctor
// and as `repair` to the environment doctor, and historical skills are left out.
Json skill_and_runtime_doctor(bool auto_fix) {
    Json steps = Json::array(
        {step("skill_doctor", "Check all skills",
              typed("skill",
                    Json{{"operation", "doctor"}, {"auto_fix", auto_fix}, {"include_historical", false}})),
         step("runtime_doctor", "Check runtime baseline",
              typed("environment", Json{{"operation", "doctor"}, {"repair", auto_fix}}))});
    return quick_workflow("direct_skill_and_runtime_doctor", std::move(steps),
                          {"audit skills", "audit runtime command/python/install baseline"}, 10, 2);
}

Json install_packages(const std::vector<std::string>& packages) {
    return typed("environment", Json{{"operation", "install_package"}, {"packages", packages}});
}

Json install_program(std::string package_id) {
    return typed("environment",
                 Json{{"operation", "install_program"}, {"package_id", std::move(package_id)}});
}

// One action and the confirmation for the user. A workflow stops at its first failed step, so the
// confirmation is shown only when the action worked (a batch would run both either way).
Json confirmed_action(std::string_view name, std::string_view step_id, std::string_view label, Json action,
                      std::string confirmation) {
    // The action is the first step, so the confirmation message runs only after it succeeds.
    Json steps = Json::array({step(step_id, label, std::move(action)),
                              step("confirm", "Confirm to user", message(std::move(confirmation)))});
    // The plan reuses the action's label; the limits are 4 steps and 1 loop.
    return quick_workflow(name, std::move(steps), {std::string(label), "confirm to user"}, 4, 1);
}

// The parsed alarm object is passed through unchanged as the action's `alarm` field. Its `time`
// and `message` are also copied into the confirmation text.
Json alarm(const Json& alarm) {
    std::string confirmation =
        "已設定 AI 鬧鐘：" + json_str(alarm, "time") + " " + json_str(alarm, "message");
    return confirmed_action("direct_alarm", "set_alarm", "Set AI alarm",
                            Json{{"type", "alarm"}, {"alarm", alarm}}, std::move(confirmation));
}

Json esp_switch(std::string device, bool on) {
    // A digital write of 1 for on and 0 for off to the named device.
    Json esp = typed(
        "esp",
        Json{{"action", "write"}, {"device", std::move(device)}, {"mode", "digital"}, {"value", on ? 1 : 0}});
    return confirmed_action("direct_light_switch", "switch_light", on ? "Turn light on" : "Turn light off",
                            std::move(esp), on ? "已送出開燈指令。" : "已送出關燈指令。");
}

Json remember(std::string text) {
    // The title is a prefix of at most 60 units, taken by cp_prefix; a blank title becomes "memory
    // note" while the full text is still stored.
    std::string title = cp_prefix(text, 60);
    if (trim(title).empty()) title = "memory note";
    return typed("long_memory", Json{{"operation", "remember"},
                                     {"title", std::move(title)},
                                     {"text", std::move(text)},
                                     {"tags", Json::array({"direct_intent", "memory"})}});
}

Json ping_steps(std::string_view ping_id, std::string_view ping_label, std::string output_path,
                std::string cwd) {
    // Four echo requests to a fixed host, run in `cwd`.
    Json ping = step(ping_id, ping_label,
                     Json{{"type", "command"}, {"command", "ping -c 4 8.8.8.8"}, {"cwd", std::move(cwd)}});
    // An unreachable host still leaves its report in the file, as a redirected ping would.
    ping["continue_on_error"] = true;
    // The content is a template the workflow runner fills with the ping step's output. The
    // template names `ping_id`, so the same id must build both steps, which is why one call makes
    // the pair.
    Json save =
        step("save_ping_output", "Save ping output",
             typed("file", Json{{"op", "write"},
                                {"path", std::move(output_path)},
                                {"content", "{{workflow.named." + std::string(ping_id) + ".data.output}}"}}));
    return Json::array({std::move(ping), std::move(save)});
}

// Two steps with plan limits of 12 steps and 2 loops. The ping may fail without stopping the save,
// so an unreachable host still leaves a file at `output_path`.
Json ping_and_save(std::string output_path, std::string cwd) {
    return quick_workflow("direct_ping_check",
                          ping_steps("ping_8_8_8_8", "Ping 8.8.8.8", std::move(output_path), std::move(cwd)),
                          {"ping 8.8.8.8", "save ping output"}, 12, 2);
}

// Opens the results page as a run target, then saves a screenshot as proof that the page opened.
Json youtube_search(std::string_view query) {
    Json steps = Json::array(
        {step("open_youtube", "Open YouTube results", run_target(youtube_results_url(query))),
         step("capture_youtube", "Capture YouTube page", screenshot("outputs/youtube_search.png"))});
    return quick_workflow("direct_youtube_search", std::move(steps),
                          {"open youtube results", "capture proof screenshot"});
}

// Same shape as youtube_search, with its own step ids and screenshot path.
Json song_open(std::string_view query) {
    Json steps =
        Json::array({step("open_song", "Open song search", run_target(youtube_results_url(query))),
                     step("capture_song_page", "Capture screen", screenshot("outputs/song_playback.png"))});
    return quick_workflow("direct_song_open", std::move(steps),
                          {"open song results", "capture proof screenshot"});
}

// A single python action; the address list is read when this is called, not when the script runs.
Json product_site_lookup() {
    return python(product_site_fetch_code());
}

// Builds a Word document from four fixed sections, then checks that the file exists. The same
// `path` goes to both steps, so the check looks exactly where the document was written.
Json food_report(std::string path) {
    Json sections = Json::array();
    const std::pair<std::string_view, std::string_view> items[] = {
        {"Overview", "This report summarizes food categories and practical meal guidance."},
        {"Nutrition Basics",
         "Balanced meals should include protein, vegetables, healthy fats, and whole grains."},
        {"Recommended Daily Plan",
         "Breakfast, lunch, dinner, and hydration planning with simple prep steps."},
        {"Conclusion", "Use this as a reusable baseline for weekly meal planning and grocery decisions."},
    };
    for (const auto& [heading, paragraph] : items)
        sections.push_back({{"heading", heading}, {"paragraph", paragraph}});
    Json build = typed("office", Json{{"app", "word"},
                                      {"operation", "build_document"},
                                      {"path", path},
                                      {"title", "Food Report"},
                                      {"sections", std::move(sections)}});
    Json verify = file_exists(path);
    return quick_workflow("direct_food_report",
                          Json::array({step("build_food_report", "Build food report", std::move(build)),
                                       step("verify_food_report", "Verify report file", std::move(verify))}),
                          {"build food report with local word skill", "verify output exists"}, 8, 2);
}

} // namespace shortcuts

} // namespace dz::agent
