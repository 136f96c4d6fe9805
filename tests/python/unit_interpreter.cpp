// The embedded interpreter: results, namespaces, SystemExit, printed text, helper names and the
// TaskCancelledError crossing in both directions.
#include "core/log.hpp"
#include "python/helpers.hpp"
#include "python/interpreter.hpp"
#include "support/temp_runtime.hpp"
#include "tasks/task_store.hpp"

#include <gtest/gtest.h>
#include <thread>

using dz::Json;
using dz::python::run_code;

namespace {

class Embedded : public ::testing::Test {
  protected:
    void SetUp() override { dz::set_console_echo(false); }
    dz::testing::TempRuntime rt;
};

} // namespace

// Each case runs its snippet in a new run_code call. A run that binds no result returns its
// printed text, or "ok" when nothing was printed. Non-string dict keys become JSON string keys,
// and tuples become arrays. 2 ** 70 = 1180591620717411303424 is past the 64-bit range, so it comes
// back as decimal text. Objects come back as their str().
TEST_F(Embedded, RunsAndAnswers) {
    struct Case {
        const char* name;
        std::string code;
        bool ok;
        Json result;
        std::string error;
    } cases[] = {
        {"result object", "result = {'a': [1, 2.5, None, True], 'b': ('x',), 3: 'int key'}", true,
         Json::parse(R"({"a": [1, 2.5, null, true], "b": ["x"], "3": "int key"})"), ""},
        {"function sees a top-level import",
         "import math\ndef root(v):\n    return math.sqrt(v)\nresult = root(81)", true, 9.0, ""},
        {"function sees a top-level definition",
         "K = 3\ndef f():\n    return [K * i for i in range(3)]\nresult = f()", true,
         Json::parse("[0, 3, 6]"), ""},
        {"nothing bound, nothing printed", "x = 1", true, "ok", ""},
        {"nothing bound: the printed text", "print('line one')\nprint('line two')", true,
         "line one\nline two", ""},
        {"non-BMP text", "result = '\xF0\x9F\x98\x80' * 2", true, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", ""},
        {"lone surrogate printed", "print('a\\ud800b')\nresult = 1", true, 1, ""},
        {"big integer", "result = 2 ** 70", true, "1180591620717411303424", ""},
        {"object as text", "class P:\n    def __str__(self):\n        return 'P!'\nresult = [P()]", true,
         Json::parse(R"(["P!"])"), ""},
        {"error", "raise ValueError('bad value')", false, nullptr, "bad value"},
        {"sys.exit", "import sys\nsys.exit(4)", false, nullptr, "SystemExit: 4"},
        {"exit()", "exit()", false, nullptr, "SystemExit"},
        {"syntax error", "def (", false, nullptr, "invalid syntax (<dozude-python>, line 1)"},
        {"input does not block", "input()", false, nullptr, "EOF when reading a line"},
        {"interpreter path", "import sys\nresult = sys.executable", true, "/usr/bin/python3", ""},
        {"fresh namespace per run", "result = 'x' in globals()", true, false, ""},
    };
    // The cases run in order in one process. Even so, the last case finds no 'x' in globals()
    // although an earlier case bound x = 1, so each run starts from new globals.
    for (const auto& c : cases) {
        // Labels any failure with the case name, so a failing row can be found in the table.
        SCOPED_TRACE(c.name);
        auto r = run_code(c.code);
        // Streaming r.error means a wrong ok flag also shows the Python error that caused it.
        EXPECT_EQ(r.ok, c.ok) << r.error;
        // The error is compared on every case, so a successful run must leave it empty.
        EXPECT_EQ(r.error, c.error);
        // The result is checked only for runs that succeeded.
        if (c.ok) {
            EXPECT_EQ(r.result, c.result);
        }
    }
}

// stdout and stderr land in one output string in the order they were printed. The printed lines
// also reach the web log.
TEST_F(Embedded, PrintedTextIsCapturedAndLogged) {
    // Emptying the web log first ensures the "to stdout" record found below came from this run.
    dz::clear_web_logs();
    auto r = run_code("import sys\nprint('to stdout')\nprint('to stderr', file=sys.stderr)\nresult = 1");
    EXPECT_EQ(r.output, "to stdout\nto stderr\n");
    EXPECT_EQ(r.result, 1);
    bool logged = false;
    // Scans the records returned for a limit of 50 for the printed line.
    for (const auto& rec : dz::get_web_logs(Json(50)))
        if (rec.value("text", "").find("to stdout") != std::string::npos) logged = true;
    EXPECT_TRUE(logged);

    // 3 << 20 is 3,145,728 characters printed at once. The captured output may exceed
    // PRINT_CAPTURE_LIMIT by no more than 64 bytes.
    auto big = run_code("print('x' * (3 << 20))");
    EXPECT_LE(big.output.size(), dz::python::PRINT_CAPTURE_LIMIT + 64);
}

// Each helper result is turned into [ok, message] by list(). A name that is not registered is
// still callable and answers with a refusal. A helper registered under a tool consults that tool's
// check before it runs.
TEST_F(Embedded, HelperNames) {
    using dz::python::HelperCall;
    // Removing file_action first keeps the "unregistered helper" case independent of any earlier
    // registration in this process.
    dz::python::unregister_helper("file_action");
    // Echoing the call back shows how Python positional and keyword values, nested dicts and lists
    // included, arrive as JSON.
    dz::python::register_value_helper("echo_args", [](const HelperCall& c) {
        return Json{{"args", c.args}, {"kwargs", c.kwargs}};
    });
    // The helper itself always succeeds with "ran", so any refusal seen below comes from the tool
    // check.
    auto guarded_tool = [](const HelperCall&) { return dz::OpResult::success("ran"); };
    // The check gets the tool name and returns (allowed, reason). It blocks only "command", and
    // the reason becomes the refused helper's message.
    auto switch_off = [](std::string_view tool) {
        return tool == "command" ? std::pair<bool, std::string>{false, "tool blocked by policy: command"}
                                 : std::pair<bool, std::string>{true, ""};
    };
    dz::python::register_helper("guarded_tool", guarded_tool, {"command", switch_off});
    struct Case {
        const char* name;
        std::string code;
        Json result;
    } cases[] = {
        {"unregistered helper", "result = list(file_action({'op': 'read'}))",
         Json::parse(R"([false, "helper not available: file_action"])")},
        {"arguments cross", "result = echo_args(1, 'two', flag=True, data={'k': [1]})",
         Json::parse(R"({"args": [1, "two"], "kwargs": {"flag": true, "data": {"k": [1]}}})")},
        {"tool switch off", "result = list(guarded_tool('x'))",
         Json::parse(R"([false, "tool blocked by policy: command"])")},
        {"runtime info", "info = skill_runtime_info()\nresult = [len(info['tools']), info['tools'][5]]",
         Json::parse(R"([34, "run_shell"])")},
    };
    // Every case, refusals included, must finish without a Python error: a refused helper answers
    // with a value, not an exception.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_code(c.code);
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.result, c.result);
    }
    // Registering the same name again replaces the earlier check. This check allows every tool, so
    // the helper now runs.
    dz::python::register_helper("guarded_tool", guarded_tool,
                                {"command", [](std::string_view) {
                                     return std::pair<bool, std::string>{true, ""};
                                 }});
    // Index 1 of the helper's result is its message.
    auto allowed = run_code("result = guarded_tool()[1]");
    EXPECT_EQ(allowed.result, "ran");
    // Registered with a tool but no check, the switch cannot be read: the helper is refused, never run.
    dz::python::register_helper("guarded_tool", guarded_tool, {"command", nullptr});
    auto unwired = run_code("result = list(guarded_tool())");
    EXPECT_EQ(unwired.result,
              Json::parse(R"([false, "tool refused: no tool permission check is installed"])"));
    // Unregistering keeps later tests in this process from seeing these names.
    dz::python::unregister_helper("echo_args");
    dz::python::unregister_helper("guarded_tool");
}

TEST_F(Embedded, HelpersRunWithoutTheGil) {
    // The helper runs Python on another thread and waits for it: it would hang if the GIL were held.
    dz::python::register_value_helper("nested_on_thread", [](const dz::python::HelperCall&) {
        Json inner;
        // The nested run_code runs on its own thread while the outer run is still inside this
        // helper call. join makes the helper return only after sum(range(10)) = 45 is computed.
        std::thread t([&] { inner = run_code("result = sum(range(10))").result; });
        t.join();
        return inner;
    });
    auto r = run_code("result = nested_on_thread()");
    EXPECT_EQ(r.result, 45);
    dz::python::unregister_helper("nested_on_thread");
}

TEST_F(Embedded, TaskCancelledErrorCrossesBothWays) {
    // A C++ TaskCancelledError thrown from a helper is expected to reach the caller of run_code as
    // that same exception type, keeping its message.
    dz::python::register_value_helper("stop_now", [](const dz::python::HelperCall&) -> Json {
        throw dz::tasks::TaskCancelledError("stopped by user");
    });
    struct Case {
        const char* name;
        std::string code;
        std::string message;
    } cases[] = {
        {"raised in Python", "raise TaskCancelledError('stop from python')", "stop from python"},
        {"raised by a helper, not swallowed by except Exception",
         "try:\n    stop_now()\nexcept Exception:\n    result = 'swallowed'", "stopped by user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // run_code must not return normally: both cases have to end in the catch below with their
        // own message.
        try {
            run_code(c.code);
            ADD_FAILURE() << "no TaskCancelledError";
        } catch (const dz::tasks::TaskCancelledError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Python code that asks for it can still see the stop.
    auto seen =
        run_code("try:\n    stop_now()\nexcept TaskCancelledError as e:\n    result = 'seen: ' + str(e)");
    // A Python handler that names TaskCancelledError catches the stop, and run_code then returns
    // normally with the bound result.
    EXPECT_EQ(seen.result, "seen: stopped by user");
    dz::python::unregister_helper("stop_now");
    // And the interpreter is still usable afterwards.
    EXPECT_EQ(run_code("result = 1 + 1").result, 2);
}
