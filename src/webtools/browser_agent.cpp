// The free-text browser step: a bounded conversation with the configured chat model, which sees the
// current page (text, links, forms) and answers one browser step at a time until it gives its answer.
#include "actions/dispatch/dispatcher.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "tasks/task_store.hpp"
#include "webtools/browser_state.hpp"
#include "webtools/browser_task.hpp"
#include "webtools/html.hpp"
#include "webtools/services.hpp"
#include "webtools/settings.hpp"

#include <fmt/format.h>

#include <set>

namespace dz::webtools {

namespace {

// What the model may do: read and navigate. Writing files, downloading and starting another agent stay
// with the task's own steps, which the security policy examined before the task ran.
const std::set<std::string, std::less<>> kAgentOperations = {
    "search", "open_result", "fetch", "extract_links", "extract_forms", "submit_form",  "goto",
    "click",  "fill",        "press", "wait_for",      "extract_text",  "search_images"};

// Builds the page description the model reads each turn: URL and title, at most 3000 characters of
// page text, up to 30 links, every stored form and the first 10 search results. The form and
// result indexes shown start at 0, so the model can pass them straight to submit_form's form_index
// and open_result's index.
std::string page_view(TaskState& st) {
    std::string view = fmt::format("Current URL: {}\nTitle: {}\n",
                                   st.current_url.empty() ? "(none)" : st.current_url, st.last_title);
    view += "Page text (shortened):\n" + short_text(st.last_text, 3000) + "\n";
    // Links are read from the stored HTML rather than from the live page, so they describe the
    // last fetch or snapshot. With no HTML yet, the section is left out.
    Json links = st.last_html.empty() ? Json::array() : extract_links(st.last_html, st.current_url, 30);
    if (!links.empty()) {
        view += "Links:\n";
        for (const auto& l : links)
            view += fmt::format("- {} -> {}\n", short_text(json_str(l, "title"), 80), json_str(l, "url"));
    }
    if (!st.last_forms.empty()) {
        view += "Forms (form_index from 0):\n";
        for (std::size_t i = 0; i < st.last_forms.size(); ++i) {
            std::vector<std::string> names;
            for (const auto& f : st.last_forms[i]["fields"])
                names.push_back(json_str(f, "name") + ":" + json_str(f, "type"));
            view += fmt::format("- [{}] {} {} fields {}\n", i, json_str(st.last_forms[i], "method"),
                                json_str(st.last_forms[i], "action"), join(names, ", "));
        }
    }
    if (!st.search_results.empty()) {
        view += "Search results (index from 0):\n";
        // Only 10 results are listed even when a search kept up to 20. open_result clamps against
        // the full list, so the higher indexes still work.
        for (std::size_t i = 0; i < st.search_results.size() && i < 10; ++i)
            view +=
                fmt::format("- [{}] {} -> {}\n", i, short_text(json_str(st.search_results[i], "title"), 80),
                            json_str(st.search_results[i], "url"));
    }
    return view;
}

// Assembles one turn's prompt from the task, a fresh page view, the numbered history and the turn
// counter. The doubled braces are literal braces in fmt::format.
std::string agent_prompt(const std::string& task, TaskState& st, const std::vector<std::string>& history,
                         int turn, int max_turns) {
    std::string prompt =
        "You are the browser agent of DozuDE, working on a Linux machine through a web session.\n"
        "Task: " +
        task + "\n\n" + page_view(st) + "\n";
    // Each chat call is independent, so earlier steps reach the model only through this history,
    // which is rebuilt for every turn.
    if (!history.empty()) prompt += "Steps so far:\n" + join(history, "\n") + "\n\n";
    prompt += fmt::format(
        "Turn {} of {}. Return valid JSON only: either {{\"step\": {{\"action\": ...}}}} with one browser "
        "step, or "
        "{{\"done\": true, \"answer\": \"...\"}} when the task is answered.\n"
        "Steps: search {{query}}, open_result {{index}}, fetch {{url}}, extract_links, extract_forms, "
        "submit_form {{form_index, fields}}, goto {{url}}, click {{selector}}, fill {{selector, text}}, "
        "press {{key, selector}}, wait_for {{selector}}, extract_text {{selector}}, search_images {{query}}.",
        turn, max_turns);
    return prompt;
}

} // namespace

// Falls back to a successful open_best_guess(task) when no chat provider is set, or when it is
// already running inside an agent (agent_depth > 0), so browser_use never nests. Otherwise each
// turn asks the model for one JSON object. The loop either returns its answer or runs one
// permitted step and records the outcome.
StepOutcome run_browser_agent(const std::string& task, TaskState& st) {
    const WebtoolsServices& services = st.services;
    if (!services.chat || st.agent_depth > 0) return {true, open_best_guess(task)};
    // A setting of 0 or less still allows one turn.
    const int max_turns = std::max(1, webtools_settings().browser_agent_max_turns);
    std::vector<std::string> history;
    // The guard's destructor undoes this increment on every exit: a return, a cancellation from
    // raise_if_task_stopped, or any other exception.
    ++st.agent_depth;
    struct DepthGuard {
        int& d;
        ~DepthGuard() { --d; }
    } guard{st.agent_depth};
    for (int turn = 1; turn <= max_turns; ++turn) {
        // Checked before every model call, so a stopped task ends between turns by throwing
        // instead of returning a failure.
        tasks::raise_if_task_stopped(st.task_id, "browser_use");
        ChatReply reply = services.chat(agent_prompt(task, st, history, turn, max_turns));
        // A failure on turn 1 is treated as no usable model, and the step degrades to the best
        // guess with success. A failure on a later turn fails the step, with the error shortened
        // to 300 characters.
        if (!reply.ok) {
            if (turn == 1) {
                log_warn("[BROWSER_AGENT] no model answered: " + short_text(reply.error, 200), "browser");
                return {true, open_best_guess(task)};
            }
            return {false, "browser agent: no model answer: " + short_text(reply.error, 300)};
        }
        // Models wrap their JSON in fences or words; the dispatcher's tolerant reading finds it.
        std::optional<Json> doc = actions::parse_json_response(Json(reply.text), Json());
        if (doc->is_null()) doc.reset();
        // An unreadable reply uses up its turn and adds a history line, so the next prompt tells
        // the model its reply was not usable.
        if (!doc || !doc->is_object()) {
            history.push_back(fmt::format("{}. (the reply was not a JSON object)", turn));
            continue;
        }
        // A done reply ends the loop. A non-string answer, such as an object or a number, is
        // rendered with text_form so the result is always text.
        if (json_bool(*doc, "done")) {
            const Json& answer = (*doc)["answer"];
            return {true, answer.is_string() ? answer.get<std::string>() : text_form(answer)};
        }
        const Json* step = json_get(*doc, "step");
        if (!step || !step->is_object()) step = &*doc;
        std::string op = step_operation(*step);
        StepOutcome out;
        // Operations outside kAgentOperations, such as download, screenshot or browser_use, are
        // refused as a failed turn. The loop continues.
        if (!kAgentOperations.count(op)) {
            out = {false, "operation not available to the browser agent: " +
                              (op.empty() ? std::string("empty") : op)};
        } else {
            // The headless browser is started only on demand. If start fails, st.page stays null
            // and the step handler then fails on the missing page.
            if (is_interactive_operation(op) && st.browser_available && !st.page) {
                auto page = std::make_unique<HeadlessBrowser>();
                std::string error;
                if (page->start(st.headless, error)) st.page = std::move(page);
            }
            // Cancellation is rethrown so that stopping the task ends the agent. Any other
            // exception becomes this turn's failed result, and the model may try something else.
            try {
                out = run_browser_step(op, *step, st);
            } catch (const tasks::TaskCancelledError&) {
                throw;
            } catch (const std::exception& e) {
                out = {false, e.what()};
            }
        }
        // A history line reads like "2. {"action":"click","selector":"#go"} -> failed: timeout".
        // The step is capped at 200 characters and the result at 300, to keep the prompt bounded.
        history.push_back(fmt::format("{}. {} -> {}: {}", turn, short_text(compact_json(*step), 200),
                                      out.ok ? "ok" : "failed", short_text(text_form(out.result), 300)));
    }
    // Using every turn without a done reply counts as a failure.
    return {false, fmt::format("browser agent gave no answer within {} turns", max_turns)};
}

} // namespace dz::webtools
