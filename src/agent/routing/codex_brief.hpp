#pragma once
// The execution brief: what a request asks for, read without a model (how demanding it is, which files
// it names, which tool families fit, what must be verified), and the small reflection written after a
// request has run.
#include "core/json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace dz::agent {

// `infer_codex_tool_candidates`: up to 10 action types; ["message"] when no rule holds.
std::vector<std::string> infer_codex_tool_candidates(std::string_view request);
// `build_codex_verification_checks`: up to 8 {kind, target, reason}.
Json build_codex_verification_checks(std::string_view request);
// The requested paths restricted to the brief's artifact extensions.
std::vector<std::string> brief_requested_paths(std::string_view request);
// "direct", "workflow" or "deep_workflow".
std::string codex_brief_mode(std::string_view request);

struct BriefInputs {
    std::string event_type;
    Json event_data;                  // null: none
    Json workspace_hits;              // used only when an object
    Json long_term_hits;              // used only when an object
    Json agent_state;                 // used only when an object
    bool detect_local_servers = true; // false: local_models stays empty (no probe)
};
Json build_codex_brief(std::string_view request, const BriefInputs& inputs = {});

// `build_codex_reflection`: {status, request, action_types, requested_artifacts, existing_artifacts,
// lessons}.
Json build_codex_reflection(std::string_view request, const Json& results, const Json& unresolved_failures,
                            const Json& artifact_status);

} // namespace dz::agent
