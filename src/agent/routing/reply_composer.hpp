#pragma once
// The one text a user gets after a request ran (short answers pass unchanged; everything else becomes the
// three-section report 結論 / 進度 / 技術細節), and the outcome written to long-term memory and notes.
#include "core/json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace dz::agent {

std::string friendly_repair_message(std::string_view request, const Json& failures, std::string_view error);
std::vector<std::string> user_visible_trace_lines(const Json& trace, std::size_t limit = 6);
std::vector<std::string> summarize_action_results_for_user(const Json& results, std::size_t limit = 6);

struct ReplyInputs {
    std::string request;
    std::string base_text;
    Json main_results = Json::array();
    Json repair_results = Json::array();
    Json followup_results = Json::array();
    Json local_results = Json::array();
    Json unresolved_failures = Json::array();
    Json artifact_status = Json::object(); // {ok, requested, existing}
    std::string execution_error;
    std::string repair_error;
    std::string local_fallback_error;
};
// `build_user_facing_reply`; reads the dashboard state for the current task's stage and trace.
std::string build_user_facing_reply(const ReplyInputs& in);
// The same with the dashboard state given.
std::string build_user_facing_reply(const ReplyInputs& in, const Json& dashboard_state);

// `build_long_term_memory_hits`: {query, count, results}.
Json build_long_term_memory_hits(std::string_view query, int limit = 4);

struct OutcomeInputs {
    std::string request;
    std::string final_text;
    Json main_results = Json::array();
    Json repair_results = Json::array();
    std::string repair_error;
    std::string followup_text;
    std::string source = "assistant";
};
// `remember_task_outcome`: records the memory entry and the workspace note; answers the entry. Throws on
// store failures (the caller logs them).
Json remember_task_outcome(const OutcomeInputs& in);

} // namespace dz::agent
