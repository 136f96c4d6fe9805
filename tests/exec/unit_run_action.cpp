/*
 * Tests for execute_run_runtime, which picks one route for a run action: a shell command, Python
 * code, a program started with an argument list, or a target handed to the default opener. The
 * tests check which field wins, that program arguments never pass through a shell, how targets
 * resolve, and that failures come back as answers. SetUp makes a bin folder for RecordingProgram
 * fakes and moves the process into a scratch cwd folder, so any stray file a shell creates lands
 * inside the runtime tree. Tests that start programs put bin on PATH with PathPrefix and read what
 * the fake received through wait().
 */
#include "core/text.hpp"
#include "exec/run_action.hpp"
#include "platform/opener.hpp"
#include "platform/recording_program.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;
using dz::Json;
using dz::OpResult;
using dz::exec::execute_run_runtime;
using dz::testing::PathPrefix;
using dz::testing::RecordingProgram;
using dz::testing::TempRuntime;
using V = std::vector<std::string>;

namespace {

class RunAction : public ::testing::Test {
  protected:
    // saved_cwd is taken before the current_path change so TearDown can return the process to
    // where it started; later tests in the same binary would otherwise inherit the scratch folder.
    void SetUp() override {
        bin = rt.root / "bin";
        fs::create_directories(bin);
        saved_cwd = fs::current_path();
        fs::create_directories(rt.root / "cwd");
        fs::current_path(rt.root / "cwd"); // where a shell would have created files
    }
    void TearDown() override {
        fs::current_path(saved_cwd);
        // Undoes any opener override a test set, so it does not reach the next test in the
        // process.
        dz::platform::set_opener_program("");
    }
    // No file named pwned may appear anywhere a shell could have run.
    void expect_nothing_ran() {
        // Walks the whole runtime, including the cwd folder SetUp switched to; the substring test
        // also catches pwned2, pwned3 and pwned4.
        for (const auto& e : fs::recursive_directory_iterator(rt.root))
            EXPECT_EQ(e.path().filename().string().find("pwned"), std::string::npos) << e.path();
    }

    TempRuntime rt;
    fs::path bin;
    fs::path saved_cwd;
};

// The run action hands its "command" to the shell and its "python_code" to Python, with their fields.
TEST_F(RunAction, CommandComesFirstAndCarriesItsFields) {
    // If the target won over the command, the URL would be passed to this recorder and started()
    // would be true.
    RecordingProgram opener(bin, "opener");
    dz::platform::set_opener_program(opener.path.string());
    // outputs exists under both base and work so that "cwd": "outputs" resolves whichever root the
    // action uses; only the last path component is checked.
    fs::create_directories(rt.base / "outputs");
    fs::create_directories(rt.work / "outputs");

    // A command wins over a target and Python code, and runs in its working folder.
    auto r = execute_run_runtime({{"type", "run"},
                                  {"command", "pwd"},
                                  {"target", "https://example.org"},
                                  {"python_code", "open('python_ran', 'w').close()"},
                                  {"cwd", "outputs"},
                                  {"timeout", "5"}});
    ASSERT_TRUE(r.ok) << r.result;
    EXPECT_EQ(r.result["command"], "pwd");
    // pwd prints the working directory, so a final component of outputs proves the cwd field was
    // applied.
    EXPECT_EQ(fs::path(r.result.value("output", "")).filename(), "outputs") << r.result;
    EXPECT_FALSE(opener.started());

    // The time-out of the fields applies; an unreadable one leaves the default of 90 s.
    r = execute_run_runtime({{"type", "run"}, {"run", {{"cmd", "sleep 5"}, {"timeout", "1"}}}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result["output"], "command timeout");
    // "soon" cannot be read, so the 90 s default applies and a 1.5 s sleep completes; a fallback
    // of 0 or 1 s would fail here.
    r = execute_run_runtime(
        {{"type", "run"}, {"run", {{"cmd", "sleep 1.5; echo slept"}, {"timeout", "soon"}}}});
    ASSERT_TRUE(r.ok) << r.result;
    EXPECT_EQ(r.result["output"], "slept");

    // "reuse_session" and "persist" keep a shell session; "close_session" ends it.
    r = execute_run_runtime(
        {{"type", "run"}, {"command", "export DZ_MARK=kept"}, {"session_id", "s1"}, {"reuse_session", true}});
    ASSERT_TRUE(r.ok) << r.result;
    r = execute_run_runtime(
        {{"type", "run"}, {"command", "echo ${DZ_MARK:-gone}"}, {"session_id", "s1"}, {"persist", 1}});
    EXPECT_EQ(r.result["output"], "kept") << r.result;
    r = execute_run_runtime(
        {{"type", "run"}, {"command", "true"}, {"session_id", "s1"}, {"close_session", true}});
    EXPECT_TRUE(r.ok) << r.result;
    // After close_session the same id starts a fresh shell, so the expansion falls back to "gone".
    r = execute_run_runtime(
        {{"type", "run"}, {"command", "echo ${DZ_MARK:-gone}"}, {"session_id", "s1"}, {"persist", 1}});
    EXPECT_EQ(r.result["output"], "gone") << r.result;
    // Closes s1 again so no shell session outlives the test.
    execute_run_runtime(
        {{"type", "run"}, {"command", "true"}, {"session_id", "s1"}, {"close_session", true}});

    // A blank command does not count: the code runs.
    r = execute_run_runtime({{"type", "run"}, {"command", "   "}, {"code", "result = 'python ran'"}});
    EXPECT_EQ(r.result, Json({{"operation", "python"}, {"ok", true}, {"output", "python ran"}}));
    // The python_code of the first call never ran, neither relative to base nor in the process's
    // cwd.
    EXPECT_FALSE(fs::exists(rt.base / "python_ran"));
    EXPECT_FALSE(fs::exists(rt.root / "cwd" / "python_ran"));
}

TEST_F(RunAction, PythonAnswersObjectsAsTheyAreAndWrapsEverythingElse) {
    // A dict result is returned as the whole answer rather than wrapped like a string.
    auto r = execute_run_runtime({{"type", "run"}, {"python_code", "result = {'result': 42}"}});
    EXPECT_EQ(r.result, Json({{"result", 42}}));

    // "persist" keeps a Python session, whose result record is answered as it is; "close_session" ends it.
    r = execute_run_runtime(
        {{"type", "run"}, {"python_code", "x = 5"}, {"session_id", "p1"}, {"persist", 1}});
    ASSERT_TRUE(r.ok) << r.result;
    r = execute_run_runtime({{"type", "run"}, {"python_code", "result = x * 2"}, {"session_id", "p1"}});
    ASSERT_TRUE(r.ok) << r.result;
    EXPECT_EQ(r.result["result"], 10) << r.result;
    r = execute_run_runtime(
        {{"type", "run"}, {"python_code", "pass"}, {"session_id", "p1"}, {"close_session", true}});
    EXPECT_TRUE(r.ok) << r.result;
    // After close_session the session is gone, so x is undefined and the call fails.
    r = execute_run_runtime({{"type", "run"}, {"python_code", "result = x"}, {"session_id", "p1"}});
    EXPECT_FALSE(r.ok) << r.result;
    execute_run_runtime(
        {{"type", "run"}, {"python_code", "pass"}, {"session_id", "p1"}, {"close_session", true}});

    // A failure text becomes the output of a failed record, shortened to 2500 characters.
    r = execute_run_runtime(
        {{"type", "run"}, {"run", {{"python_task", "raise ValueError('" + std::string(3000, 'e') + "')"}}}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result["operation"], "python");
    EXPECT_EQ(r.result["ok"], false);
    EXPECT_EQ(r.result["output"], std::string(2500, 'e') + "...(truncated)");
}

TEST_F(RunAction, ProgramArgumentsAreNeverInterpretedByAShell) {
    RecordingProgram prog(bin, "recorder");
    PathPrefix path(bin);

    // Each argument carries shell syntax; if any reached a shell, a pwned file would appear or the
    // recorded list would differ.
    const V args = {"$(touch pwned)", "a;b", "`touch pwned2`", "my file.txt", "|| touch pwned3"};
    Json list = Json::array();
    for (const auto& a : args)
        list.push_back(a);
    // The blank entry is dropped, so the recorder must receive exactly the five arguments in args.
    list.push_back("   "); // blank arguments are dropped
    auto r = execute_run_runtime({{"type", "run"}, {"program", "recorder"}, {"args", list}});
    ASSERT_TRUE(r.ok) << r.result;
    auto got = prog.wait();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, args);
    EXPECT_EQ(r.result["operation"], "open");
    // The shown target puts double quotes only around arguments containing a blank: a;b stays bare
    // and $(touch pwned) is quoted.
    EXPECT_EQ(r.result["target"],
              "recorder \"$(touch pwned)\" a;b \"`touch pwned2`\" \"my file.txt\" \"|| touch pwned3\"");
    EXPECT_EQ(r.result["ok"], true);

    // One argument text is split into words, still without a shell.
    prog.reset();
    // A single string is trimmed and split on blanks, with single quotes grouping 'two words' into
    // one argument without the quotes; the target repeats the trimmed text unchanged.
    r = execute_run_runtime(
        {{"type", "run"}, {"program", "recorder"}, {"args", "  $(touch pwned) 'two words' x;y  "}});
    ASSERT_TRUE(r.ok) << r.result;
    got = prog.wait();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, (V{"$(touch", "pwned)", "two words", "x;y"}));
    EXPECT_EQ(r.result["target"], "recorder $(touch pwned) 'two words' x;y");

    // A typed program line as the target is split the same way.
    prog.reset();
    // A target that is neither URL nor path names a program in its first word; && is passed as a
    // literal argument, and the output uses "started:" rather than "opened:".
    r = execute_run_runtime({{"type", "run"}, {"target", "recorder $(touch pwned) && touch pwned4"}});
    ASSERT_TRUE(r.ok) << r.result;
    got = prog.wait();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, (V{"$(touch", "pwned)", "&&", "touch", "pwned4"}));
    EXPECT_EQ(r.result["output"], "started: recorder $(touch pwned) && touch pwned4");
    expect_nothing_ran();
}

// Desktop program names map to local counterparts: WINWORD.EXE starts libreoffice with --writer
// placed before the user's arguments, and notepad.exe starts gedit.
TEST_F(RunAction, PlatformProgramNamesStartTheirCounterparts) {
    RecordingProgram office(bin, "libreoffice");
    RecordingProgram editor(bin, "gedit");
    PathPrefix path(bin, /*exclusive=*/true);

    auto r = execute_run_runtime({{"type", "run"}, {"program", "WINWORD.EXE"}, {"args", V{"report.docx"}}});
    ASSERT_TRUE(r.ok) << r.result;
    auto got = office.wait();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, (V{"--writer", "report.docx"}));

    // The editor case from the desktop the names come from: one file name with a blank.
    r = execute_run_runtime({{"type", "run"}, {"program", "notepad.exe"}, {"args", V{"my notes.txt"}}});
    ASSERT_TRUE(r.ok) << r.result;
    // The target shows the name as typed, not the counterpart, and quotes the argument because it
    // holds a blank.
    EXPECT_EQ(r.result["target"], "notepad.exe \"my notes.txt\"");
    got = editor.wait();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, V{"my notes.txt"});

    // A bare program name as the target starts it rather than being taken for a web address.
    editor.reset();
    // notepad.exe could pass for a host name, yet it starts gedit with no arguments, unlike
    // example.com below, which becomes an https URL.
    r = execute_run_runtime({{"type", "run"}, {"target", "notepad.exe"}});
    ASSERT_TRUE(r.ok) << r.result;
    EXPECT_EQ(r.result, Json({{"operation", "open"},
                              {"target", "notepad.exe"},
                              {"ok", true},
                              {"output", "opened: notepad.exe"}}));
    got = editor.wait();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->args.empty());
}

TEST_F(RunAction, TargetsOpenWithTheDefaultHandler) {
    RecordingProgram opener(bin, "xdg-open");
    PathPrefix path(bin);
    // The file name holds a blank; the relative path case resolves it against work, so the opener
    // gets the absolute path while the output echoes the relative one.
    fs::path doc = rt.write(rt.work / "outputs/report one.txt", "x");

    struct Case {
        Json action;
        std::string opened; // what the opener receives
        std::string output;
    };
    // Each case gives the action, the single argument the opener must receive, and the output
    // text; URLs answer "opened url:", paths "opened:", and "~" opens rt.home.
    const std::vector<Case> cases = {
        {{{"type", "run"}, {"url", "https://example.org/?q=a&b=$(id)"}},
         "https://example.org/?q=a&b=$(id)",
         "opened url: https://example.org/?q=a&b=$(id)"},
        {{{"type", "run"}, {"target", "example.com"}},
         "https://example.com",
         "opened url: https://example.com"},
        {{{"type", "run"}, {"path", "outputs/report one.txt"}},
         doc.string(),
         "opened: outputs/report one.txt"},
        {{{"type", "run"}, {"target", doc.string()}}, doc.string(), "opened: " + doc.string()},
        {{{"type", "run"}, {"target", "~"}}, rt.home.string(), "opened: ~"},
        // flat fields are laid over the run object
        {{{"type", "run"}, {"run", {{"target", "https://a.example"}}}, {"target", "https://b.example"}},
         "https://b.example",
         "opened url: https://b.example"},
        {{{"type", "run"}, {"run", {{"target", "https://a.example"}}}},
         "https://a.example",
         "opened url: https://a.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action.dump());
        // Resetting before each case makes wait() return this case's start, not an earlier one.
        opener.reset();
        auto r = execute_run_runtime(c.action);
        ASSERT_TRUE(r.ok) << r.result;
        EXPECT_EQ(r.result["operation"], "open");
        EXPECT_EQ(r.result["output"], c.output);
        auto got = opener.wait();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->args, V{c.opened});
    }
}

TEST_F(RunAction, FailuresAreAnswers) {
    PathPrefix path(bin, /*exclusive=*/true);
    RecordingProgram(bin, "diskpart");
    // A real web_security.json in data makes the refusal come from the file's role rather than
    // from it being absent.
    rt.write(rt.data / "web_security.json", "{\"token\": \"t\"}");

    struct Case {
        Json action;
        bool has_record;
        std::string text; // "result" itself, or its "output"
    };
    // "no such tool" fails on its first word "no"; diskpart exists as a name here, yet it fails as
    // blocked.
    const std::vector<Case> cases = {
        {{{"type", "run"}}, false, "target, program, command, or python_code required"},
        {{{"type", "run"}, {"target", "  "}, {"program", ""}},
         false,
         "target, program, command, or python_code required"},
        {{{"type", "run"}, {"program", "no-such-tool"}, {"args", V{"x"}}},
         true,
         "program not found: no-such-tool"},
        {{{"type", "run"}, {"target", "no such tool"}}, true, "program not found: no"},
        {{{"type", "run"}, {"target", "assistant_data/web_security.json"}},
         true,
         "access to web_security.json is refused: it holds secrets or security settings; change it through "
         "settings"},
        {{{"type", "run"}, {"program", "diskpart"}, {"args", V{"/s"}}}, true, "diskpart command is blocked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action.dump());
        auto r = execute_run_runtime(c.action);
        EXPECT_FALSE(r.ok);
        // Some failures answer a record with ok and output; the rest put the error text itself in
        // result.
        if (c.has_record) {
            EXPECT_EQ(r.result["ok"], false);
            EXPECT_EQ(r.result["output"], c.text);
        } else {
            EXPECT_EQ(r.result, c.text);
        }
    }
}

} // namespace
