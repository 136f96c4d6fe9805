#pragma once
// References from workflow steps to earlier results: the reference context, `{{path}}` templates,
// {"$ref": path} objects and the alias shortcuts (image_url_N, image_N, file_N, downloaded_N).
#include "actions/workflow/conditions.hpp"
#include "core/json.hpp"
#include "core/regex.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dz::actions {

inline constexpr std::size_t WORKFLOW_CONTEXT_RESULTS = 120; // results visible as workflow.results
inline constexpr std::size_t WORKFLOW_CONTEXT_ROWS = 60;     // plan rows visible as workflow.plan_table

// A `{{path}}` template: "{{", optional blanks, a path without braces (shortest), optional blanks, "}}".
const Regex& workflow_ref_re();

// What one run has produced so far.
struct WorkflowRunState {
    Json results = Json::array();   // every ActionResult of every executed step, in order
    Json plan_rows = Json::array(); // one row per executed (or skipped) step
    Json named = Json::object();    // alias -> stored value
    Json last;                      // stored value of the last step that produced a result; null before
};

// The agent-state snapshot for one run: fetched on first need and kept until `invalidate` (called after
// each action step, since an action may change the state), so it is built at most once per step.
class SnapshotCache {
  public:
    explicit SnapshotCache(std::function<Json()> fetch) : fetch_(std::move(fetch)) {}
    const Json& get();
    void invalidate() { value_.reset(); }
    int fetch_count() const { return fetches_; }

  private:
    std::function<Json()> fetch_;
    std::optional<Json> value_;
    int fetches_ = 0;
};

// The reference context {"state": snapshot, "workflow": {"results", "last", "last_result", "named",
// "plan_table"}}. Over a run it is a view: nothing is copied for a lookup, and the snapshot is asked for
// only when a path starts with "state" or asks for the whole context ("", "$").
class ReferenceContext : public ValueSource {
  public:
    ReferenceContext(const WorkflowRunState& run, SnapshotCache& state) : run_(&run), state_(&state) {}
    // Over a ready-made context object of the same shape.
    explicit ReferenceContext(const Json& plain) : plain_(&plain) {}

    Json lookup(std::string_view path, const Json& fallback) const override;
    const Json& named() const;
    Json materialize() const; // the whole context as one object

  private:
    Json workflow_object() const;
    const WorkflowRunState* run_ = nullptr;
    SnapshotCache* state_ = nullptr;
    const Json* plain_ = nullptr;
};

// `resolve_workflow_reference`: the value a path refers to, or null.
Json resolve_workflow_reference(std::string_view path, const ReferenceContext& context);

// `resolve_workflow_templates`, applied to a whole action. Values spliced into the text of a "command" or
// "cmd" field must stay data: a value that would change the command (see ShellSpliceScanner) or an
// unresolved reference there makes `refusal` non-empty and leaves that text as it was. Values spliced into
// "python_code", "code" or "python_task" are written for where they land (see PythonSpliceScanner). A
// field that is exactly one template takes the value as it is.
Json resolve_workflow_templates(const Json& value, const ReferenceContext& context,
                                std::string* refusal = nullptr);

} // namespace dz::actions
