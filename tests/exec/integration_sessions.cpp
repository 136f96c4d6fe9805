// Managed sessions against real bash and /usr/bin/python3: persistence, the marker protocol, time-outs
// with late output, children that exit, the registry.
#include "core/text.hpp"
#include "exec/python_runtime.hpp"
#include "exec/python_session.hpp"
#include "exec/sessions.hpp"
#include "exec/shell.hpp"
#include "platform/process.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>

using dz::Json;
using namespace dz::exec;

namespace {

// Sessions stay registered between tests unless closed. Closing them all on both sides gives each
// test an empty registry, which RegistryCloseAndCount relies on when it expects zero counts.
class Sessions : public ::testing::Test {
  protected:
    void SetUp() override { close_all_sessions(); }
    void TearDown() override { close_all_sessions(); }
    dz::testing::TempRuntime rt;
};

// One command for a shell session, with its cwd, its time-out in seconds and the answer it should
// get.
struct ShellStep {
    std::string command;
    Json cwd;
    double timeout;
    bool ok;
    Json returncode;
    std::string output;
};

// All steps go to the same session id in order, so each step sees the variables and folder left by
// the steps before it. Every answer must name the session and be marked persistent.
void run_shell_steps(const std::string& sid, const std::vector<ShellStep>& steps) {
    for (const auto& s : steps) {
        SCOPED_TRACE(s.command);
        auto r = execute_shell_session_command(s.command, s.cwd, s.timeout, sid);
        EXPECT_EQ(r.ok, s.ok) << r.result.dump();
        EXPECT_EQ(r.result["output"], s.output);
        EXPECT_EQ(r.result["returncode"], s.returncode);
        EXPECT_EQ(r.result["session_id"], sid);
        EXPECT_EQ(r.result["persistent"], true);
    }
}

} // namespace

TEST_F(Sessions, ShellKeepsStateAndReportsStatus) {
    rt.write("it's a dir/f.txt", "x");
    // The apostrophe in the folder name checks that the cwd reaches bash quoted as a single word.
    const std::string quoted = (rt.base / "it's a dir").string();
    run_shell_steps(
        "s1", {
                  {"X=41; X=$((X+1))", "", 5, true, 0, "(no output)"},
                  {"echo $X", "", 5, true, 0, "42"},
                  {"pwd", "it's a dir", 5, true, 0, quoted},       // quoted as one word
                  {"pwd; ls", "", 5, true, 0, quoted + "\nf.txt"}, // the folder stays
                  {"no_such_command_xyz 2>/dev/null", "", 5, false, 127, "(no output)"},
                  {"echo $X", "", 5, true, 0, "42"}, // a syntax error did not end the session
                  {"printf 'no newline'", "", 5, true, 0, "no newline"},
                  {"printf 'a\\377b'", "", 5, true, 0, "ab"},
                  {"printf '\\360\\237\\230\\200 ok'", "", 5, true, 0, "\xF0\x9F\x98\x80 ok"},
                  {"read line; echo \"got[$line]\"", "", 5, true, 0, "got[]"}, // stdin cannot eat the marker
              });
    // A syntax error is a status, not the end of the session.
    auto syntax = execute_shell_session_command("echo (", "", 5, "s1");
    // bash reports a syntax error with status 2 and prints its own message into the output.
    EXPECT_FALSE(syntax.ok);
    EXPECT_EQ(syntax.result["returncode"], 2);
    EXPECT_NE(syntax.result["output"].get<std::string>().find("syntax error"), std::string::npos);
    // X still being 42 shows the same bash process is still answering after the syntax error.
    EXPECT_EQ(execute_shell_session_command("echo $X", "", 5, "s1").result["output"], "42");

    // A cwd holding a newline gets the same refusal text as in the one-shot path.
    auto r = execute_shell_session_command("pwd", "line\nbreak", 5, "s1");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result["output"], "cwd contains control characters");
}

// The first step times out after 1 second with "early" already read. LATE is printed a second
// later and must appear in neither following answer, so each answer holds only its own command's
// output.
TEST_F(Sessions, ShellTimeOutDoesNotLeakLateOutputIntoTheNextAnswer) {
    run_shell_steps("slow",
                    {
                        {"echo early; sleep 2; echo LATE", "", 1, false, nullptr, "early\nsession timeout"},
                        {"echo NEXT", "", 5, true, 0, "NEXT"},
                        {"echo AGAIN", "", 5, true, 0, "AGAIN"},
                    });
    // A command that never finishes leaves the session busy rather than mixing answers.
    run_shell_steps("stuck", {
                                 {"sleep 30", "", 1, false, nullptr, "session timeout"},
                                 {"echo hello", "", 1, false, nullptr, "session busy"},
                             });
}

// exit 3 ends the bash process. The answer carries the exit code and "shell session exited". The
// next command on the same id gets a new shell and succeeds.
TEST_F(Sessions, ShellChildThatExitsIsReportedAndReplaced) {
    run_shell_steps("ex", {
                              {"echo bye; exit 3", "", 5, false, 3, "bye\nshell session exited"},
                              {"echo fresh", "", 5, true, 0, "fresh"},
                          });
}

// result is the value of the Python variable result after a run. It is kept until code assigns it
// again: "x = 5" and both failing runs still answer the earlier value. error is the exception's
// message, or "SystemExit: 3" for sys.exit(3).
TEST_F(Sessions, PythonSessionProtocol) {
    struct Step {
        std::string code;
        bool ok;
        Json result;
        std::string output;
        std::string error;
    } steps[] = {
        {"print('hi')", true, "ok", "hi", ""},
        {"import math\nresult = {'root': math.sqrt(16), 'items': [1, 'two', None]}", true,
         Json::parse(R"({"root": 4.0, "items": [1, "two", null]})"), "", ""},
        {"x = 5", true, Json::parse(R"({"root": 4.0, "items": [1, "two", null]})"), "",
         ""}, // result persists
        {"result = x * 2\nprint('no newline', end='')", true, 10, "no newline", ""},
        {"result = '\xF0\x9F\x98\x80'\nprint(len(result))", true, "\xF0\x9F\x98\x80", "1",
         ""}, // non-BMP intact
        {"result = 'before'\nraise ValueError('boom')", false, "before", "", "boom"},
        {"import sys\nsys.exit(3)", false, "before", "", "SystemExit: 3"},
        {"result = {1, 2} and object()", true, Json(), "", ""}, // not JSON: its text (checked below)
        {"result = x", true, 5, "", ""},                        // the session survived sys.exit
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.code);
        // All steps share session "py" with a 10 second time-out, so x and result carry over from
        // step to step.
        auto r = execute_python_session_code(s.code, "py", 10);
        EXPECT_EQ(r.ok, s.ok) << r.result.dump();
        EXPECT_EQ(r.result["error"], s.error);
        EXPECT_EQ(r.result["persistent"], true);
        EXPECT_EQ(r.result["session_id"], "py");
        // A null expected result marks the step whose value cannot be turned into JSON. "{1, 2}
        // and object()" evaluates to the object, and the answer holds its text form instead.
        if (s.result.is_null()) {
            EXPECT_EQ(r.result["result"].get<std::string>().rfind("<object object at", 0), 0u);
            continue;
        }
        EXPECT_EQ(r.result["result"], s.result);
        // Output is compared only for successful steps, because a failed run puts its traceback
        // into output, as shown below.
        if (s.ok) {
            EXPECT_EQ(r.result["output"], s.output);
        }
    }
    // The traceback of a failed run is visible output.
    auto failed = execute_python_session_code("1/0", "py", 10);
    EXPECT_EQ(failed.result["error"], "division by zero");
    EXPECT_NE(failed.result["output"].get<std::string>().find("ZeroDivisionError"), std::string::npos);
}

TEST_F(Sessions, PythonTimeOutExitAndLiterals) {
    // The run sleeps 2 seconds under a 1 second limit. The next answer on "pt" must hold NEXT
    // alone, without the late LATE.
    auto slow =
        execute_python_session_code("import time\nprint('early')\ntime.sleep(2)\nprint('LATE')", "pt", 1);
    EXPECT_FALSE(slow.ok);
    EXPECT_EQ(slow.result["error"], "python session timeout");
    auto next = execute_python_session_code("print('NEXT')", "pt", 5);
    EXPECT_TRUE(next.ok) << next.result.dump();
    EXPECT_EQ(next.result["output"], "NEXT");

    // os._exit(0) ends the interpreter at once. The session reports "python session exited", and
    // the next call on "pt" starts a fresh one.
    auto gone = execute_python_session_code("import os\nos._exit(0)", "pt", 5);
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.result["error"], "python session exited");
    auto again = execute_python_session_code("result = 'fresh'", "pt", 5);
    EXPECT_TRUE(again.ok) << again.result.dump();
    EXPECT_EQ(again.result["result"], "fresh");

    // No interpreter where the program table points: the session cannot start.
    dz::platform::set_program_path("python3", (rt.root / "no-python-here").string());
    auto missing = execute_python_session_code("pass", "nopy", 5);
    dz::platform::set_program_path("python3", "");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.result["error"], "python not found");

    EXPECT_EQ(python_literal("a'b\\c\nd\xF0\x9F\x98\x80\x01"), "'a\\'b\\\\c\\x0ad\\U0001f600\\x01'");
}

TEST_F(Sessions, RegistryCloseAndCount) {
    EXPECT_EQ(session_counts(), Json::parse(R"({"shell": 0, "python": 0})"));
    // Shell and Python sessions are counted apart, so "default" in both kinds gives shell 1 and
    // python 2.
    ASSERT_TRUE(execute_shell_session_command("true", "", 5, "default").ok);
    ASSERT_TRUE(execute_python_session_code("pass", "default", 10).ok);
    ASSERT_TRUE(execute_python_session_code("pass", "other", 10).ok);
    EXPECT_EQ(session_counts(), Json::parse(R"({"shell": 1, "python": 2})"));

    struct Close {
        SessionKind kind;
        std::string id;
        bool ok;
        Json answer;
    } closes[] = {
        {SessionKind::shell, "default", true, Json::parse(R"({"session_id": "default", "closed": true})")},
        {SessionKind::shell, "default", false, "session not found: default"},
        {SessionKind::python, "", false, "session_id required"},
        {SessionKind::python, "other", true, Json::parse(R"({"session_id": "other", "closed": true})")},
    };
    for (const auto& c : closes) {
        auto r = close_process_session(c.kind, c.id);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.result, c.answer);
    }
    EXPECT_EQ(session_counts(), Json::parse(R"({"shell": 0, "python": 1})"));

    // Through the runtime entry points: close_session answers the close record; persist picks a session.
    ShellRequest close;
    close.close_session = true;
    close.session_id = "nope";
    close.details = true;
    EXPECT_EQ(execute_shell_command_runtime(close).result, "session not found: nope");
    PythonRequest py;
    py.code = "result = 7";
    // persist without a session_id runs in the session named "default".
    py.persist = true;
    auto r = execute_python_runtime(py);
    EXPECT_EQ(r.result["result"], 7);
    EXPECT_EQ(r.result["session_id"], "default");
}

TEST_F(Sessions, HugeOutputIsShortenedAndTheResultStillArrives) {
    // About 3 MB of 'a' in 100-character lines, then END. The answer must still arrive within 20
    // seconds, shortened to 2500 code points plus the mark.
    auto shell = execute_shell_session_command(
        "head -c 3000000 /dev/zero | tr '\\0' a | fold -w 100; echo END", "", 20, "big");
    EXPECT_TRUE(shell.ok);
    std::string out = shell.result["output"];
    EXPECT_EQ(dz::cp_len(out), 2500 + dz::cp_len(dz::kTruncatedMark));

    // 40000 lines of 100 characters come before the result is set. The output is shortened, yet
    // result still arrives whole, with i holding its last loop value, 39999.
    auto py = execute_python_session_code(
        "for i in range(40000):\n    print('y' * 100)\nresult = {'done': i}", "big", 20);
    EXPECT_TRUE(py.ok) << py.result["error"];
    EXPECT_EQ(py.result["result"], Json::parse(R"({"done": 39999})"));
    EXPECT_EQ(dz::cp_len(py.result["output"].get<std::string>()), 2500 + dz::cp_len(dz::kTruncatedMark));
}
