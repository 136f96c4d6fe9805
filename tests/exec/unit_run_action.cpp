#include "core/text.hpp"
#include "exec/run_action.hpp"
#include "exec/run_runners.hpp"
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
    void SetUp() override {
        bin = rt.root / "bin";
        fs::create_directories(bin);
        saved_cwd = fs::current_path();
        fs::create_directories(rt.root / "cwd");
        fs::current_path(rt.root / "cwd"); // where a shell would have created files
    }
    void TearDown() override {
        fs::current_path(saved_cwd);
        dz::platform::set_opener_program("");
        dz::exec::set_run_command_runner(nullptr);
        dz::exec::set_run_python_runner(nullptr);
    }
    // No file named pwned may appear anywhere a shell could have run.
    void expect_nothing_ran() {
        for (const auto& e : fs::recursive_directory_iterator(rt.root))
            EXPECT_EQ(e.path().filename().string().find("pwned"), std::string::npos) << e.path();
    }

    TempRuntime rt;
    fs::path bin;
    fs::path saved_cwd;
};

TEST_F(RunAction, CommandComesFirstAndCarriesItsFields) {
    std::vector<dz::exec::CommandRun> seen;
    dz::exec::set_run_command_runner([&](const dz::exec::CommandRun& r) {
        seen.push_back(r);
        return OpResult::success(Json{{"ok", true}, {"command", r.command}, {"exit_code", 0}});
    });
    dz::exec::set_run_python_runner(
        [](const dz::exec::PythonRun&) { return OpResult::success("python ran"); });
    RecordingProgram opener(bin, "opener");
    dz::platform::set_opener_program(opener.path.string());

    auto r = execute_run_runtime({{"type", "run"},
                                  {"command", "echo hi"},
                                  {"target", "https://example.org"},
                                  {"python_code", "print(1)"},
                                  {"cwd", "outputs"},
                                  {"timeout", "5"},
                                  {"session_id", "s1"},
                                  {"reuse_session", true}});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.result["command"], "echo hi");
    EXPECT_EQ(seen[0].cwd, "outputs");
    EXPECT_EQ(seen[0].timeout, 5);
    EXPECT_EQ(seen[0].session_id, "s1");
    EXPECT_TRUE(seen[0].persist);
    EXPECT_FALSE(seen[0].close_session);

    r = execute_run_runtime({{"type", "run"}, {"run", {{"cmd", "ls"}, {"timeout", "soon"}}}});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].command, "ls");
    EXPECT_EQ(seen[1].timeout, 90);
    EXPECT_FALSE(seen[1].persist);
    EXPECT_FALSE(opener.started());

    // A blank command does not count.
    dz::exec::set_run_command_runner(nullptr);
    r = execute_run_runtime({{"type", "run"}, {"command", "   "}, {"code", "x = 1"}});
    EXPECT_EQ(r.result, Json({{"operation", "python"}, {"ok", true}, {"output", "python ran"}}));
    r = execute_run_runtime({{"type", "run"}, {"command", "ls"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result, "command execution is not available");
}

TEST_F(RunAction, PythonAnswersObjectsAsTheyAreAndWrapsEverythingElse) {
    dz::exec::PythonRun last;
    Json answer;
    bool ok = true;
    dz::exec::set_run_python_runner([&](const dz::exec::PythonRun& r) {
        last = r;
        return OpResult{ok, answer};
    });
    answer = Json{{"result", 42}};
    auto r =
        execute_run_runtime({{"type", "run"}, {"python_code", "x"}, {"persist", 1}, {"close_session", true}});
    EXPECT_EQ(r.result, Json({{"result", 42}}));
    EXPECT_EQ(last.code, "x");
    EXPECT_TRUE(last.persist);
    EXPECT_TRUE(last.close_session);

    ok = false;
    answer = std::string(3000, 'e');
    r = execute_run_runtime({{"type", "run"}, {"run", {{"python_task", "y"}}}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(last.code, "y");
    EXPECT_EQ(r.result["operation"], "python");
    EXPECT_EQ(r.result["ok"], false);
    EXPECT_EQ(r.result["output"], std::string(2500, 'e') + "...(truncated)");
}

TEST_F(RunAction, ProgramArgumentsAreNeverInterpretedByAShell) {
    RecordingProgram prog(bin, "recorder");
    PathPrefix path(bin);

    const V args = {"$(touch pwned)", "a;b", "`touch pwned2`", "my file.txt", "|| touch pwned3"};
    Json list = Json::array();
    for (const auto& a : args)
        list.push_back(a);
    list.push_back("   "); // blank arguments are dropped
    auto r = execute_run_runtime({{"type", "run"}, {"program", "recorder"}, {"args", list}});
    ASSERT_TRUE(r.ok) << r.result;
    auto got = prog.wait();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, args);
    EXPECT_EQ(r.result["operation"], "open");
    EXPECT_EQ(r.result["target"],
              "recorder \"$(touch pwned)\" a;b \"`touch pwned2`\" \"my file.txt\" \"|| touch pwned3\"");
    EXPECT_EQ(r.result["ok"], true);

    // One argument text is split into words, still without a shell.
    prog.reset();
    r = execute_run_runtime(
        {{"type", "run"}, {"program", "recorder"}, {"args", "  $(touch pwned) 'two words' x;y  "}});
    ASSERT_TRUE(r.ok) << r.result;
    got = prog.wait();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, (V{"$(touch", "pwned)", "two words", "x;y"}));
    EXPECT_EQ(r.result["target"], "recorder $(touch pwned) 'two words' x;y");

    // A typed program line as the target is split the same way.
    prog.reset();
    r = execute_run_runtime({{"type", "run"}, {"target", "recorder $(touch pwned) && touch pwned4"}});
    ASSERT_TRUE(r.ok) << r.result;
    got = prog.wait();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, (V{"$(touch", "pwned)", "&&", "touch", "pwned4"}));
    EXPECT_EQ(r.result["output"], "started: recorder $(touch pwned) && touch pwned4");
    expect_nothing_ran();
}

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
    EXPECT_EQ(r.result["target"], "notepad.exe \"my notes.txt\"");
    got = editor.wait();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, V{"my notes.txt"});

    // A bare program name as the target starts it rather than being taken for a web address.
    editor.reset();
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
    fs::path doc = rt.write(rt.work / "outputs/report one.txt", "x");

    struct Case {
        Json action;
        std::string opened; // what the opener receives
        std::string output;
    };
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
    rt.write(rt.data / "web_security.json", "{\"token\": \"t\"}");

    struct Case {
        Json action;
        bool has_record;
        std::string text; // "result" itself, or its "output"
    };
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
        if (c.has_record) {
            EXPECT_EQ(r.result["ok"], false);
            EXPECT_EQ(r.result["output"], c.text);
        } else {
            EXPECT_EQ(r.result, c.text);
        }
    }
}

} // namespace
