// The local deterministic workflows: fixed rules on the request text, tried in order; the first that
// matches builds the workflow. Document, image and browser workflows are in fallback_documents.cpp.
#include "agent/local/local_fallback.hpp"

#include "agent/local/fallback_documents.hpp"
#include "agent/local/fallback_scripts.hpp"
#include "agent/local/local_shortcuts.hpp"
#include "agent/local/shortcut_payloads.hpp"
#include "agent/routing/request_terms.hpp"
#include "core/paths.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

namespace dz::agent {

namespace {

using shortcuts::file_exists;
using shortcuts::step;
using shortcuts::typed;

// The singer of the fixed music demos: the YouTube search of one artist and the song played in the
// browser.
constexpr std::string_view DEMO_SINGER_NAMES[] = {"宋冬野", "song dongye"};
// The spelling put into every search query; the other entry of DEMO_SINGER_NAMES only widens what
// the request may say.
constexpr std::string_view DEMO_SINGER = "宋冬野";
// The title alone triggers song_playback, and joined with DEMO_SINGER it forms the results-page
// query.
constexpr std::string_view DEMO_SONG = "斑馬斑馬";

// Reads workflow.steps[0].action from a direct-rule payload. It answers nullptr when the workflow
// or its steps are missing, when steps is not an array or when it is empty, so callers treat all
// of these as no match.
const Json* first_step_action(const Json& workflow_payload) {
    const Json* wf = json_get(workflow_payload, "workflow");
    const Json* steps = wf ? json_get(*wf, "steps") : nullptr;
    if (!steps || !steps->is_array() || steps->empty()) return nullptr;
    return json_get((*steps)[0], "action");
}

// --- STL cube ------------------------------------------------------------------------------------

std::string one_decimal(double v) {
    // Fixed to one decimal so the cube title reads uniformly, e.g. 20 gives "20.0" and 12.345
    // gives "12.3".
    return fmt::format("{:.1f}", v);
}

// Fires on any of the four words, so a request that merely says "3d" gets the cube workflow.
// Because this rule is first in RULES, it wins over every later rule.
std::optional<Json> stl_cube(const FallbackRequest& r) {
    constexpr std::string_view words[] = {"stl", "立方體", "cube", "3d"};
    if (!r.has_any(words)) return std::nullopt;
    // Sizes come from the lower-cased text. With no size named, every side is the 10 mm default.
    const BoxDimensions box = extract_box_dimensions_mm(r.low);
    std::string path = r.requested({"stl"});
    std::string folder = "outputs/stl_workshop";
    std::string filename = "cube.stl";
    // A requested path is split into folder and file name after backslashes become slashes, e.g.
    // "models\part.stl" gives folder "models" and file "part.stl". A bare "part.stl" has no
    // parent, so the folder becomes ".".
    if (!path.empty()) {
        const std::filesystem::path p(replace_all(path, "\\", "/"));
        folder = p.parent_path().empty() ? std::string(".") : p.parent_path().string();
        filename = p.filename().string();
    } else {
        // The default path must equal the default folder joined with the default file name,
        // because the verify step checks this string.
        path = "outputs/stl_workshop/cube.stl";
    }
    // The skill writes {output_dir}/{filename}; naming the file keeps it where the verify step looks.
    Json kwargs{{"output_dir", folder},
                {"params", {{"width", box.width}, {"depth", box.depth}, {"height", box.height}}},
                {"title", "Cube " + one_decimal(box.width) + "x" + one_decimal(box.depth) + "x" +
                              one_decimal(box.height) + " mm"},
                {"filename", filename}};
    // For a 30x40x50 mm request the title is "Cube 30.0x40.0x50.0 mm". The shape name "cube" is
    // the only positional argument.
    Json build{{"type", "lib_call"},
               {"lib", "lib_stl_workshop"},
               {"function", "build_model"},
               {"args", Json::array({"cube"})},
               {"kwargs", std::move(kwargs)}};
    // The verify step checks the path as the request gave it (or the default), not the normalized
    // folder, so the two must name the same file.
    return fallback_workflow("local_stl_cube",
                             {"build the requested cube STL locally", "verify the STL file exists"},
                             {step("build_cube_stl", "Build cube STL", std::move(build)),
                              step("verify_cube_stl", "Verify STL output", file_exists(path))});
}

// --- the direct intent conditions -------------------------------------------------------------

std::optional<Json> full_bootstrap(const FallbackRequest& r) {
    // Only the first step's action of the direct full-repair payload is reused; without one, the
    // rule declines.
    auto direct = try_direct_rule(DirectRule::full_repair, r.text, r.data);
    const Json* action = direct ? first_step_action(*direct) : nullptr;
    if (!action) return std::nullopt;
    return fallback_workflow("local_full_runtime_bootstrap",
                             {"repair and verify all active skills", "repair python/pip/install baseline",
                              "verify command/python/computer-control runtime"},
                             {step("full_bootstrap", "Run full bootstrap", *action)});
}

std::optional<Json> skill_runtime_doctor(const FallbackRequest& r) {
    auto direct = try_direct_rule(DirectRule::skill_doctor, r.text, r.data);
    if (!direct) return std::nullopt;
    // The first two actions become the skill audit and the environment audit, in that order; any
    // further steps are dropped.
    const Json& steps = (*direct)["workflow"]["steps"];
    // With fewer than two steps the direct payload lacks one of the audits, so the rule declines.
    if (!steps.is_array() || steps.size() < 2) return std::nullopt;
    return fallback_workflow("local_skill_runtime_doctor",
                             {"audit all active skills", "audit runtime environment baseline"},
                             {step("skill_doctor", "Run skill doctor", steps[0]["action"]),
                              step("runtime_doctor", "Run environment doctor", steps[1]["action"])});
}

std::optional<Json> install_python_packages(const FallbackRequest& r) {
    auto direct = try_direct_rule(DirectRule::package_install, r.text, r.data);
    const Json* env = direct ? json_get(*direct, "environment") : nullptr;
    const Json* packages = env ? json_get(*env, "packages") : nullptr;
    // A missing or empty package list declines the rule even when the direct rule matched.
    if (!packages || !packages->is_array() || packages->empty()) return std::nullopt;
    Json modules = Json::array();
    // At most eight package names go into the status check, while the install step still carries
    // the whole direct payload with every package.
    for (const auto& p : *packages)
        if (modules.size() < 8) modules.push_back(p);
    // The platform's Python and package manager stand where the desktop version named python and winget.
    Json status = typed("environment", Json{{"operation", "status"},
                                            {"modules", std::move(modules)},
                                            {"programs", Json::array({"python3", "git", "apt-get"})}});
    // Install runs first, so the status step sees the packages it just installed.
    return fallback_workflow("local_install_python_packages",
                             {"install requested pip packages", "verify python and pip status"},
                             {step("install_packages", "Install packages", *direct),
                              step("verify_python_runtime", "Verify runtime", std::move(status))});
}

std::optional<Json> install_program(const FallbackRequest& r) {
    auto direct = try_direct_rule(DirectRule::program_install, r.text, r.data);
    const Json* env = direct ? json_get(*direct, "environment") : nullptr;
    if (!env) return std::nullopt;
    // The program name is the part after the last dot, lower-cased, e.g. "Git.Git" gives "git" and
    // "vim" stays "vim".
    const std::string id = json_str(*env, "package_id");
    const std::size_t dot = id.rfind('.');
    const std::string program = to_lower(dot == std::string::npos ? id : id.substr(dot + 1));
    Json verify =
        typed("environment", Json{{"operation", "program_status"}, {"programs", Json::array({program})}});
    return fallback_workflow("local_install_program",
                             {"install program via apt-get", "verify program availability"},
                             {step("install_program", "Install program", *direct),
                              step("verify_program", "Verify program", std::move(verify))});
}

// The direct payload passes through unchanged as the only step, so whatever the command-prefix
// rule built runs as is.
std::optional<Json> run_command(const FallbackRequest& r) {
    auto direct = try_direct_rule(DirectRule::command_prefix, r.text, r.data);
    if (!direct) return std::nullopt;
    return fallback_workflow("local_run_command", {"execute command directly"},
                             {step("run_command", "Run command", *direct)});
}

// Like run_command: the python-prefix payload is the single step, with no verification after it.
std::optional<Json> run_python_code(const FallbackRequest& r) {
    auto direct = try_direct_rule(DirectRule::python_prefix, r.text, r.data);
    if (!direct) return std::nullopt;
    return fallback_workflow("local_run_python_code", {"execute python code directly"},
                             {step("run_python_code", "Run python code", *direct)});
}

// --- Markdown and CSV files --------------------------------------------------------------

std::optional<Json> requests_httpx_compare(const FallbackRequest& r) {
    constexpr std::string_view compare[] = {"compare", "comparison"};
    // All three must hold: both library names and one of the compare words.
    if (!r.has("requests") || !r.has("httpx") || !r.has_any(compare)) return std::nullopt;
    // The same string goes into the script and into the verify step. The default applies when the
    // request names no .md or .txt path.
    const std::string path = r.requested_or({"md", "txt"}, "outputs/requests_httpx_comparison.md");
    return fallback_workflow("local_requests_httpx_compare",
                             {"collect versions", "write markdown comparison", "verify output"},
                             {step("compare_doc", "Generate comparison",
                                   shortcuts::python(fallback_scripts::requests_httpx_comparison(path))),
                              step("verify_compare", "Verify comparison", file_exists(path))});
}

std::optional<Json> json_inventory(const FallbackRequest& r) {
    constexpr std::string_view kinds[] = {"inventory", "catalog"};
    if (!r.has("json") || !r.has_any(kinds)) return std::nullopt;
    // Each path is chosen on its own by extension, so a request naming only a .csv still gets the
    // default Markdown path.
    const std::string csv = r.requested_or({"csv"}, "outputs/json_inventory.csv");
    const std::string md = r.requested_or({"md"}, "outputs/json_inventory.md");
    return fallback_workflow(
        "local_json_inventory",
        {"scan assistant_data json files", "write csv inventory", "write markdown summary"},
        {step("inventory_json", "Inventory JSON",
              shortcuts::python(fallback_scripts::json_inventory(csv, md))),
         step("verify_inventory_csv", "Verify CSV", file_exists(csv)),
         step("verify_inventory_md", "Verify Markdown", file_exists(md))});
}

std::optional<Json> skill_digest(const FallbackRequest& r) {
    constexpr std::string_view kinds[] = {"digest", "summary"};
    // Requires "skill" plus "digest" or "summary". Since json_inventory comes earlier in RULES, a
    // request matching both goes there.
    if (!r.has("skill") || !r.has_any(kinds)) return std::nullopt;
    const std::string md = r.requested_or({"md"}, "outputs/skill_digest.md");
    return fallback_workflow("local_skill_digest",
                             {"summarize available skills", "write markdown digest", "verify digest file"},
                             {step("build_skill_digest", "Build skill digest",
                                   shortcuts::python(fallback_scripts::skill_digest(md))),
                              step("verify_skill_digest", "Verify digest", file_exists(md))});
}

// --- long-term memory -----------------------------------------------------------------------------

std::optional<Json> long_memory_store(const FallbackRequest& r) {
    constexpr std::string_view zh[] = {"記住", "記下", "長期記憶"};
    // Matches any Chinese memory word, or both "remember" and "memory" together.
    if (!r.has_any(zh) && !(r.has("remember") && r.has("memory"))) return std::nullopt;
    std::string text = r.text;
    // Prefixes are tried in list order, each on the result of the last, and compared
    // case-sensitively on the original text. For example, "remember: buy milk" becomes "buy milk",
    // and the later "remember " no longer matches.
    for (std::string_view prefix : {"請記住：", "請記住:", "記住：", "記住:", "remember:", "remember "}) {
        if (text.starts_with(prefix)) text = trim(std::string_view(text).substr(prefix.size()));
    }
    // When the text held nothing but a prefix, the whole request text is stored instead of an
    // empty one.
    if (text.empty()) text = r.text;
    // The title is the start of the stored text, cut to 80. A blank title falls back to "Long
    // Memory".
    std::string title = cp_prefix(text, 80);
    if (trim(title).empty()) title = "Long Memory";
    Json save = typed("long_memory", Json{{"operation", "remember"},
                                          {"title", std::move(title)},
                                          {"text", std::move(text)},
                                          {"tags", Json::array({"user_request", "fallback"})}});
    // Reading back the five most recent items lets the run show that the new entry landed.
    Json recent = typed("long_memory", Json{{"operation", "recent"}, {"limit", 5}});
    return fallback_workflow("local_long_memory_store",
                             {"store long-term memory", "verify recent memory list"},
                             {step("save_long_memory", "Save long-term memory", std::move(save)),
                              step("recent_long_memory", "Read recent memory", std::move(recent))});
}

// --- desktop control -------------------------------------------------------------------------

std::optional<Json> notepad_capture(const FallbackRequest& r) {
    constexpr std::string_view editors[] = {"notepad", "記事本"};
    constexpr std::string_view shots[] = {"截圖", "畫面", "screenshot"};
    // Needs both an editor word and a screenshot word.
    if (!r.has_any(editors) || !r.has_any(shots)) return std::nullopt;
    // The greedy capture runs from the leftmost "輸入" or "type" to the end of the text, across line
    // breaks.
    static const Regex after_type(R"((?:輸入|type)(.*)$)", Regex::icase | Regex::dotall);
    // Strips leading and trailing whitespace and the listed punctuation, e.g. "type: hello."
    // captures ": hello." and leaves "hello".
    static const Regex edges(R"(^[\s：:,.，。]+|[\s：:,.，。]+$)");
    std::string typed_text;
    if (auto m = after_type.search(r.text)) typed_text = cp_prefix(edges.replace(m->str(1), "", true), 80);
    // A request with no typing instruction, or only punctuation after it, types a fixed smoke-test
    // sentence.
    if (trim(typed_text).empty()) typed_text = "DozuDE GUI agent smoke test";
    // The screenshot step and the final check share this string, taken from a .png, .jpg or .jpeg
    // path in the request.
    const std::string shot = r.requested_or({"png", "jpg", "jpeg"}, "outputs/gui_agent_notepad.png");
    // "notepad" is the run action's name for this platform's text editor (the program name table).
    return fallback_workflow(
        "local_gui_notepad_capture",
        {"open notepad", "type test text", "capture screenshot", "verify screenshot"},
        {step("open_notepad", "Open Notepad", typed("run", Json{{"target", "notepad"}})),
         step("type_notepad_text", "Type test text",
              typed("computer", Json{{"action", "type"}, {"text", typed_text}, {"interval", 0.02}})),
         step("capture_notepad", "Capture screenshot", shortcuts::screenshot(shot)),
         step("verify_notepad_capture", "Verify screenshot", file_exists(shot))});
}

// Matches the Chinese phrase or both English words. Since it sits near the end of RULES, any
// earlier rule that also matches takes the request. The typed sentence is fixed and ignores the
// request.
std::optional<Json> computer_operation(const FallbackRequest& r) {
    if (!r.has("電腦操作") && !(r.has("computer") && r.has("operation"))) return std::nullopt;
    // This platform's editor windows are not titled "Notepad": the bridge waits for the window of the
    // program it started.
    Json kwargs{{"target", "notepad"},
                {"window_title", ""},
                {"wait_seconds", 1.8},
                {"actions", Json::array({{{"type", "computer"},
                                          {"action", "type"},
                                          {"text", "DozuDE computer operation regression test."}}})}};
    Json bridge{{"type", "lib_call"},
                {"lib", "lib_app_bridge"},
                {"function", "bridge_task"},
                {"kwargs", std::move(kwargs)}};
    // A fixed path, not taken from the request, shared by the screenshot and verify steps.
    const std::string shot = "outputs/computer_operation.png";
    return fallback_workflow(
        "local_computer_operation",
        {"launch notepad through reusable bridge", "type sample text", "capture desktop screenshot"},
        {step("bridge_notepad", "Bridge notepad", std::move(bridge)),
         step("computer_screenshot", "Capture screenshot", shortcuts::screenshot(shot)),
         step("verify_computer_screenshot", "Verify screenshot", file_exists(shot))});
}

// --- programs, sites, devices ---------------------------------------------------------------

std::optional<Json> blender_replace_cube(const FallbackRequest& r) {
    constexpr std::string_view spheres[] = {"球", "sphere"};
    constexpr std::string_view cubes[] = {"方塊", "刪掉", "cube", "delete"};
    // Needs "blender", a sphere word and a cube or delete word together.
    if (!r.has("blender") || !r.has_any(spheres) || !r.has_any(cubes)) return std::nullopt;
    const std::string path = r.requested_or({"blend"}, "outputs/blender_sphere.blend");
    Json call{{"type", "lib_call"},
              {"lib", "lib_blender_bridge"},
              {"function", "replace_default_cube_with_sphere"},
              {"kwargs", {{"output_path", path}}}};
    // output_path and the verify check use the same string, so a requested .blend path is both
    // written and checked.
    return fallback_workflow("local_blender_replace_cube",
                             {"run blender bridge skill", "verify blend file exists"},
                             {step("blender_bridge", "Replace cube with sphere", std::move(call)),
                              step("verify_blend", "Verify blend output", file_exists(path))});
}

std::optional<Json> youtube_singer_search(const FallbackRequest& r) {
    // Only the demo singer's names match, and the query always uses the one fixed spelling,
    // whichever name the request used.
    if (!r.has("youtube") || !r.has_any(DEMO_SINGER_NAMES)) return std::nullopt;
    // "msedge" is the run action's name for this platform's browser (the program name table).
    Json run =
        typed("run", Json{{"program", "msedge"}, {"args", Json::array({youtube_results_url(DEMO_SINGER)})}});
    return fallback_workflow("local_youtube_search", {"open youtube search in browser"},
                             {step("open_youtube_search", "Open YouTube search", std::move(run))});
}

std::optional<Json> product_site_search(const FallbackRequest& r) {
    constexpr std::string_view names[] = {"dozude", "vivi ai"};
    constexpr std::string_view sites[] = {"官網", "網站", "website", "site"};
    // Either name plus a site word. Unlike most rules, the verify step checks a fixed file name
    // rather than a requested path.
    if (!r.has_any(names) || !r.has_any(sites)) return std::nullopt;
    return fallback_workflow(
        "local_dozude_site_search", {"fetch dozuDE website", "save page text", "verify output"},
        {step("fetch_dozude_site", "Fetch dozuDE site", shortcuts::product_site_lookup()),
         step("verify_dozude_site_capture", "Verify site capture",
              file_exists("outputs/dozude_site_search.txt"))});
}

std::optional<Json> close_edge(const FallbackRequest& r) {
    constexpr std::string_view closes[] = {"close", "關閉"};
    if (!r.has("edge") || !r.has_any(closes)) return std::nullopt;
    // A single step with nothing written, so no file check follows.
    return fallback_workflow(
        "local_close_edge", {"terminate edge processes"},
        {step("close_edge", "Close Edge", shortcuts::command(platform_command("end_edge")))});
}

std::optional<Json> ping_test(const FallbackRequest& r) {
    // Both the word and the literal address must appear in the request.
    if (!r.has("ping") || !r.has("8.8.8.8")) return std::nullopt;
    const std::string requested = r.requested_or({"txt", "log"}, "outputs/ping_8_8_8_8.txt");
    // A path the resolver refuses is passed on as given, so the save step reports why.
    std::string resolved = requested;
    // The ping steps get the resolved path and the work root, while the verify step below checks
    // the path as requested.
    if (auto p = resolve_user_writable_path(Json(requested))) resolved = p.path.string();
    Json steps = shortcuts::ping_steps("ping_google_dns", "Ping 8.8.8.8", resolved, work_root().string());
    // Appended after the steps from ping_steps, so the check runs last.
    steps.push_back(step("verify_ping_output", "Verify ping log", file_exists(requested)));
    return fallback_workflow_of("local_ping_test", {"run ping command", "save output", "verify output"},
                                std::move(steps));
}

std::optional<Json> esp_light(const FallbackRequest& r) {
    // Gate: a light word or an ESP mention, plus "開" or "關". "turn on the light" without either
    // character is declined.
    if (!(r.has("燈") || r.has("light") || mentions_esp(r.words))) return std::nullopt;
    if (!r.has("開") && !r.has("關")) return std::nullopt;
    const std::string device = esp_device_name(r.data);
    // "關" or "off" anywhere gives 0, else 1. A text containing "開關" holds both characters and
    // therefore writes 0.
    const int value = r.has("關") || r.has("off") ? 0 : 1;
    Json write =
        typed("esp", Json{{"action", "write"}, {"device", device}, {"mode", "digital"}, {"value", value}});
    // Reads the status of the same device right after the write.
    Json status = typed("esp", Json{{"action", "status"}, {"device", device}});
    return fallback_workflow("local_esp_light_control", {"send ESP light command", "read ESP status"},
                             {step("write_esp_light", "Write ESP light", std::move(write)),
                              step("read_esp_status", "Read ESP status", std::move(status))});
}

std::optional<Json> song_playback(const FallbackRequest& r) {
    // The title alone, or "song" and "zebra" together.
    if (!r.has(DEMO_SONG) && !(r.has("song") && r.has("zebra"))) return std::nullopt;
    const std::string url = youtube_results_url(std::string(DEMO_SONG) + " " + std::string(DEMO_SINGER));
    // Order matters: open the results page visibly, wait up to 40 for the first title link, click
    // it, wait 4 seconds and press "k", which the plan calls press play. Then save the screenshot
    // the verify step checks.
    Json steps = Json::array({
        {{"action", "goto"}, {"url", url}, {"headless", false}},
        {{"action", "wait_for"}, {"selector", "a#video-title"}, {"timeout", 40}},
        {{"action", "click"}, {"selector", "a#video-title"}},
        {{"action", "wait_for"}, {"seconds", 4}},
        {{"action", "press"}, {"key", "k"}},
        {{"action", "screenshot"}, {"path", "outputs/song_playback.png"}},
    });
    Json task =
        typed("browser_task",
              Json{{"headless", false},
                   {"plan", Json::array({"open YouTube song search", "click first result", "press play"})},
                   {"steps", std::move(steps)}});
    return fallback_workflow(
        "local_song_playback",
        {"open song search", "open first result", "start playback", "capture screenshot"},
        {step("open_song_search", "Open song results", std::move(task)),
         step("verify_song_shot", "Verify playback screenshot", file_exists("outputs/song_playback.png"))});
}

// The rules in the order they are tried; the first workflow wins.
using Rule = std::optional<Json> (*)(const FallbackRequest&);
// Order settles overlaps. stl_cube is first, so "3d" anywhere wins, and esp_light precedes
// computer_operation. The rules named with a _rule suffix are declared outside this file.
constexpr Rule RULES[] = {
    stl_cube,
    full_bootstrap,
    skill_runtime_doctor,
    install_python_packages,
    install_program,
    run_command,
    run_python_code,
    image_generate_rule,
    food_report_rule,
    word_report_rule,
    image_pitch_rule,
    ops_report_rule,
    requests_httpx_compare,
    json_inventory,
    workspace_memory_ppt_rule,
    skill_digest,
    long_memory_store,
    notepad_capture,
    blender_replace_cube,
    youtube_singer_search,
    product_site_search,
    close_edge,
    ping_test,
    song_playback,
    esp_light,
    computer_operation,
    browser_docs_rule,
    sales_chart_rule,
};
// Pins the table at 28 entries, so adding or removing a rule forces this count to be updated.
static_assert(std::size(RULES) == 28);

} // namespace

BoxDimensions extract_box_dimensions_mm(std::string_view text, double default_size) {
    // Three numbers joined by x, * or ×, with an optional unit after the last. The text is
    // lower-cased first, so "X" matches too.
    static const Regex three(
        R"((\d+(?:\.\d+)?)\s*[x*×]\s*(\d+(?:\.\d+)?)\s*[x*×]\s*(\d+(?:\.\d+)?)\s*(cm|mm)?)", Regex::icase);
    // A single number counts only with an explicit unit.
    static const Regex one(R"((\d+(?:\.\d+)?)\s*(cm|mm))", Regex::icase);
    static const Regex box_word(R"(立方體|cube|box)", Regex::icase);
    const std::string low = to_lower(text);
    BoxDimensions box{default_size, default_size, default_size};
    if (auto m = three.search(low)) {
        // Only a trailing "cm" scales: "3x4x5 cm" gives 30, 40, 50, while "3x4x5" is taken as
        // millimetres.
        const double scale = m->has(4) && m->str(4) == "cm" ? 10.0 : 1.0;
        box = {std::stod(m->str(1)) * scale, std::stod(m->str(2)) * scale, std::stod(m->str(3)) * scale};
    } else if (auto m1 = one.search(low); m1 && box_word.matches(low)) {
        const double side = std::stod(m1->str(1)) * (m1->str(2) == "cm" ? 10.0 : 1.0);
        box = {side, side, side};
    }
    // Each side is at least 1.0: "0.5mm cube" yields 1.0 on every side, and a zero or negative
    // default_size is raised the same way.
    box.width = std::max(box.width, 1.0);
    box.depth = std::max(box.depth, 1.0);
    box.height = std::max(box.height, 1.0);
    return box;
}

std::optional<Json> build_local_task_fallback(std::string_view, const Json& event_data) {
    // event_type is ignored. An empty request text answers nothing before any rule runs.
    const std::string text = request_text_from_event(event_data);
    if (text.empty()) return std::nullopt;
    const FallbackRequest r = make_fallback_request(text, event_data);
    // The first non-empty result is returned, and later rules are never evaluated.
    for (Rule rule : RULES)
        if (auto payload = rule(r)) return payload;
    return std::nullopt;
}

bool should_prefer_local_fallback(std::string_view request, const Json& payload) {
    // An ".stl" file name leaves "stl" among the request words.
    const std::string words = lowered_words(request);
    // The same four words as stl_cube, checked on the lowered word list, so an STL request is
    // preferred even when the payload is not a local one.
    for (std::string_view t : {"stl", "立方體", "cube", "3d"})
        if (contains_term(words, t)) return true;
    // A non-object payload has no name to inspect, so only the word check above can make it true.
    if (!payload.is_object()) return false;
    const Json* wf = json_get(payload, "workflow");
    // The name is read from payload.workflow.name, or from a top-level name when there is no
    // workflow, so both wrapped and bare workflow objects count.
    const std::string name = wf ? json_str(*wf, "name") : json_str(payload, "name");
    return name.starts_with("local_stl_");
}

} // namespace dz::agent
