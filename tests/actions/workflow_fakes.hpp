#pragma once
// A fake executor and fake task hooks for running the workflow runner without the dispatcher.
#include "actions/dispatch/dispatcher.hpp"
#include "actions/workflow/workflow_hooks.hpp"
#include "core/json.hpp"
#include "tasks/task_store.hpp"

#include <functional>
#include <string>
#include <vector>

namespace dz::testing {

// Records every action and answers from a script: the answer of `respond` when set, else
// {"type": type, "ok": true, "result": "ran", "data": <the action's "reply_data" or null>}. An action
// with "fail": true answers ok false.
class FakeExecutor : public actions::ActionExecutor {
  public:
    std::vector<Json> actions;
    std::vector<bool> notify_flags;
    std::function<Json(const Json&)> respond;
    std::function<void(const Json&)> after_each; // e.g. request a stop between steps

    Json handle_ai(const Json& action, bool notify_completion) override {
        actions.push_back(action);
        notify_flags.push_back(notify_completion);
        Json answer;
        if (respond) {
            answer = respond(action);
        } else {
            std::string type = action.is_object() ? action.value("type", std::string("unknown")) : "message";
            bool fail = action.is_object() && action.value("fail", false);
            answer = Json{{"type", type},
                          {"ok", !fail},
                          {"result", fail ? "boom" : "ran"},
                          {"data", action.is_object() ? action.value("reply_data", Json()) : Json()}};
        }
        if (after_each) after_each(action);
        return answer;
    }
};

struct TraceLine {
    std::string task_id, kind, summary, detail, stage, status;
};

class FakeHooks : public actions::WorkflowHooks {
  public:
    std::string task_id = "task_1";
    Json snapshot = Json::parse(R"({"time": {"hour": 20, "is_night": true}, "task": {"id": "task_1"}})");
    int snapshot_calls = 0;
    int stop_polls = 0;
    bool stop_requested = false;
    std::vector<TraceLine> traces;
    std::vector<std::string> current_steps;

    std::string current_task_id() override { return task_id; }
    void raise_if_stopped(const std::string& id, std::string_view stage) override {
        ++stop_polls;
        if (stop_requested)
            throw tasks::TaskCancelledError("task stopped during " + std::string(stage) + ": user_stop (" +
                                            id + ")");
    }
    void trace(const std::string& id, std::string_view kind, std::string_view summary,
               std::string_view detail, std::string_view stage, std::string_view status) override {
        traces.push_back({id, std::string(kind), std::string(summary), std::string(detail),
                          std::string(stage), std::string(status)});
    }
    void record_current_step(const std::string&, const std::string& title) override {
        current_steps.push_back(title);
    }
    Json state_snapshot() override {
        ++snapshot_calls;
        return snapshot;
    }
};

} // namespace dz::testing
