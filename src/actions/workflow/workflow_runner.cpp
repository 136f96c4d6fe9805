/*
 * Runs workflow, agent_decision and multi_skill actions step by step through an ActionExecutor.
 * run resolves the action's body, resets the per-run state and limits, and walks the step list
 * with run_steps. run_steps hands each step to run_step, which sends conditionals, loops and
 * sequences back into run_steps one level deeper, and plain actions to run_action_step. Each
 * method in that chain returns true only when a failing step must halt the run, and the true
 * passes straight out. Action steps append to the shared WorkflowRunState, which later conditions
 * and templates read through ReferenceContext, and then invalidate the snapshot cache that the
 * hooks fill on demand.
 */
#include "actions/workflow/workflow_runner.hpp"

#include "actions/workflow/conditions.hpp"
#include "actions/workflow/workflow_steps.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "tasks/task_store.hpp"

#include <fmt/format.h>

namespace dz::actions {

namespace {

constexpr const char* kHaltError = "workflow stopped because a step failed";

// The snapshot itself as the state (decision branches read time.is_night; a leading state. is dropped).
class SnapshotSource : public ValueSource {
  public:
    explicit SnapshotSource(SnapshotCache& cache) : cache_(cache) {}
    Json lookup(std::string_view path, const Json& fallback) const override {
        return resolve_state_path(cache_.get(), path, fallback);
    }

  private:
    SnapshotCache& cache_;
};

Json first_list(const Json& body) {
    // The first truthy list wins. An empty "steps" falls through to "actions" and then "plan".
    for (const char* key : {"steps", "actions", "plan"}) {
        const Json* v = json_get(body, key);
        if (v && json_truthy(*v)) return *v;
    }
    return Json::array();
}

Json head(const Json& list, std::size_t n) {
    if (list.size() <= n) return list;
    return Json(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
}

// The executor's answer without empty members.
Json answer_members(const Json& answer) {
    // Falsy members are dropped, and a single non-list answer becomes one member. A null or empty
    // answer therefore leaves no members.
    Json members = Json::array();
    if (answer.is_array()) {
        for (const auto& m : answer)
            if (json_truthy(m)) members.push_back(m);
    } else if (json_truthy(answer)) {
        members.push_back(answer);
    }
    return members;
}

bool member_failed(const Json& member) {
    // Only an object whose "ok" member is falsy counts as failed; a member without "ok" passes.
    if (!member.is_object()) return false;
    auto it = member.find("ok");
    return it != member.end() && !json_truthy(*it);
}

} // namespace

AgentDecisionLayer::AgentDecisionLayer(ActionExecutor& executor, std::shared_ptr<WorkflowHooks> hooks)
    : executor_(executor), hooks_(std::move(hooks)), snapshot_([this] { return hooks_->state_snapshot(); }) {}

Json AgentDecisionLayer::decision_body(const Json& decision) {
    Json steps;
    const Json* branches = json_get(decision, "branches");
    // The first branch whose if/when holds against the snapshot wins, and a branch with no
    // condition always holds. When none matches, the default/else steps run.
    if (branches && branches->is_array()) {
        SnapshotSource state(snapshot_);
        bool matched = false;
        for (const auto& branch : *branches) {
            if (!branch.is_object()) continue;
            Json condition = first_present(branch, {"if", "when"});
            if (evaluate_condition(condition, state)) {
                steps = first_present(branch, {"then", "do", "actions"});
                matched = true;
                break;
            }
        }
        if (!matched) steps = first_present(decision, {"default", "else"});
    } else {
        // Without branches, the decision becomes one conditional step. A missing condition becomes
        // true, so its then-steps run.
        Json condition = first_present(decision, {"when", "if"});
        Json step = {{"if", condition.is_null() ? Json(true) : condition},
                     {"then", first_present(decision, {"if_true", "then", "do", "actions"})},
                     {"else", first_present(decision, {"if_false", "else", "otherwise"})}};
        steps = Json::array({step});
    }
    // max_steps and loop_limit are passed on as null when absent, so run falls back to the default
    // limits.
    return Json{
        {"name", first_present(decision, {"name"}).is_null() ? Json("agent_decision") : decision["name"]},
        {"steps", steps.is_null() ? Json::array() : steps},
        {"max_steps", first_present(decision, {"max_steps"})},
        {"loop_limit", first_present(decision, {"loop_limit"})}};
}

Json AgentDecisionLayer::resolve_body(const Json& action, const std::string& type) {
    Json body = action;
    if (type == "workflow") {
        // A non-null "workflow" member is the body; otherwise the action itself is.
        if (auto it = action.find("workflow"); it != action.end() && !it->is_null()) body = *it;
    }
    if (!body.is_object()) return Json();
    if (type == "agent_decision") {
        const Json* decision = json_get(action, "decision");
        // A decision comes from an object-valued "decision" member, or else from the action's own
        // fields.
        return decision_body(decision && decision->is_object() ? *decision : action);
    }
    return body;
}

Json AgentDecisionLayer::preview_of_body(const Json& body) const {
    Json lines = Json::array();
    const Json* plan = json_get(body, "plan");
    // A non-empty "plan" list takes precedence over step titles. Its entries become trimmed texts,
    // blank ones are dropped, and at most plan_preview_limit are kept.
    if (plan && plan->is_array() && !plan->empty()) {
        for (const auto& item : *plan) {
            if (lines.size() >= plan_preview_limit) break;
            std::string line = trim(item.is_string() ? item.get<std::string>() : text_form(item));
            if (!line.empty()) lines.push_back(line);
        }
        return lines;
    }
    Json steps = workflow_step_list(first_present(body, {"steps", "actions"}));
    for (const auto& step : steps) {
        if (lines.size() >= plan_preview_limit) break;
        lines.push_back(workflow_step_title(step));
    }
    return lines;
}

Json AgentDecisionLayer::preview_plan(const Json& action) {
    if (!action.is_object()) return Json::array();
    Json body = resolve_body(action, workflow_action_type(action));
    return body.is_object() ? preview_of_body(body) : Json::array();
}

Json AgentDecisionLayer::run(const Json& action) {
    try {
        std::string type = workflow_action_type(action);
        Json body = action.is_object() ? resolve_body(action, type) : Json();
        if (!body.is_object())
            return Json{{"ok", false},
                        {"error", "invalid workflow payload"},
                        {"executed", 0},
                        {"results", Json::array()}};

        // Per-run state is reset here, so the same layer can run one action after another.
        state_ = WorkflowRunState{};
        snapshot_.invalidate();
        executed_ = 0;
        // max_steps_ counts action steps over the whole run, nested ones included, because
        // executed_ is shared by every level.
        max_steps_ = clamp_limit(body.value("max_steps", Json()), default_max_steps, 1, max_max_steps);
        loop_limit_ = clamp_limit(body.value("loop_limit", Json()), default_loop_limit, 1, max_loop_limit);
        Json plan = preview_of_body(body);
        task_id_ = hooks_->current_task_id();

        // Reaching the step or depth limit does not halt the run; only an untolerated failure
        // does.
        bool halted = run_steps(first_list(body), 0);

        std::string name = trim(json_str(body, "name"));
        if (name.empty()) name = type.empty() ? "workflow" : type;
        // The reported lists keep the first results and rows, while references during the run see
        // the last ones.
        return Json{{"ok", !halted},         {"name", name},
                    {"executed", executed_}, {"max_steps", max_steps_},
                    {"plan", plan},          {"plan_table", head(state_.plan_rows, WORKFLOW_CONTEXT_ROWS)},
                    {"halted", halted},      {"error", halted ? kHaltError : ""},
                    {"named", state_.named}, {"results", head(state_.results, WORKFLOW_CONTEXT_RESULTS)}};
    } catch (const tasks::TaskCancelledError&) {
        throw;
    } catch (const std::exception& e) {
        std::string name = trim(json_str(action, "name"));
        return Json{{"ok", false},
                    {"name", name.empty() ? "workflow" : name},
                    {"executed", 0},
                    {"max_steps", default_max_steps},
                    {"results", Json::array()},
                    {"error", std::string(e.what())}};
    }
}

void AgentDecisionLayer::note_skipped(const Json& steps, std::size_t from, const std::string& reason) {
    // A single row covers every step from `from` to the end, titled by the first of them and
    // marked ok. Hitting max_steps 3 at the fourth of six steps gives "max_steps 3 reached: 3
    // step(s) not run".
    std::size_t count = steps.size() - from;
    std::string title = workflow_step_title(steps[from]);
    std::string text = fmt::format("{}: {} step(s) not run", reason, count);
    state_.plan_rows.push_back(Json{{"step", title}, {"status", "skipped"}, {"ok", true}, {"result", text}});
    log_warn(fmt::format("[WORKFLOW][skipped] {}, from \"{}\"", text, title), "agent");
}

bool AgentDecisionLayer::run_steps(const Json& list, int depth) {
    Json steps = workflow_step_list(list);
    // Past max_depth the list is skipped, not failed, and the run goes on.
    if (depth > max_depth) {
        if (!steps.empty()) note_skipped(steps, 0, fmt::format("depth limit {} reached", max_depth));
        return false;
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // The stop poll runs before every step, so a cancel ends the run between steps by
        // throwing.
        hooks_->raise_if_stopped(task_id_, "workflow");
        // Once the limit is reached, the rest of this level is skipped. Outer levels continue, but
        // they hit the same check at their next step.
        if (executed_ >= max_steps_) {
            note_skipped(steps, i, fmt::format("max_steps {} reached", max_steps_));
            return false;
        }
        if (run_step(steps[i], depth)) return true;
    }
    return false;
}

bool AgentDecisionLayer::run_step(const Json& raw, int depth) {
    Json step = raw;
    std::string text_title;
    if (step.is_string()) {
        const std::string text = step.get<std::string>();
        step = text_step_to_object(text);
        // A text that stays a message is titled by its text; a dict literal by what it holds.
        if (step == Json{{"type", "message"}, {"message", text}})
            text_title = workflow_step_title(Json(text));
    }
    // Anything that is still not an object is ignored: it neither counts as a step nor halts the
    // run.
    if (!step.is_object()) return false;
    if (const Json* decision = json_get(step, "decision"); decision && decision->is_object())
        step = replace_decision_step(step);

    switch (workflow_step_kind(step)) {
    case StepKind::conditional:
        return run_conditional(step, depth);
    case StepKind::loop:
        return run_loop(step, depth);
    case StepKind::sequence:
        return run_steps(step["steps"], depth + 1);
    case StepKind::action:
        break;
    }
    return run_action_step(step, text_title.empty() ? workflow_step_title(step) : text_title);
}

bool AgentDecisionLayer::run_conditional(const Json& step, int depth) {
    // Conditions here see both state.* and workflow.* paths, unlike decision branches, which read
    // only the snapshot.
    bool holds = evaluate_condition(step["if"], ReferenceContext(state_, snapshot_));
    hooks_->trace(task_id_, "workflow", holds ? "條件分支：then" : "條件分支：else",
                  workflow_step_title(step), "", "");
    Json branch = holds ? first_present(step, {"then", "if_true", "do", "actions"})
                        : first_present(step, {"else", "if_false", "otherwise"});
    return run_steps(branch, depth + 1);
}

bool AgentDecisionLayer::run_loop(const Json& step, int depth) {
    const Json* loop_obj = json_get(step, "loop");
    // Loop settings come from a "loop" object when present, else from the step itself. With a loop
    // object, a "while" on the step still applies when the object has none.
    const Json& loop = loop_obj && loop_obj->is_object() ? *loop_obj : step;
    Json condition = first_present(loop, {"while", "condition"});
    if (condition.is_null() && &loop != &step) condition = first_present(step, {"while"});
    // loop_limit_ is both the default and the upper bound for max_iter.
    int max_iter = clamp_limit(loop.value("max_iter", Json()), loop_limit_, 1, loop_limit_);
    Json body = first_present(loop, {"steps", "do", "actions"});
    // The condition is checked before each round, so a false one runs no round at all. A missing
    // condition is null and always holds, so the loop then runs until max_iter or max_steps ends
    // it.
    for (int round = 0; round < max_iter && executed_ < max_steps_; ++round) {
        if (!evaluate_condition(condition, ReferenceContext(state_, snapshot_))) break;
        if (run_steps(body, depth + 1)) return true;
    }
    return false;
}

bool AgentDecisionLayer::run_action_step(const Json& step, const std::string& title) {
    Json action = build_step_action(step);
    std::string refusal;
    // A nested workflow or decision resolves its own templates: only it knows its step ids.
    if (!is_container_action(action))
        action = resolve_workflow_templates(action, ReferenceContext(state_, snapshot_), &refusal);
    // Failure is tolerated when either the step or its built action allows it.
    bool tolerant = step_tolerates_failure(step) || step_tolerates_failure(action);

    // The count goes up before execution, so a refused step also uses up max_steps.
    ++executed_;
    hooks_->record_current_step(task_id_, title);
    hooks_->trace(task_id_, "step", "開始執行步驟", title, "", "");
    Json answer;
    // On a refusal the executor is never called; a failed answer carrying the refusal text stands
    // in for it.
    if (refusal.empty()) {
        answer = executor_.handle_ai(action, false);
    } else {
        std::string type = workflow_action_type(action);
        answer = Json{{"type", type.empty() ? "unknown" : type}, {"ok", false}, {"result", refusal}};
        log_warn(fmt::format("[WORKFLOW][blocked] {} | {}", title, refusal), "agent");
    }
    snapshot_.invalidate(); // the step may have changed what the snapshot shows

    Json members = answer_members(answer);
    bool ok = true;
    for (const auto& m : members) {
        state_.results.push_back(m);
        // The step fails if any one of its members failed.
        if (member_failed(m)) ok = false;
    }
    // An answer with no members leaves last and the alias untouched, so later references still
    // read the older value.
    if (!members.empty()) {
        // A single member is stored as is; several are stored as a list.
        Json stored = members.size() == 1 ? members[0] : members;
        std::string alias = step_alias(step);
        if (!alias.empty()) state_.named[alias] = stored;
        state_.last = std::move(stored);
    }
    // The row and the trace show the last member, or "ok" when there were none.
    const Json last_member = members.empty() ? Json("ok") : members.back();
    state_.plan_rows.push_back(Json{{"step", title},
                                    {"status", ok ? "done" : "failed"},
                                    {"ok", ok},
                                    {"result", safe_json_text(last_member, 260)}});
    hooks_->trace(task_id_, "step", ok ? "步驟完成" : "步驟失敗",
                  title + " | " + safe_json_text(last_member, 220), "executing", ok ? "running" : "error");
    // Halts only on a failure the step does not tolerate.
    return !ok && !tolerant;
}

Json workflow_web_result(const Json& run, const std::string& type) {
    // After a successful run "error" is "", so the text falls through to "message" and then to the
    // count, for example "executed 4 step(s)".
    std::string text = json_str(run, "error");
    if (text.empty()) text = json_str(run, "message");
    if (text.empty()) text = fmt::format("executed {} step(s)", run.value("executed", 0));
    return Json{{"type", type},
                {"ok", json_bool(run, "ok", false)},
                {"result", short_text(text, 320)},
                {"data", run}};
}

} // namespace dz::actions
