/*
 * Tests for the web action dispatcher. Fake handlers are registered per action type and record the
 * payloads they receive. The tests then check what execute_web_action, execute_actions_for_web,
 * WebActionProxy and run_context_memory_action return, and what they write to the context store,
 * the log, the current task's trace and the AI activity. Every test runs inside a fresh temporary
 * runtime with an empty handler table, a reset repeat guard, no pending stop request and a newly
 * started agent task. That task gives the dispatcher a current task to trace into and to stop.
 */
#include "actions/dispatch/builtin_handlers.hpp"
#include "actions/dispatch/dispatcher.hpp"
#include "actions/dispatch/registry.hpp"
#include "actions/dispatch/repeat_guard.hpp"
#include "core/activity.hpp"
#include "core/context_store.hpp"
#include "core/log.hpp"
#include "support/temp_runtime.hpp"
#include "tasks/task_store.hpp"

#include <gtest/gtest.h>
#include <stdexcept>

using dz::Json;
using dz::OpResult;
using dz::testing::TempRuntime;
namespace actions = dz::actions;
namespace tasks = dz::tasks;

namespace {

// Scans the most recent 1200 web log records for a fragment. Older lines are not seen.
bool log_contains(const std::string& fragment) {
    for (const auto& rec : dz::get_web_logs(1200))
        if (rec["text"].get<std::string>().find(fragment) != std::string::npos) return true;
    return false;
}

// Events of the context store, reloaded on every call so each check sees what the dispatcher last
// wrote.
Json context_events() {
    return dz::load_context_store()["events"];
}

// Trace of the current agent task, or an empty array when the task has no trace yet.
Json trace_of_current() {
    return tasks::load_agent_task_store()["current"].value("trace", Json::array());
}

// The fixture keeps the temporary runtime alive for the whole test. The handler table, the repeat
// guard and the stop flag are cleared both before and after each test, so state registered in one
// test cannot leak into the next.
struct Dispatcher : ::testing::Test {
    TempRuntime rt;
    // Handlers push into this list in call order, so an index matches the order in which actions
    // ran.
    std::vector<Json> calls; // payloads the fake handlers received
    void SetUp() override {
        actions::clear_action_handlers();
        actions::reset_action_guard();
        tasks::clear_current_task_stop();
        // A current task must exist before any action runs, because tracing and stop requests work
        // on it.
        tasks::start_agent_task("test request", "web", "web_chat");
    }
    void TearDown() override {
        actions::clear_action_handlers();
        actions::reset_action_guard();
        tasks::clear_current_task_stop();
    }
    // A handler that records what it got and answers the given result.
    void fake(const std::string& type, OpResult answer) {
        // The lambda captures this, so the recorded calls land in the fixture's list. The answer
        // is fixed when the handler is registered.
        actions::register_action_handler(type, [this, answer](const actions::HandlerCall& call) {
            // The payload is copied and tagged with the call's type and details flag, so the tests
            // can check both without changing what the handler received.
            Json seen = call.payload;
            seen["__type"] = call.type;
            seen["__details"] = call.details;
            calls.push_back(seen);
            return answer;
        });
    }
};

} // namespace

// Checks the result object and the context event built from a handler's answer. The result text is
// the data's Python-like text, and "data" carries the raw value.
TEST_F(Dispatcher, GlueBuildsResultAndContextEventFromTheTable) {
    fake("file", OpResult::success(Json{{"path", "outputs/a.txt"}, {"bytes", 5}}));
    fake("download", OpResult::failure("404 not found"));
    Json file =
        actions::execute_web_action(Json{{"type", "file"}, {"file", {{"op", "read"}, {"path", "a"}}}});
    EXPECT_EQ(file, (Json{{"type", "file"},
                          {"ok", true},
                          {"result", "{'path': 'outputs/a.txt', 'bytes': 5}"},
                          {"data", {{"path", "outputs/a.txt"}, {"bytes", 5}}}}));
    // Exactly one handler call: the "file" action reached the file handler once.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["op"], "read"); // the object under the type's name
    EXPECT_EQ(calls[0]["__details"], true);
    Json last = context_events().back();
    EXPECT_EQ(last["role"], "assistant");
    EXPECT_EQ(last["event_type"], "file_exec");
    // The event text is the type, then " executed(web): ", then the same Python-like result text.
    EXPECT_EQ(last["text"], "file executed(web): {'path': 'outputs/a.txt', 'bytes': 5}");

    // A failed answer gives ok false, the error as the result and data set to null. Its event text
    // quotes the error as a JSON string.
    Json download = actions::execute_web_action(Json{{"type", "download"}, {"url", "http://127.0.0.1/x"}});
    EXPECT_EQ(download,
              (Json{{"type", "download"}, {"ok", false}, {"result", "404 not found"}, {"data", nullptr}}));
    EXPECT_EQ(calls[1]["url"], "http://127.0.0.1/x"); // flat form when there is no nested object
    EXPECT_EQ(context_events().back()["text"], "download executed(web): \"404 not found\"");
}

// The two types have different result limits. The extra 14 code points are the "...(truncated)"
// suffix, which the registration test shows being appended after the cut.
TEST_F(Dispatcher, ResultTextIsShortenedPerType) {
    fake("python", OpResult::success(std::string(500, 'x')));
    fake("schedule", OpResult::success(std::string(500, 'y')));
    Json py =
        actions::execute_web_action(Json{{"type", "python"}, {"code", "print(1)"}, {"reuse_session", true}});
    EXPECT_EQ(dz::cp_len(py["result"].get<std::string>()), 320u + 14u);
    EXPECT_EQ(calls[0]["code"], "print(1)");
    // reuse_session in the action reaches the handler as persist.
    EXPECT_EQ(calls[0]["persist"], true);
    Json sched = actions::execute_web_action(Json{{"type", "schedule"}, {"schedule", {{"title", "t"}}}});
    EXPECT_EQ(dz::cp_len(sched["result"].get<std::string>()), 220u + 14u);
    // Schedule results leave out "data" entirely, not even as null.
    EXPECT_FALSE(sched.contains("data"));
}

// Aliases and refusals for commands. "shell", "cmd" and a bare "cmd" key all end up as type
// "command".
TEST_F(Dispatcher, CommandRulesOnTheWebSide) {
    fake("command", OpResult::success("done"));
    struct Case {
        Json action;
        Json expected_result;
        // An empty text means the handler must not run; a null expected_result means only the
        // handler call is checked.
        const char* command_run; // empty: the handler must not run
    } cases[] = {
        {Json{{"type", "shell"}, {"command", "python"}},
         Json{{"type", "command"}, {"ok", false}, {"result", "blocked placeholder command: python"}}, ""},
        {Json{{"cmd", "cat /path/to/file"}},
         Json{{"type", "command"},
              {"ok", false},
              {"result", "blocked placeholder command: cat /path/to/file"}},
         ""},
        {Json{{"type", "cmd"}, {"command", "SHUTDOWN"}}, Json(), "shutdown -h now"},
        {Json{{"type", "command"}, {"command", "echo hi"}}, Json(), "echo hi"},
    };
    // Calls are cleared per case, so a refused row is proven not to have reached the handler.
    for (const auto& c : cases) {
        calls.clear();
        Json r = actions::execute_web_action(c.action);
        if (!c.expected_result.is_null()) {
            EXPECT_EQ(r, c.expected_result) << c.action.dump();
        }
        // Dereferencing gives the first character, so this branch is taken only for a non-empty
        // command.
        if (*c.command_run) {
            ASSERT_EQ(calls.size(), 1u) << c.action.dump();
            // "SHUTDOWN" is rewritten to "shutdown -h now" before the handler sees it.
            EXPECT_EQ(calls[0]["command"], c.command_run);
            // Commands reach the handler with a 90 timeout and an empty cwd when the action gives
            // neither.
            EXPECT_EQ(calls[0]["timeout"], 90);
            EXPECT_EQ(calls[0]["cwd"], "");
            EXPECT_EQ(r["type"], "command");
        } else {
            EXPECT_TRUE(calls.empty()) << c.action.dump();
        }
    }
}

// Refusals that are decided from the payload before any handler is called.
TEST_F(Dispatcher, SpecialRefusalsBeforeTheHandler) {
    fake("run", OpResult::success("started"));
    fake("python", OpResult::success("ran"));
    fake("browser", OpResult::failure("browser said no"));
    struct Case {
        Json action;
        Json expected;
    } cases[] = {
        {Json{{"type", "run"}, {"run", {{"target", "/path/to/app"}}}},
         Json{{"type", "run"},
              {"ok", false},
              {"result", "blocked placeholder run action: command=- target=/path/to/app"}}},
        {Json{{"type", "run"}, {"command", "py"}, {"url", "https://x"}},
         Json{{"type", "run"},
              {"ok", false},
              {"result", "blocked placeholder run action: command=py target=https://x"}}},
        {Json{{"type", "python"}}, Json{{"type", "python"}, {"ok", false}, {"result", "no code"}}},
        {Json{{"type", "task"}, {"python_task", " "}},
         Json{{"type", "task"}, {"ok", false}, {"result", "no code"}}},
        {Json{{"type", "interpreter"}, {"interpreter", {{"task", ""}}}, {"task", "outer"}},
         Json{{"type", "interpreter"}, {"ok", false}, {"result", "empty task"}}},
    };
    // None of these rows may reach a handler; the check after the loop confirms that.
    for (const auto& c : cases)
        EXPECT_EQ(actions::execute_web_action(c.action), c.expected) << c.action.dump();
    // The browser handler answers failure, yet the result is ok. The failure text only shows up in
    // the context event.
    EXPECT_TRUE(calls.empty());
    // Browser runs count as done once they ran; "task" is served by the python handler.
    Json b = actions::execute_web_action(Json{{"type", "browser"}, {"task", "find the weather"}});
    EXPECT_EQ(b["ok"], true);
    EXPECT_EQ(context_events().back()["event_type"], "browser");
    EXPECT_EQ(context_events().back()["text"], "browser executed(web): browser said no");
    // "task" with code is served by the python handler, but the result keeps the type "task".
    Json t = actions::execute_web_action(Json{{"type", "task"}, {"code", "1"}});
    EXPECT_EQ(t["type"], "task");
    EXPECT_EQ(t["ok"], true);
    EXPECT_EQ(context_events().back()["text"], "task executed(web): ran");
}

// An action with "lib" and "name" but no type is treated as a function call. It goes to the
// lib_call handler with empty args and kwargs.
TEST_F(Dispatcher, FunctionCallWithoutTypeRunsTheSkillCall) {
    fake("lib_call", OpResult::success(Json{{"pong", true}}));
    Json r = actions::execute_web_action(Json{{"lib", "lib_demo"}, {"name", "ping"}});
    EXPECT_EQ(r["type"], "function");
    EXPECT_EQ(r["ok"], true);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["function"], "ping");
    EXPECT_EQ(calls[0]["args"], Json::array());
    EXPECT_EQ(calls[0]["kwargs"], Json::object());
    EXPECT_EQ(context_events().back()["event_type"], "function_call");
    // The function's event text names the library and the function, and shows the data's
    // Python-like text, where true appears as True.
    EXPECT_EQ(context_events().back()["text"], "function(web) lib_demo.ping: {'pong': True}");
}

// Types with no route on the web side fail with fixed texts rather than throwing.
TEST_F(Dispatcher, UnsupportedAndUnavailableTypes) {
    struct Case {
        Json action;
        Json expected;
    } cases[] = {
        {Json{{"type", "memory"}},
         Json{{"type", "memory"}, {"ok", false}, {"result", "unsupported action in fallback"}}},
        {Json{{"type", "ui"}},
         Json{{"type", "ui"}, {"ok", false}, {"result", "unsupported action in fallback"}}},
        {Json{{"type", "context_memory"}, {"action", "clear"}},
         Json{{"type", "context_memory"}, {"ok", false}, {"result", "unsupported action in fallback"}}},
        {Json{{"type", "teleport"}},
         Json{{"type", "teleport"}, {"ok", false}, {"result", "unsupported action in fallback"}}},
        // No type can be told: the permission check refuses it before any handler is looked for.
        {Json{{"zzz", 1}}, Json{{"type", "unknown"}, {"ok", false}, {"result", "missing action type"}}},
        {Json{{"type", "office"}},
         Json{{"type", "office"}, {"ok", false}, {"result", "office action is not available in this build"}}},
        {Json{{"type", "workflow"}, {"workflow", {{"steps", Json::array()}}}},
         Json{{"type", "workflow"},
              {"ok", false},
              {"result", "workflow action is not available in this build"}}},
        {Json(3.5), Json{{"type", "unknown"}, {"ok", false}, {"result", "invalid action"}}},
    };
    // "office" and "workflow" report that they are not available because no handler is registered
    // for them. The number 3.5 is neither an object nor a text, so it is an invalid action.
    for (const auto& c : cases)
        EXPECT_EQ(actions::execute_web_action(c.action), c.expected) << c.action.dump();
}

// Messages run without any handler. Text is trimmed, and a long message is cut at 220 code points
// plus the suffix.
TEST_F(Dispatcher, MessageNoneAndTexts) {
    Json results = actions::execute_actions_for_web(
        Json::array({"  hello  ", Json{{"type", "none"}},
                     Json{{"type", "message"}, {"message", std::string(300, 'm')}}}));
    // Normalisation turns the "none" action into a message carrying its JSON text.
    ASSERT_EQ(results.size(), 3u);
    // Surrounding spaces are stripped from the message text.
    EXPECT_EQ(results[0], (Json{{"type", "message"}, {"ok", true}, {"result", "hello"}}));
    EXPECT_EQ(results[1], (Json{{"type", "message"}, {"ok", true}, {"result", "{\"type\": \"none\"}"}}));
    EXPECT_EQ(dz::cp_len(results[2]["result"].get<std::string>()), 220u + 14u);
    EXPECT_EQ(context_events()[0]["event_type"], "message");
    EXPECT_EQ(context_events()[0]["text"], "hello");
    // Each executed action is traced when it starts and when its result is in.
    Json trace = trace_of_current();
    // Each action adds a start entry and a result entry, so three actions give at least five
    // entries. Only the first pair is checked exactly.
    ASSERT_GE(trace.size(), 5u);
    EXPECT_EQ(trace[0]["summary"], "開始執行");
    EXPECT_EQ(trace[0]["detail"], "訊息：hello");
    EXPECT_EQ(trace[1]["summary"], "執行結果");
    EXPECT_EQ(trace[1]["detail"], "message / ok / hello");
    // While actions run, the AI activity phase is "executing".
    EXPECT_EQ(dz::get_ai_activity()["phase"], "executing");
}

// A stop requested during the first action stops the list before the second action. The stop
// surfaces as TaskCancelledError from execute_actions_for_web.
TEST_F(Dispatcher, StopBetweenActions) {
    // The first action asks for a stop; the second must never run.
    actions::register_action_handler("file", [this](const actions::HandlerCall& call) {
        calls.push_back(call.payload);
        tasks::request_current_task_stop("web_stop");
        return OpResult::success("first done");
    });
    Json payload =
        Json::array({Json{{"type", "file"}, {"path", "a"}}, Json{{"type", "file"}, {"path", "b"}}});
    // The second file action never reaches the handler, so only one call is recorded.
    EXPECT_THROW(actions::execute_actions_for_web(payload), tasks::TaskCancelledError);
    EXPECT_EQ(calls.size(), 1u);
}

// The same stop inside a batch does not throw out of execute_web_action. It becomes a failed batch
// result naming the step and the stop reason.
TEST_F(Dispatcher, StopInsideABatchBecomesAFailedResult) {
    actions::register_action_handler("file", [this](const actions::HandlerCall& call) {
        calls.push_back(call.payload);
        tasks::request_current_task_stop("web_stop");
        return OpResult::success("first done");
    });
    Json batch = Json{{"type", "batch"},
                      {"actions", {{{"type", "file"}, {"path", "a"}}, {{"type", "file"}, {"path", "b"}}}}};
    Json r = actions::execute_web_action(batch);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["type"], "batch");
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["result"], "task stopped during web_action:file: web_stop");
    EXPECT_EQ(calls.size(), 1u);
}

// An exception from a handler is caught and turned into a failed result. It is also logged with a
// [WEB_ACTION][error] prefix and traced as a failure.
TEST_F(Dispatcher, HandlerErrorsBecomeFailedResults) {
    actions::register_action_handler("notify", [](const actions::HandlerCall&) -> OpResult {
        throw std::runtime_error("channel exploded");
    });
    Json r = actions::execute_web_action(Json{{"type", "notify"}, {"text", "x"}});
    EXPECT_EQ(r, (Json{{"type", "notify"}, {"ok", false}, {"result", "channel exploded"}}));
    EXPECT_TRUE(log_contains("[WEB_ACTION][error] notify: channel exploded"));
    EXPECT_EQ(trace_of_current().back()["summary"], "執行失敗");
}

// Both payloads check that nesting limits end the run with a result instead of exhausting the
// stack.
TEST_F(Dispatcher, NestingIsBounded) {
    // A batch nested 100,000 deep, built in place (copying it would recurse).
    Json payload = Json{{"type", "batch"}, {"actions", Json::array()}};
    // Building through a pointer into the innermost array avoids copying the growing tree, which
    // would recurse once per level.
    Json* cur = &payload["actions"];
    for (int i = 0; i < 100000; ++i) {
        Json& inner = cur->emplace_back(Json{{"type", "batch"}, {"actions", Json::array()}});
        cur = &inner["actions"];
    }
    // A single failed result whose text mentions that the payload "nests deeper".
    Json results = actions::execute_actions_for_web(payload);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["ok"], false);
    EXPECT_NE(results[0]["result"].get<std::string>().find("nests deeper"), std::string::npos);

    // Batches within the payload limit but past the frame limit stop cleanly too.
    Json shallow = Json{{"type", "batch"}, {"actions", Json::array()}};
    // 61 type-less batch levels lie within the payload limit, but they run past the frame limit.
    cur = &shallow["actions"];
    for (int i = 0; i < 60; ++i) {
        Json& inner = cur->emplace_back(Json{{"actions", Json::array()}});
        cur = &inner["actions"];
    }
    cur->push_back("deepest message");
    Json r = actions::execute_actions_for_web(shallow);
    // Normalisation cuts the nesting at its depth limit: what runs is a message, never the deepest text.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["type"], "message");
    // The deepest text must not be what runs, which shows the nesting was cut before reaching it.
    EXPECT_EQ(r[0]["result"].get<std::string>().find("deepest message"), std::string::npos);
}

// A list given to handle_ai gives one result per item, including the "none" entry and the nested
// batch. A single text gives a single result.
TEST_F(Dispatcher, WebProxyRunsListsAndDropsEmptyAnswers) {
    actions::WebActionProxy proxy;
    Json r = proxy.handle_ai(
        Json::array({"a", Json{{"type", "none"}}, Json{{"type", "batch"}, {"actions", {"b", "c"}}}}), false);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[2]["result"], "c");
    EXPECT_EQ(proxy.handle_ai("single", false)["result"], "single");
}

// Desktop context memory: a text is appended as an event and answers "updated".
TEST_F(Dispatcher, ContextMemoryOnTheDesktopSide) {
    dz::append_context_event("user", "old");
    EXPECT_EQ(actions::run_context_memory_action(
                  Json{{"type", "context_memory"}, {"text", "remember me"}})["result"],
              "updated");
    EXPECT_EQ(context_events().back()["text"], "remember me");
    // "CLEAR" matches regardless of case. It empties the store, leaving only a "context cleared"
    // event.
    Json cleared = actions::run_context_memory_action(Json{{"type", "context_memory"}, {"action", "CLEAR"}});
    EXPECT_EQ(cleared, (Json{{"type", "context_memory"}, {"ok", true}, {"result", "cleared"}}));
    ASSERT_EQ(context_events().size(), 1u);
    EXPECT_EQ(context_events()[0]["text"], "context cleared");
}

// Glue registered with a handler replaces the type's defaults. With a limit of 5, "abcdefghij"
// becomes "abcde...(truncated)", the event gets the custom type, and "data" is left out.
TEST_F(Dispatcher, RegistrationGlueAndRawHandlers) {
    // Explicit glue replaces the table's row; raw handlers build the result themselves.
    dz::actions::TypeGlue glue;
    glue.result_limit = 5;
    glue.context_prefix = "custom: ";
    glue.context_event_type = "custom_exec";
    glue.include_data = false;
    actions::register_action_handler(
        "table", [](const actions::HandlerCall&) { return OpResult::success("abcdefghij"); }, glue);
    EXPECT_EQ(actions::execute_web_action(Json{{"type", "table"}}),
              (Json{{"type", "table"}, {"ok", true}, {"result", "abcde...(truncated)"}}));
    EXPECT_EQ(context_events().back()["event_type"], "custom_exec");
    // A raw handler returns the results array itself. Its null entry is dropped, so only the one
    // real result remains.
    actions::register_raw_action_handler("workflow", [](const Json&, const std::string& type) {
        return Json::array({Json{{"type", type}, {"ok", true}, {"result", "step 1"}}, Json()});
    });
    // (A workflow without executable steps would be normalised into a message; this one has a step.)
    Json r = actions::execute_actions_for_web(
        Json{{"type", "workflow"},
             {"workflow", {{"steps", Json::array({Json{{"type", "command"}, {"command", "echo 1"}}})}}}});
    EXPECT_EQ(r, Json::array({Json{{"type", "workflow"}, {"ok", true}, {"result", "step 1"}}}));
    // A workflow handler answering its run result gets the run summary.
    actions::register_action_handler("multi_skill", [](const actions::HandlerCall&) {
        return OpResult::success(Json{{"ok", true}, {"results", {1, 2, 3}}});
    });
    Json run = actions::execute_web_action(Json{{"type", "multi_skill"}, {"steps", Json::array()}});
    EXPECT_EQ(run["result"], "executed 3 step(s)");
    EXPECT_EQ(run["data"], (Json{{"ok", true}, {"results", {1, 2, 3}}}));
}
