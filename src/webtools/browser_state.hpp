#pragma once
// The state one browser task carries from step to step, shared by the step handlers and the agent.
#include "core/json.hpp"
#include "webtools/headless_browser.hpp"
#include "webtools/html.hpp"
#include "webtools/services.hpp"
#include "webtools/web_session.hpp"

#include <memory>
#include <string>

namespace dz::webtools {

struct TaskState {
    std::string current_url;
    Json search_results = Json::array();
    Json current_result = nullptr;
    std::string last_html, last_text, last_title;
    Json last_forms = Json::array();
    Json downloads = Json::array();
    Json saved_files = Json::array();
    Json session_headers = Json::object();
    WebSession session;
    std::unique_ptr<HeadlessBrowser> page;
    bool headless = true;
    bool browser_available = false;
    int agent_depth = 0;       // free-text steps never start another agent
    std::string task_id;       // the agent task this browser task belongs to (read once: it is a file read)
    WebtoolsServices services; // the model of the free-text steps
};

struct StepOutcome {
    bool ok = false;
    Json result;
};

// Runs one step object (its operation already lower-cased in `op`).
StepOutcome run_browser_step(const std::string& op, const Json& step, TaskState& state);
// The operation of a step: `action`, else `op`, else `operation`, trimmed and lower-cased.
std::string step_operation(const Json& step);
bool is_interactive_operation(const std::string& op);

// The model-driven agent for a free-text step: at most the setting's number of model turns, one browser
// step per turn. Without a chat provider it falls back to `open_best_guess`.
StepOutcome run_browser_agent(const std::string& task, TaskState& state);

// Tables saved by extension (rule of `extract_tables`): "saved ..." or the failure text.
StepOutcome save_tables(const std::vector<HtmlTable>& tables, const std::string& path);

} // namespace dz::webtools
