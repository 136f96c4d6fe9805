// The command and python actions through the dispatcher's web-side frame: aliases, the result type,
// the placeholder block, sessions, "no code", the context events, and the runtime fields.
#include "actions/dispatch/dispatcher.hpp"
#include "actions/dispatch/registry.hpp"
#include "core/context_store.hpp"
#include "core/log.hpp"
#include "exec/python_runtime.hpp"
#include "exec/register.hpp"
#include "exec/sessions.hpp"
#include "security/policy.hpp"
#include "support/temp_runtime.hpp"
#include "tasks/task_store.hpp"

#include <gtest/gtest.h>

using dz::Json;

namespace {

// Console echo is off so test output stays quiet. Sessions are closed before and after each test
// so that a named shell or Python session cannot carry variables or session counts into the next
// test. register_exec installs the command and python handlers that execute_web_action dispatches
// to.
class ActionGlue : public ::testing::Test {
  protected:
    void SetUp() override {
        dz::set_console_echo(false);
        dz::exec::close_all_sessions();
        dz::exec::register_exec();
    }
    void TearDown() override { dz::exec::close_all_sessions(); }
    dz::testing::TempRuntime rt;
};

} // namespace

TEST_F(ActionGlue, CommandAndPythonThroughTheFrame) {
    rt.write("sub/x.txt", "");
    // The aliases "shell" and "cmd" report type "command", and "task" with python_task reports
    // "task". Y=7 in session "glue" is visible to the next "glue" command, which prints 7.
    // reuse_session without an id does not join "glue", so ${Y:-unset} prints "unset". A timed-out
    // command reports "command timeout" as its output.
    struct Case {
        Json action;
        bool ok;
        std::string result; // the ActionResult's "result"
        Json data_output;   // data["output"] for commands, data itself for python; null: no check
        std::string type = "command";
    } cases[] = {
        {{{"type", "shell"}, {"command", "echo hi"}}, true, "", "hi"},
        {{{"type", "cmd"}, {"cmd", "ls"}, {"cwd", "sub"}}, true, "", "x.txt"},
        {{{"type", "cmd"}, {"cmd", "python"}}, false, "blocked placeholder command: python", nullptr},
        {{{"type", "command"}, {"command", "sleep 5"}, {"timeout", 1}}, false, "", "command timeout"},
        {{{"type", "command"}, {"command", "Y=7"}, {"session_id", "glue"}}, true, "", "(no output)"},
        {{{"type", "command"}, {"command", "echo $Y"}, {"session_id", "glue"}}, true, "", "7"},
        {{{"type", "command"}, {"command", "echo ${Y:-unset}"}, {"reuse_session", true}}, true, "", "unset"},
        {{{"type", "python"}, {"code", "result = {'a': [1, 'b']}"}},
         true,
         "{'a': [1, 'b']}",
         Json::parse(R"({"a": [1, "b"]})"),
         "python"},
        {{{"type", "task"}, {"python_task", "print('from task')"}}, true, "from task", nullptr, "task"},
        {{{"type", "python"}}, false, "no code", nullptr, "python"},
        {{{"type", "python"}, {"code", "import sys; sys.exit(1)"}},
         false,
         "SystemExit: 1",
         nullptr,
         "python"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action.dump());
        Json r = dz::actions::execute_web_action(c.action);
        ASSERT_TRUE(r.is_object()) << r.dump();
        EXPECT_EQ(r["type"], c.type);
        EXPECT_EQ(r["ok"], c.ok) << r.dump();
        // An empty expected result skips this check, because the command cases are judged by their
        // output instead.
        if (!c.result.empty()) {
            EXPECT_EQ(r["result"], c.result);
        }
        // A null expectation skips the data check. Command cases compare only data["output"];
        // python and task cases compare the whole data object.
        if (c.data_output.is_null()) continue;
        if (c.type == "command") {
            EXPECT_EQ(r["data"]["output"], c.data_output);
        } else {
            EXPECT_EQ(r["data"], c.data_output);
        }
    }
    // The context event of a command carries its record in text form.
    bool seen = false;
    // Scans the 40 most recent context events; rfind(prefix, 0) == 0 is a starts-with test on the
    // event text.
    for (const auto& e : dz::get_context_snapshot(40))
        if (e.value("text", "").rfind("command executed(web): {'command': 'echo hi'", 0) == 0) seen = true;
    EXPECT_TRUE(seen);
}

// A `result` that JSON cannot hold answers its text form, in process as in a session.
TEST_F(ActionGlue, PythonResultThatJsonCannotHoldIsItsText) {
    // A Python set has no JSON form, so "result" is its text "{1, 2}" and data is null. In a
    // nested value only the part JSON cannot hold turns into text: frozenset() becomes
    // "frozenset()" while the tuple becomes an array. A session answers the same text under
    // data["result"].
    Json one_shot = dz::actions::execute_web_action({{"type", "python"}, {"code", "result = {1, 2}"}});
    EXPECT_EQ(one_shot["ok"], true) << one_shot;
    EXPECT_EQ(one_shot["result"], "{1, 2}");
    EXPECT_EQ(one_shot["data"], nullptr);
    Json nested = dz::actions::execute_web_action(
        {{"type", "python"}, {"code", "result = {'tags': frozenset(), 'pair': (1, 2)}"}});
    EXPECT_EQ(nested["data"], (Json{{"tags", "frozenset()"}, {"pair", {1, 2}}})) << nested;
    Json session = dz::actions::execute_web_action(
        {{"type", "python"}, {"code", "result = {1, 2}"}, {"session_id", "text_form"}});
    EXPECT_EQ(session["ok"], true) << session;
    EXPECT_EQ(session["data"]["result"], one_shot["result"]);
}

// persist without an id opens the command session "default", which is why closing "default" brings
// the command count from 1 to 0. The Python session "p1" is counted separately.
TEST_F(ActionGlue, SessionCountsInTheAgentState) {
    ASSERT_EQ(
        dz::actions::execute_web_action({{"type", "shell"}, {"command", "true"}, {"persist", true}})["ok"],
        true);
    ASSERT_EQ(
        dz::actions::execute_web_action({{"type", "python"}, {"code", "pass"}, {"session_id", "p1"}})["ok"],
        true);
    Json runtime = dz::tasks::get_agent_state_snapshot()["runtime"];
    EXPECT_EQ(runtime["command_sessions"], 1);
    EXPECT_EQ(runtime["python_sessions"], 1);

    Json closed = dz::actions::execute_web_action(
        {{"type", "shell"}, {"session_id", "default"}, {"close_session", true}});
    EXPECT_EQ(closed["ok"], true);
    EXPECT_EQ(dz::tasks::get_agent_state_snapshot()["runtime"]["command_sessions"], 0);
}

// Calls execute_python_runtime directly, without the dispatcher. Every helper returns an (ok,
// record) pair: exit 4 gives ok false and returncode 4. The session id passed by position and by
// keyword names the same session, so Z=9 is still set.
TEST_F(ActionGlue, HelpersOfferedToPythonCode) {
    auto run = [](const std::string& code) {
        dz::exec::PythonRequest req;
        req.code = code;
        return dz::exec::execute_python_runtime(req);
    };
    struct Case {
        const char* name;
        std::string code;
        Json result;
    } cases[] = {
        {"run_shell",
         "ok, rec = run_shell('echo via helper')\nresult = [ok, rec['output'], rec['returncode']]",
         Json::parse(R"([true, "via helper", 0])")},
        {"run_shell keywords",
         "ok, rec = run_shell(command='exit 4', timeout=5)\nresult = [ok, rec['returncode']]",
         Json::parse(R"([false, 4])")},
        {"run_shell_session keeps state",
         "run_shell_session('Z=9', 'helper')\nok, rec = run_shell_session('echo $Z', session_id='helper')\n"
         "result = rec['output']",
         "9"},
        {"run_python_session",
         "ok, rec = run_python_session('result = 6 * 7', 'helper')\nresult = rec['result']", 42},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(c.code);
        EXPECT_TRUE(r.ok) << r.result.dump();
        EXPECT_EQ(r.result, c.result);
    }
    // The tool switch is checked by the helper itself.
    Json policy = dz::security::get_security_policy();
    policy["tool_permissions"]["command"] = false;
    dz::security::save_security_policy(policy);
    auto blocked = run("result = list(run_shell('touch should_not_exist'))");
    EXPECT_EQ(blocked.result, Json::parse(R"([false, "tool blocked by policy: command"])"));
    EXPECT_FALSE(std::filesystem::exists(rt.base / "should_not_exist"));
}
