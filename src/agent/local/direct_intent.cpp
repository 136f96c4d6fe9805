// The direct intent router: fixed rules, tried in order, that answer explicit requests with a ready
// action payload.
#include "agent/local/direct_alarm.hpp"
#include "agent/local/local_shortcuts.hpp"
#include "agent/local/shortcut_payloads.hpp"
#include "agent/routing/request_terms.hpp"

#include "core/paths.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "security/policy.hpp"

#include <algorithm>
#include <set>

namespace dz::agent {

namespace {

// The request as every rule sees it, built once by make_request and shared read-only by all rules.
// `data` is a reference to the event JSON, so a Request must not outlive that event.
struct Request {
    std::string text;  // trimmed request text
    std::string low;   // lower-cased: for exact phrases and prefixes
    std::string words; // lower-cased request words (paths and URLs out): for term tests
    const Json& data;
    // clause marker count from count_clause_markers; is_short allows at most one, and launch_only
    // needs none.
    std::size_t clauses = 0;
    bool is_short = false;
    bool complex_goal = false;
    bool launch_only = false;
};

using Rule = std::optional<Json> (*)(const Request&);

// Term tests look only at `words`, so a term that occurs only inside a path or URL in the request
// does not trigger a rule.
bool has(const Request& r, std::string_view term) {
    return contains_term(r.words, term);
}
bool has_any(const Request& r, TermList terms) {
    return contains_any(r.words, terms);
}
// Exact byte equality with no trimming, so "hi" matches the greeting rule but "hi there" or
// "hello!" do not.
bool equals_any(std::string_view s, TermList tokens) {
    return std::any_of(tokens.begin(), tokens.end(), [&](std::string_view t) { return s == t; });
}

// Only ASCII letters, digits and underscore count; every UTF-8 byte of a Chinese character is at
// least 0x80 and fails, so a Chinese prefix never needs a word boundary after it.
bool is_latin_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the first listed prefix that starts the lower-cased text as whole words, or 0.
std::size_t matched_prefix(std::string_view low, TermList prefixes) {
    // The first listed prefix that fits wins, so list order matters: "執行命令" must come before "命令".
    // Example: "powershellx" skips "powershell" because 'l' and 'x' are both word bytes;
    // "powershell ls" returns 10.
    for (std::string_view p : prefixes) {
        if (!low.starts_with(p)) continue;
        if (is_latin_word_byte(p.back()) && low.size() > p.size() && is_latin_word_byte(low[p.size()]))
            continue;
        return p.size();
    }
    return 0;
}

bool starts_with_space(std::string_view s) {
    // The ideographic space is three bytes in UTF-8, so it is tested with starts_with rather than
    // through front().
    return !s.empty() && (s.front() == ' ' || s.front() == '\t' || s.starts_with("\u3000"));
}

// --- rule 1-3: capability, greeting, thanks -------------------------------------------------------------

std::optional<Json> rule_capability(const Request& r) {
    if (!is_capability_request(r.text)) return std::nullopt;
    return shortcuts::message(capability_message());
}

std::optional<Json> rule_greeting(const Request& r) {
    constexpr std::string_view tokens[] = {"hi", "hey", "hello", "嗨", "你好", "哈啰", "哈囉"};
    // The whole lower-cased text must equal a token, so a greeting with anything added falls
    // through to later rules.
    if (!r.is_short || !equals_any(r.low, tokens)) return std::nullopt;
    return shortcuts::message("你好，我在。");
}

std::optional<Json> rule_thanks(const Request& r) {
    constexpr std::string_view tokens[] = {"thank you", "thanks", "感謝", "謝謝"};
    if (!r.is_short || !equals_any(r.low, tokens)) return std::nullopt;
    return shortcuts::message("收到。");
}

// --- rule 4-5: skill and runtime repair -----------------------------------------------------------------

std::optional<Json> rule_full_repair(const Request& r) {
    // Three triggers: a whole-system phrase, an English subject plus a repair word, or "技能" with a
    // Chinese repair word and a subject. Because this rule runs first, "repair skills" (subject
    // "skills", repair "repair") lands here, not in the skill doctor. The boolean passed on is
    // true unless a dry-run or check-only phrase appears.
    constexpr std::string_view whole[] = {"所有技能", "全部技能", "整體修復", "一次修好",
                                          "一次把所有技能都修好"};
    constexpr std::string_view subjects[] = {"skill",   "skills",  "python",  "cmd",
                                             "command", "install", "computer"};
    constexpr std::string_view repairs[] = {"repair", "fix", "bootstrap", "doctor", "health"};
    constexpr std::string_view zh_repairs[] = {"修好", "修復", "一次", "全部", "整體"};
    constexpr std::string_view zh_subjects[] = {"python",  "cmd",      "command",
                                                "install", "computer", "控制電腦"};
    const bool trigger = has_any(r, whole) || (has_any(r, subjects) && has_any(r, repairs)) ||
                         (has(r, "技能") && has_any(r, zh_repairs) && has_any(r, zh_subjects));
    if (!trigger) return std::nullopt;
    constexpr std::string_view read_only[] = {"dry run", "read-only", "只檢查", "check only"};
    return shortcuts::full_runtime_bootstrap(!has_any(r, read_only));
}

// Reached by text such as "skill audit", which names a skill and a check word but no English
// repair word that the full repair rule would claim first.
std::optional<Json> rule_skill_doctor(const Request& r) {
    constexpr std::string_view checks[] = {"doctor", "health", "repair", "audit", "check",
                                           "修復",   "修好",   "檢查",   "一次"};
    if (!(has(r, "skill") || has(r, "技能")) || !has_any(r, checks)) return std::nullopt;
    constexpr std::string_view fixes[] = {"repair", "修復", "修好", "修正", "fix"};
    return shortcuts::skill_and_runtime_doctor(has_any(r, fixes));
}

// --- rule 6-7: installs ---------------------------------------------------------------------------------

bool is_uninstall(const Request& r) {
    return has(r, "uninstall") || has(r, "解除安裝");
}

// "install program/app ..." belongs to the program install, whatever follows.
const Regex& program_noun_regex() {
    static const Regex re(
        R"((?:安裝|(?<![a-z0-9_])install)\s*(?:程式|(?:program|application|app)(?![a-z0-9_])))",
        Regex::icase);
    return re;
}

// Same opening as program_noun_regex, then an optional colon and article, and captures the first
// name token. Example: "install app: the vlc" captures "vlc"; "安裝程式 7zip" captures "7zip".
const Regex& program_install_regex() {
    static const Regex re(
        R"((?:安裝|(?<![a-z0-9_])install)\s*(?:程式|(?:program|application|app)(?![a-z0-9_])))"
        R"(\s*[:：]?\s*(?:(?:the|a|an)\s+)?([a-z0-9][a-z0-9._-]*))",
        Regex::icase);
    return re;
}

// "install" must stand as a whole word, optionally followed by "python" and a package noun and a
// colon; group 1 is the whole run of names. Example: "install python package: numpy, pandas and
// requests" gives "numpy, pandas and requests".
const Regex& package_install_regex() {
    static const Regex re(R"((?:安裝|(?<![a-z0-9_])install(?![a-z0-9_]))\s*(?:python\s+)?)"
                          R"((?:(?:套件|模組|(?:package|library|lib|module)(?![a-z0-9_]))\s*)?[:：]?\s*)"
                          R"(([\w.,，、\s-]+))",
                          Regex::icase);
    return re;
}

// Words between package names that are not names.
constexpr std::string_view PACKAGE_FILLERS[] = {
    "and",       "與",     "跟",     "和",      "及",     "以及",    "the",     "a",        "an",
    "latest",    "newest", "new",    "please",  "pls",    "some",    "package", "packages", "library",
    "libraries", "lib",    "module", "modules", "python", "version", "also",    "too"};
// Words after which the rest of the sentence is no longer a list of names.
constexpr std::string_view PACKAGE_STOPS[] = {"then", "after", "before", "to",    "for",   "so",  "because",
                                              "in",   "into",  "on",     "with",  "using", "via", "from",
                                              "if",   "when",  "that",   "which", "me",    "my"};

// A single letter or digit, or a name that begins and ends with one, with dots, underscores and
// hyphens only inside: "numpy" passes, "-x" and "a." fail.
bool is_pep508_name(std::string_view name) {
    static const Regex re(R"(^(?:[a-z0-9]|[a-z0-9][a-z0-9._-]*[a-z0-9])$)", Regex::icase);
    return re.matches(name);
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Splits the run after "install" into names: commas and white space separate them, fillers are dropped,
// and a Chinese word that is not a connector ("與", "跟", ...) or an English stop word ends the list.
std::vector<std::string> package_names(std::string_view run) {
    // Splits on ASCII commas, full-width commas, 、 and white space.
    static const Regex separators(R"([,，、\s]+)");
    // Cuts each item into maximal ASCII and non-ASCII runs, so "numpy和pandas" becomes "numpy",
    // "和", "pandas" and the connector is then dropped as a filler.
    static const Regex script_runs(R"([\x{0}-\x{7f}]+|[^\x{0}-\x{7f}]+)");
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const std::string& item : separators.split(run)) {
        for (const auto& part : script_runs.find_all(item)) {
            std::string word = part.str();
            const std::string low = to_lower(word);
            if (word.empty() || equals_any(low, PACKAGE_FILLERS)) continue;
            // Returns at once, ending the whole list. Example: "numpy 然後 pandas" gives ["numpy"];
            // "requests to fetch pages" stops at "to" and gives ["requests"].
            if (!is_ascii(word) || equals_any(low, PACKAGE_STOPS)) return names;
            // Drops sentence-final dots so "numpy." becomes "numpy" before the name check.
            while (!word.empty() && word.back() == '.')
                word.pop_back();
            // Duplicates are detected case-insensitively and the first spelling is kept: "NumPy
            // numpy" gives ["NumPy"].
            if (!is_pep508_name(word) || !seen.insert(to_lower(word)).second) continue;
            names.push_back(word);
            // At most 16 names are returned.
            if (names.size() == 16) return names;
        }
    }
    return names;
}

// Declines for any program wording so the next rule, program install, can take it. Example:
// "install app vlc" matches program_noun_regex, is refused here and becomes a program install.
std::optional<Json> rule_package_install(const Request& r) {
    constexpr std::string_view program_words[] = {"winget", "程式", "application", "app id", "program id"};
    // Also declines when no valid name survives, e.g. "install the latest", so nothing with an
    // empty list is sent.
    if (is_uninstall(r) || has_any(r, program_words) || program_noun_regex().matches(r.text))
        return std::nullopt;
    auto m = package_install_regex().search(r.text);
    if (!m) return std::nullopt;
    auto names = package_names(m->str(1));
    if (names.empty()) return std::nullopt;
    return shortcuts::install_packages(names);
}

std::optional<Json> rule_program_install(const Request& r) {
    if (is_uninstall(r)) return std::nullopt;
    auto m = program_install_regex().search(r.text);
    if (!m) return std::nullopt;
    return shortcuts::install_program(m->str(1));
}

// --- rule 8-9: explicit command and Python --------------------------------------------------------------

// The text after a command prefix: after a colon that follows the prefix, else after white space.
std::string text_after_prefix(std::string_view text, std::size_t prefix_len) {
    // Three ways to find the body: an ASCII or full-width colon after optional white space; a
    // prefix that itself ends in a space or colon ("cmd ", "cmd:"), which takes the whole rest;
    // otherwise the rest must start with white space. Example: "命令行" has rest "行", which yields ""
    // and the rule declines.
    std::string_view rest = text.substr(prefix_len);
    const std::string lead = trim(rest);
    if (lead.starts_with(":")) return trim(std::string_view(lead).substr(1));
    if (lead.starts_with("：")) return trim(std::string_view(lead).substr(std::string_view("：").size()));
    if (prefix_len > 0 && (text[prefix_len - 1] == ' ' || text[prefix_len - 1] == ':')) return trim(rest);
    return starts_with_space(rest) ? trim(rest) : "";
}

std::optional<Json> rule_command_prefix(const Request& r) {
    constexpr std::string_view prefixes[] = {"執行命令", "命令", "run command", "powershell", "cmd ", "cmd:"};
    const std::size_t n = matched_prefix(r.low, prefixes);
    if (n == 0) return std::nullopt;
    std::string cmd = text_after_prefix(r.text, n);
    // An empty body declines, so later rules still get the text.
    if (cmd.empty()) return std::nullopt;
    return shortcuts::command(std::move(cmd));
}

std::optional<Json> rule_run_python(const Request& r) {
    // Anchored at the start and needs a colon; dotall lets the code span several lines. Example:
    // "run python script: print(1)" yields "print(1)", while "run python" alone does not match.
    static const Regex re(R"(^(?:執行\s*|run\s+)python(?:\s*(?:code|script|程式碼|程式|代碼))?\s*[:：](.*)$)",
                          Regex::icase | Regex::dotall);
    auto m = re.search(r.text);
    if (!m) return std::nullopt;
    std::string code = trim(m->str(1));
    if (code.empty()) return std::nullopt;
    return shortcuts::python(std::move(code));
}

// --- rule 10-13: alarm, light, memory, ping -------------------------------------------------------------

std::optional<Json> rule_alarm(const Request& r) {
    // No `now` is passed, so the alarm time is read from the process clock.
    auto alarm = parse_direct_alarm_request(r.text);
    if (!alarm) return std::nullopt;
    return shortcuts::alarm(*alarm);
}

std::optional<Json> rule_light(const Request& r) {
    // The on words are tested before the off words, so a short text containing both switches the
    // device on. The device name comes from the event data.
    if (!r.is_short || !(has(r, "燈") || has(r, "light") || mentions_esp(r.words))) return std::nullopt;
    constexpr std::string_view on_words[] = {"開", "打開", "turn on", "light on"};
    constexpr std::string_view off_words[] = {"關", "關掉", "turn off", "light off"};
    if (has_any(r, on_words)) return shortcuts::esp_switch(esp_device_name(r.data), true);
    if (has_any(r, off_words)) return shortcuts::esp_switch(esp_device_name(r.data), false);
    return std::nullopt;
}

std::optional<Json> rule_memory(const Request& r) {
    // After the trigger, the first prefix that starts the text (ignoring case) is cut off; if none
    // does, the whole request is stored.
    if (!(has(r, "記住") || has(r, "記下") || (has(r, "remember") && has(r, "memory")))) return std::nullopt;
    constexpr std::string_view prefixes[] = {"請記住：", "請記住:",   "記住：",
                                             "記住:",    "remember:", "remember "};
    std::string text = r.text;
    for (std::string_view p : prefixes) {
        if (starts_with_icase(text, p)) {
            text = trim(std::string_view(text).substr(p.size()));
            break;
        }
    }
    return shortcuts::remember(std::move(text));
}

std::optional<Json> rule_ping(const Request& r) {
    // Both terms are required. The result file is the last .txt or .log path named in the request,
    // else the default under outputs.
    if (!has(r, "ping") || !has(r, "8.8.8.8")) return std::nullopt;
    constexpr std::string_view exts[] = {"txt", "log"};
    std::string path = last_requested_path(r.text, exts);
    if (path.empty()) path = "outputs/ping_8_8_8_8.txt";
    // A path the resolver refuses is passed on as given, so the file step reports why.
    if (auto resolved = resolve_user_writable_path(Json(path))) path = resolved.path.string();
    return shortcuts::ping_and_save(std::move(path), work_root().string());
}

// --- rule 14-16: ending programs and the machine ----------------------------------------------------------

std::optional<Json> rule_close_task_manager(const Request& r) {
    // Only short requests, so a longer sentence that merely mentions the task manager is not acted
    // on.
    constexpr std::string_view words[] = {"關閉工作管理員", "close task manager", "close taskmgr"};
    if (!r.is_short || !has_any(r, words)) return std::nullopt;
    return shortcuts::command(platform_command("end_task_manager"));
}

std::optional<Json> rule_shutdown(const Request& r) {
    // Only the exact phrases: "不要關機", "取消關機" or "don't shut down" must never switch the machine off.
    static const Regex trailing_punct(R"([\s。.!！~～]+$)");
    // Trailing white space and punctuation are removed before the exact comparison, so "關機！"
    // counts as "關機".
    const std::string phrase = trailing_punct.replace(r.low, "", false);
    constexpr std::string_view phrases[] = {"立刻關機", "關機", "power off", "shut down", "shutdown now"};
    if (!r.is_short || !equals_any(phrase, phrases)) return std::nullopt;
    const std::string cmd = platform_command("shutdown");
    // The platform's shutdown command goes through the security policy first; if blocked, the user
    // gets a message with the policy's reason instead of a command.
    const security::Decision decision = security::analyze_command(cmd);
    if (!decision.allowed)
        return shortcuts::message("目前安全策略已阻擋系統關機（" + decision.reason +
                                  "）。如需允許，請到進階設定調整 security policy。");
    return shortcuts::command(cmd);
}

std::optional<Json> rule_close_edge(const Request& r) {
    if (!r.is_short || !has(r, "edge") || !(has(r, "close") || has(r, "關閉"))) return std::nullopt;
    return shortcuts::command(platform_command("end_edge"));
}

// --- rule 17-20: media, product site, food report -------------------------------------------------------

std::optional<Json> rule_youtube(const Request& r) {
    // The leading "youtube search" phrase is removed, then edge punctuation. Example: "youtube
    // 搜尋：周杰倫" loses "youtube 搜尋", leaving "：周杰倫", and the edges pass leaves "周杰倫".
    constexpr std::string_view searches[] = {"搜尋", "search", "find"};
    if (!r.is_short || !has(r, "youtube") || !has_any(r, searches)) return std::nullopt;
    static const Regex prefix(
        R"(^(?:(?:開啟|打開)?\s*youtube\s*搜尋|search\s+youtube|open\s+youtube\s+search))", Regex::icase);
    static const Regex edges(R"(^[\s：:,.，。]+|[\s：:,.，。]+$)");
    const std::string rest = prefix.replace(r.text, "", false);
    return shortcuts::youtube_search(edges.replace(rest, "", true));
}

std::optional<Json> rule_song(const Request& r) {
    constexpr std::string_view words[] = {"播放", "play song", "listen to"};
    if (!r.is_short || !has_any(r, words)) return std::nullopt;
    const std::string query = extract_music_query(r.text);
    // An empty music query declines rather than opening a search for nothing.
    if (query.empty()) return std::nullopt;
    return shortcuts::song_open(query);
}

std::optional<Json> rule_product_site(const Request& r) {
    constexpr std::string_view names[] = {"dozude", "vivi ai"};
    constexpr std::string_view sites[] = {"官網", "網站", "website", "site"};
    if (!has_any(r, names) || !has_any(r, sites)) return std::nullopt;
    return shortcuts::product_site_lookup();
}

std::optional<Json> rule_food_report(const Request& r) {
    constexpr std::string_view documents[] = {"word", "docx", "文件", "報告"};
    constexpr std::string_view foods[] = {"food", "食物", "美食"};
    constexpr std::string_view words[] = {"開啟word", "打開word", "word"};
    // All three lists must match, and the last one always needs "word", so a Chinese-only "美食報告"
    // does not trigger. This rule runs before the launch rules, so "打開word 寫美食報告" becomes a
    // report, not a bare launch.
    if (!has_any(r, documents) || !has_any(r, foods) || !has_any(r, words)) return std::nullopt;
    constexpr std::string_view exts[] = {"docx"};
    std::string path = last_requested_path(r.text, exts);
    return shortcuts::food_report(path.empty() ? "outputs/food_report_local.docx" : path);
}

// --- rule 21-24: launches -------------------------------------------------------------------------------

std::optional<Json> launch(const Request& r, TermList words, std::string_view target) {
    // Only launch_only requests qualify: "open excel" launches, but "open excel and create a
    // chart" has a goal word and declines.
    if (!r.launch_only || !has_any(r, words)) return std::nullopt;
    return shortcuts::run_target(std::string(target));
}

std::optional<Json> rule_open_word(const Request& r) {
    constexpr std::string_view w[] = {"open word", "launch word", "開啟word", "打開word"};
    return launch(r, w, "winword");
}

std::optional<Json> rule_open_powerpoint(const Request& r) {
    constexpr std::string_view w[] = {"open powerpoint", "launch powerpoint", "開啟powerpoint",
                                      "打開powerpoint",  "開啟ppt",           "打開ppt"};
    return launch(r, w, "powerpnt");
}

std::optional<Json> rule_open_excel(const Request& r) {
    constexpr std::string_view w[] = {"open excel", "launch excel", "開啟excel", "打開excel"};
    return launch(r, w, "excel");
}

std::optional<Json> rule_open_blender(const Request& r) {
    constexpr std::string_view w[] = {"open blender", "launch blender", "開啟blender", "打開blender"};
    return launch(r, w, "blender");
}

// --- rule 25-26: colon forms ----------------------------------------------------------------------------

std::optional<Json> after_colon_prefix(const Request& r, TermList prefixes, bool python) {
    // The prefix test uses the lower-cased text, but the body is cut from the original text after
    // its first ASCII colon, which every listed prefix contains. Rule 8 already accepts "cmd:" and
    // "命令:" with a body, so this rule mainly adds "command:"; likewise "python:" reaches here
    // because rule 9 needs "run" or "執行" first.
    if (std::none_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return r.low.starts_with(p); }))
        return std::nullopt;
    std::string body = trim(std::string_view(r.text).substr(r.text.find(':') + 1));
    if (body.empty()) return std::nullopt;
    return python ? shortcuts::python(std::move(body)) : shortcuts::command(std::move(body));
}

std::optional<Json> rule_command_colon(const Request& r) {
    constexpr std::string_view p[] = {"cmd:", "command:", "命令:"};
    return after_colon_prefix(r, p, false);
}

std::optional<Json> rule_python_colon(const Request& r) {
    constexpr std::string_view p[] = {"python:", "py:"};
    return after_colon_prefix(r, p, true);
}

// The rules in the order they are tried; the first payload wins.
constexpr Rule RULES[] = {
    rule_capability,
    rule_greeting,
    rule_thanks,
    rule_full_repair,
    rule_skill_doctor,
    rule_package_install,
    rule_program_install,
    rule_command_prefix,
    rule_run_python,
    rule_alarm,
    rule_light,
    rule_memory,
    rule_ping,
    rule_close_task_manager,
    rule_shutdown,
    rule_close_edge,
    rule_youtube,
    rule_song,
    rule_product_site,
    rule_food_report,
    rule_open_word,
    rule_open_powerpoint,
    rule_open_excel,
    rule_open_blender,
    rule_command_colon,
    rule_python_colon,
};
// Keeps the table and its rule numbering in step: adding or removing a rule must update this
// count.
static_assert(std::size(RULES) == 26);

// Example: "open excel" is 10 code points with no clause markers, so it is short and launch_only.
// "open excel then export" contains "export", which makes it a complex goal and not launch_only.
// Since is_short allows at most one clause, a short request is complex only through a goal word.
Request make_request(const std::string& text, const Json& event_data) {
    Request r{text, to_lower(text), lowered_words(text), event_data};
    r.clauses = count_clause_markers(r.text);
    r.is_short = cp_len(r.text) <= 48 && r.clauses <= 1;
    constexpr std::string_view goal_words[] = {"報告", "report", "輸出", "export", "生成",    "generate",
                                               "建立", "create", "然後", "並且",   "and then"};
    r.complex_goal = r.clauses >= 2 || contains_any(r.words, goal_words);
    r.launch_only = r.is_short && !r.complex_goal && r.clauses == 0;
    return r;
}

} // namespace

// Empty or all-blank input yields nothing; otherwise the first rule in RULES that returns a
// payload wins.
std::optional<Json> try_direct_intent(std::string_view request, const Json& event_data) {
    const std::string text = trim(request);
    if (text.empty()) return std::nullopt;
    const Request r = make_request(text, event_data);
    for (Rule rule : RULES)
        if (auto payload = rule(r)) return payload;
    return std::nullopt;
}

// Runs one rule alone, skipping every rule before it, so for example skill_doctor can answer text
// that full_repair would have claimed in the normal order. Only six rules can be chosen this way.
std::optional<Json> try_direct_rule(DirectRule which, std::string_view request, const Json& event_data) {
    const std::string text = trim(request);
    if (text.empty()) return std::nullopt;
    const Request r = make_request(text, event_data);
    switch (which) {
    case DirectRule::full_repair:
        return rule_full_repair(r);
    case DirectRule::skill_doctor:
        return rule_skill_doctor(r);
    case DirectRule::package_install:
        return rule_package_install(r);
    case DirectRule::program_install:
        return rule_program_install(r);
    case DirectRule::command_prefix:
        return rule_command_prefix(r);
    case DirectRule::python_prefix:
        return rule_run_python(r);
    }
    // Reached only for a DirectRule value that the switch does not list.
    return std::nullopt;
}

std::optional<Json> build_direct_intent_payload(std::string_view event_type, const Json& event_data) {
    // Completed-task events are never routed; for others the request text is read from the event
    // data, and empty text yields nothing.
    if (event_type == "task_completed") return std::nullopt;
    const std::string text = request_text_from_event(event_data);
    if (text.empty()) return std::nullopt;
    return try_direct_intent(text, event_data);
}

} // namespace dz::agent
