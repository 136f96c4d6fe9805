/*
 * Runs a browser task given either as an object with a list of steps or as free text. For an
 * object, run_structured_task walks the steps in order over one shared TaskState. String steps go
 * to run_browser_agent and object steps to run_browser_step; a HeadlessBrowser page is started the
 * first time an interactive step needs one. The run stops at the first failing step unless that
 * step allows failure, closes the page and returns one summary record. Free text is handled by
 * open_best_guess instead, and task cancellation always propagates to the caller.
 */
#include "webtools/browser_task.hpp"

#include "core/log.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "platform/opener.hpp"
#include "tasks/task_store.hpp"
#include "webtools/browser_state.hpp"
#include "webtools/html.hpp"
#include "webtools/payload_fields.hpp"
#include "webtools/settings.hpp"

#include <array>

namespace dz::webtools {

namespace {

// Operations that need a live page. The match in is_interactive_operation is exact, so it relies
// on step_operation having already lowercased the name.
constexpr std::array<std::string_view, 10> kInteractiveOps = {
    "fill",     "goto",     "open",       "click",        "press",
    "open_url", "wait_for", "screenshot", "extract_text", "close_browser"};

// Builds the human title used in the plan and in each step entry. For example
// {"action":"Search","query":"cats"} gives "search: cats", and {"op":"fetch"} with no url gives
// "fetch: current_url". An unknown op is returned as is, and a step with no op gives "browser".
std::string step_title(const Json& step) {
    if (step.is_string()) {
        std::string t = trim(step.get<std::string>());
        return t.empty() ? "browser step" : t;
    }
    std::string label = first_text(step, {"label", "name"});
    if (!label.empty()) return label;
    std::string op = step_operation(step);
    auto or_current = [](const std::string& v) { return v.empty() ? std::string("current_url") : v; };
    if (op == "search" || op == "web_search") return "search: " + first_text(step, {"query", "keywords"});
    if (op == "search_images" || op == "image_search")
        return "image_search: " + first_text(step, {"query", "keywords"});
    if (op == "fetch" || op == "fetch_page" || op == "read_page")
        return "fetch: " + or_current(first_text(step, {"url"}));
    if (op == "download" || op == "download_file")
        return "download: " + or_current(first_text(step, {"url", "path"}));
    if (op == "extract_tables" || op == "table")
        return "extract_tables: " + or_current(first_text(step, {"url"}));
    if (op == "goto" || op == "open" || op == "open_url")
        return "open: " + or_current(first_text(step, {"url"}));
    return op.empty() ? "browser" : op;
}

// Only object steps can opt out of stopping the run, so a failed string step always ends it.
bool may_fail(const Json& step) {
    return step.is_object() && (json_bool(step, "continue_on_error") || json_bool(step, "optional") ||
                                json_bool(step, "allow_failure"));
}

} // namespace

// Takes the first of action, op or operation that holds a non-blank string, trimmed and
// lowercased. For example {"action":" ","op":" Click "} gives "click". Non-objects give an empty
// string.
std::string step_operation(const Json& step) {
    if (!step.is_object()) return "";
    for (const char* k : {"action", "op", "operation"}) {
        const Json* v = json_get(step, k);
        if (v && v->is_string() && !trim(v->get<std::string>()).empty())
            return to_lower(trim(v->get<std::string>()));
    }
    return "";
}

bool is_interactive_operation(const std::string& op) {
    for (auto o : kInteractiveOps)
        if (o == op) return true;
    return false;
}

Json run_structured_task(const Json& task, const WebtoolsServices& services) {
    const Json* steps = json_get(task, "steps");
    // Falls back to "actions" only when "steps" is missing, is not an array or is empty.
    if (!steps || !steps->is_array() || steps->empty()) steps = json_get(task, "actions");
    if (!steps || !steps->is_array() || steps->empty())
        return Json{{"ok", false}, {"error", "empty browser_task steps"}, {"steps", Json::array()}};

    TaskState state;
    state.services = services;
    state.current_url = first_text(task, {"url"});
    // An absent key means headless; a present key is read with true as its default.
    state.headless = !task.contains("headless") || json_bool(task, "headless", true);
    state.browser_available = headless_browser_available();
    state.task_id = tasks::current_task_id();

    Json plan = Json::array();
    // A given plan is copied unchanged. Otherwise only the first 12 step titles are listed, so a
    // 15-step task shows 12 plan entries but still runs all 15.
    if (const Json* p = json_get(task, "plan"); p && p->is_array() && !p->empty()) {
        plan = *p;
    } else {
        for (std::size_t i = 0; i < steps->size() && i < 12; ++i)
            plan.push_back(step_title((*steps)[i]));
    }

    Json entries = Json::array();
    bool failed = false;
    Json error;
    for (std::size_t i = 0; i < steps->size(); ++i) {
        // A stop of the task ends the run here; the page and the session close as the state unwinds.
        tasks::raise_if_task_stopped(state.task_id, "browser_task");
        const Json& step = (*steps)[i];
        // String steps are reported under the action name browser_use.
        std::string op = step.is_string() ? std::string("browser_use") : step_operation(step);
        StepOutcome out;
        try {
            if (step.is_string()) {
                std::string text = trim(step.get<std::string>());
                out = text.empty() ? StepOutcome{false, "task required"} : run_browser_agent(text, state);
            } else if (!step.is_object()) {
                out = {false, "unsupported browser_task action: empty"};
            } else {
                // Closing needs no page, so it never starts one.
                if (is_interactive_operation(op) && op != "close_browser" && state.browser_available &&
                    !state.page) {
                    bool headless =
                        step.contains("headless") ? json_bool(step, "headless", true) : state.headless;
                    auto page = std::make_unique<HeadlessBrowser>();
                    std::string launch_error;
                    if (!page->start(headless, launch_error)) throw std::runtime_error(launch_error);
                    state.page = std::move(page);
                }
                out = run_browser_step(op, step, state);
            }
        } catch (const tasks::TaskCancelledError&) {
            throw;
        } catch (const std::exception& e) {
            out = {false, e.what()};
        }
        // Entries are numbered from 1.
        entries.push_back(Json{{"index", i + 1},
                               {"step", step_title(step)},
                               {"action", op},
                               {"ok", out.ok},
                               {"result", out.result}});
        // The failing step's result becomes the record's top-level error.
        if (!out.ok && !may_fail(step)) {
            failed = true;
            error = out.result;
            break;
        }
    }
    if (state.page) state.page->close();
    // On failure only the first 10 downloads and saved files are reported; on success the first
    // 20.
    const std::size_t keep = failed ? 10 : 20;
    Json result{{"ok", !failed},
                {"plan", plan},
                {"executed_steps", entries.size()},
                {"steps", entries},
                {"state",
                 {{"current_url", state.current_url},
                  {"last_title", state.last_title},
                  {"downloads", json_first_items(state.downloads, keep)},
                  {"saved_files", json_first_items(state.saved_files, keep)},
                  {"forms", state.last_forms.size()},
                  {"headless_browser", state.browser_available}}}};
    if (failed) result["error"] = error;
    return result;
}

std::string open_best_guess(const std::string& text_in) {
    std::string text = trim(text_in);
    if (text.empty()) return "empty browser task";
    static const Regex url_re(R"(https?://[^\s"'<>]+)", Regex::icase);
    if (auto m = url_re.search(text)) {
        platform::open_with_default(m->str());
        return "opened url: " + m->str();
    }
    static const Regex host_re(R"(\bopen\s+((?:[a-z0-9-]+\.)+[a-z]{2,}(?:/[^\s"'<>]*)?))", Regex::icase);
    if (auto m = host_re.search(text)) {
        std::string url = "https://" + m->str(1);
        platform::open_with_default(url);
        return "opened host: " + url;
    }
    std::string url = webtools_settings().public_search_base + "/search?q=" + http::url_encode(text);
    platform::open_with_default(url);
    return "opened search: " + url;
}

// Objects run as structured tasks. A blank string or any other JSON type answers "empty browser
// task". Exceptions other than cancellation come back as their message rather than a failure
// record.
Json run_task(const Json& task, const WebtoolsServices& services) {
    try {
        if (task.is_object()) return run_structured_task(task, services);
        std::string text = task.is_string() ? trim(task.get<std::string>()) : "";
        if (text.empty()) return "empty browser task";
        return open_best_guess(text);
    } catch (const tasks::TaskCancelledError&) {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    }
}

} // namespace dz::webtools
