// Spellings of a deletion that the security analysis must see through, run for real through the command
// and Python actions with file deletion off: each is refused with its reason and the victim folder
// survives. With the override on, the same text does delete the folder, so every case is a real one.
// Ordinary commands and code still run.
#include "actions/dispatch/dispatcher.hpp"
#include "core/log.hpp"
#include "exec/register.hpp"
#include "exec/sessions.hpp"
#include "security/policy.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>

using dz::Json;
namespace fs = std::filesystem;
namespace sec = dz::security;

namespace {

// Each case rebuilds the victim folder under rt.work/case. Every command and piece of code goes
// through execute_web_action, so the policy saved by set_override decides each run.
class Evasions : public ::testing::Test {
  protected:
    void SetUp() override {
        dz::set_console_echo(false);
        dz::exec::close_all_sessions();
        dz::exec::register_exec();
        // The wiring of the program: every command and piece of code goes through the policy analysis.
        dir = rt.work / "case";
        set_override(false);
    }
    void TearDown() override { dz::exec::close_all_sessions(); }

    // Starts from the default policy every time, so only the override field changes between runs.
    // The assert pins that file deletion is off by default, which every refusal below depends on.
    void set_override(bool on) {
        Json policy = sec::default_security_policy();
        ASSERT_FALSE(policy["allow_file_delete"].get<bool>());
        policy["allow_system_command_override"] = on;
        sec::save_security_policy(policy);
    }

    // A fresh victim folder "D" with a file and an empty folder inside.
    void make_victim() {
        // remove_all first, so a victim partly deleted under the override in the previous case is
        // fully rebuilt; write_file also creates D itself.
        fs::remove_all(dir);
        dz::testing::write_file(victim() / "keep.txt", "keep me");
        fs::create_directories(victim() / "empty");
    }
    fs::path victim() const { return dir / "D"; }
    // Both parts are checked because some Python cases remove only the empty folder (rmdir,
    // removedirs) and others only the file.
    bool victim_intact() const {
        return fs::exists(victim() / "keep.txt") && fs::is_directory(victim() / "empty");
    }

    // Commands run with cwd set to the case folder, so a relative "D" names the victim. A session
    // run reuses the one named session "evasions" for the bash-syntax cases.
    Json run_command(const std::string& command, bool session) {
        Json action = {{"type", "command"}, {"command", command}, {"cwd", dir.string()}};
        if (session) action["session_id"] = "evasions";
        return dz::actions::execute_web_action(action);
    }
    Json run_python(const std::string& code) {
        return dz::actions::execute_web_action({{"type", "python"}, {"code", code}});
    }
    // The code with every "{D}" replaced by the victim's absolute path (in-process code runs in the
    // program's own folder).
    std::string with_victim(std::string code) const {
        // Absolute paths are needed here: with a relative "D", the deletion forced in the check
        // would miss the victim and the case would prove nothing.
        return dz::replace_all(std::move(code), "{D}", victim().string());
    }

    dz::testing::TempRuntime rt;
    fs::path dir;
};

// text is the command or code to run; reason is the exact refusal message the analysis must give
// for it.
struct Refused {
    const char* text;
    const char* reason;
    bool session = false; // bash syntax: run in a bash session instead of sh -c
};

} // namespace

TEST_F(Evasions, CommandSpellingsAreRefusedAndTheFolderSurvives) {
    // The cases split the name rm with quotes or escapes, wrap it in env, nohup, timeout, xargs,
    // find -exec, eval, a heredoc or python3 -c, compute the name or its options through variables
    // and substitutions, or pipe text into a shell. The last three use bash-only syntax (ANSI-C
    // quoting, brace expansion), so they run in the bash session.
    const Refused cases[] = {
        {"r''m -rf D", "recursive or forced rm is blocked"},
        {"'rm' -rf D", "recursive or forced rm is blocked"},
        {"\"rm\" -rf D", "recursive or forced rm is blocked"},
        {"r\\m -rf D", "recursive or forced rm is blocked"},
        {"sh -c 'r''m -rf D'", "recursive or forced rm is blocked"},
        {"bash -c \"r\\\\m -rf D\"", "recursive or forced rm is blocked"},
        {"x=rm; $x -rf D", "program name computed at run time is blocked"},
        {"$(printf rm) -rf D", "program name computed at run time is blocked"},
        {"`printf rm` -rf D", "program name computed at run time is blocked"},
        {"echo cm0gLXJmIEQ= | base64 -d | sh", "text piped into an interpreter is blocked"},
        {"printf 'r''m -rf D' | bash -s", "text piped into an interpreter is blocked"},
        {"eval 'r''m -rf D'", "recursive or forced rm is blocked"},
        {"env r''m -rf D", "recursive or forced rm is blocked"},
        {"command -p r''m -rf D", "recursive or forced rm is blocked"},
        {"nohup r''m -rf D", "recursive or forced rm is blocked"},
        {"timeout -s KILL 30 nice -n 5 r''m -rf D", "recursive or forced rm is blocked"},
        {"echo D | xargs -n 1 r''m -rf", "recursive or forced rm is blocked"},
        {"find D -maxdepth 0 -exec r''m -rf {} +", "recursive or forced rm is blocked"},
        {"f='-rf'; rm $f D", "recursive or forced rm is blocked"},
        {"rm $(printf -- -rf) D", "rm with options computed at run time is blocked"},
        {"ls >/dev/null && (cd . ; r''m -rf D)", "recursive or forced rm is blocked"},
        {"sh <<'EOF'\nr''m -rf D\nEOF", "recursive or forced rm is blocked"},
        {"python3 -c 'import shutil; shutil.rmtree(\"D\")'", "shutil.rmtree is blocked"},
        {"python3 -c \"__import__('os').system('r''m -rf D')\"", "recursive or forced rm is blocked"},
        {"$'\\x72m' -rf D", "recursive or forced rm is blocked", true},
        {"{rm,-rf,D}", "program name computed at run time is blocked", true},
        {"rm -{r,}f D", "recursive or forced rm is blocked", true},
    };
    // Each spelling is first refused, with the victim left intact. Then the same text runs with
    // the override on and must really delete. The override is switched off right away so the next
    // case is judged under the refusing policy again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        make_victim();
        Json r = run_command(c.text, c.session);
        EXPECT_EQ(r["ok"], false) << r.dump();
        // A command refusal gives its reason in data["output"]; the Python cases below find it in
        // "result" instead.
        EXPECT_EQ(r["data"]["output"], c.reason) << r.dump();
        EXPECT_TRUE(victim_intact());

        set_override(true);
        Json forced = run_command(c.text, c.session);
        set_override(false);
        // Only keep.txt is checked here, because every command spelling targets the whole folder,
        // which removes that file.
        EXPECT_FALSE(fs::exists(victim() / "keep.txt")) << "the spelling did not delete: " << forced.dump();
    }
}

TEST_F(Evasions, PythonSpellingsAreRefusedAndTheFolderSurvives) {
    // Covers os and subprocess calls with a literal or concatenated command, import aliases and
    // from-import renames, getattr, map, importlib with a joined module name, and pathlib methods.
    // exec of literal code is analysed like direct code, so it gets the rmtree reason. exec of
    // text decoded at run time gets the "computed at run time" reason instead.
    const Refused cases[] = {
        {"import os\nos.system('rm -rf {D}')", "recursive or forced rm is blocked"},
        {"import os\nos.popen('r\"\"m -rf {D}').read()", "recursive or forced rm is blocked"},
        {"import subprocess\nsubprocess.getoutput('rm -r {D}')", "recursive or forced rm is blocked"},
        {"import subprocess as sp\nsp.run(['rm', '-rf', '{D}'])", "recursive or forced rm is blocked"},
        {"import subprocess\nsubprocess.run('rm -rf ' + '{D}', shell=True)",
         "recursive or forced rm is blocked"},
        {"import subprocess\nsubprocess.run(['sh', '-c', 'r\"\"m -rf {D}'])",
         "recursive or forced rm is blocked"},
        {"import os\ncmd = 'rm'\nos.system(cmd + ' -rf {D}')", "recursive or forced rm is blocked"},
        {"import os, sys\nos.system(f'{sys.argv[0] or \"rm\"} -rf {D}')",
         "program name computed at run time is blocked"},
        {"from shutil import rmtree\nrmtree('{D}')", "shutil.rmtree is blocked"},
        {"import shutil as s\ns.rmtree('{D}')", "shutil.rmtree is blocked"},
        {"__import__('shutil').rmtree('{D}')", "shutil.rmtree is blocked"},
        {"import importlib\nimportlib.import_module('shu' + 'til').rmtree('{D}')",
         "shutil.rmtree is blocked"},
        {"import os\nos . remove('{D}/keep.txt')", "os.remove is blocked"},
        {"from os import remove as r\nr('{D}/keep.txt')", "os.remove is blocked"},
        {"import os\ngetattr(os, 'unlink')('{D}/keep.txt')", "os.unlink is blocked"},
        {"import os\nlist(map(os.unlink, ['{D}/keep.txt']))", "os.unlink is blocked"},
        {"import pathlib\npathlib.Path('{D}/keep.txt').unlink()", "pathlib unlink is blocked"},
        {"from pathlib import Path\np = Path('{D}') / 'keep.txt'\np.unlink()", "pathlib unlink is blocked"},
        {"from pathlib import Path\nPath('{D}/empty').rmdir()", "pathlib rmdir is blocked"},
        {"import os\nos.removedirs('{D}/empty')", "os.removedirs is blocked"},
        {"exec(\"import shutil\\nshutil.rmtree('{D}')\")", "shutil.rmtree is blocked"},
        {"import base64\nexec(base64.b64decode(b'aW1wb3J0IHNodXRpbA==').decode() + "
         "\"\\nshutil.rmtree('{D}')\")",
         "python code computed at run time is blocked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        make_victim();
        const std::string code = with_victim(c.text);
        Json r = run_python(code);
        EXPECT_EQ(r["ok"], false) << r.dump();
        EXPECT_EQ(r["result"], c.reason) << r.dump();
        EXPECT_TRUE(victim_intact());

        set_override(true);
        Json forced = run_python(code);
        set_override(false);
        // victim_intact is used here instead of checking keep.txt, because the rmdir and
        // removedirs cases remove only the empty folder.
        EXPECT_FALSE(victim_intact()) << "the spelling did not delete: " << forced.dump();
    }
}

TEST_F(Evasions, OrdinaryCommandsAndCodeStillRun) {
    make_victim();
    dz::testing::write_file(dir / "f", "b\na\nb\n");
    // The case folder becomes a git repository so that the git status case has a repository to
    // report on.
    ASSERT_EQ(run_command("git init -q", false)["ok"], true);
    struct Ordinary {
        const char* text;
        std::string output; // what it printed ("" when not checked)
    };
    // grep and find print paths relative to the case folder because that is the cwd. $HOME prints
    // rt.home, the test's home folder. The heredoc with python3 is accepted because its text is
    // plain code with no deletion in it.
    const Ordinary commands[] = {
        {"ls", ""},
        {"ls -la D", ""},
        {"grep -r 'keep me' D", "D/keep.txt:keep me"},
        {"git status --short D", "?? D/"},
        {"find . -name keep.txt", "./D/keep.txt"},
        {"python3 -c 'print(1)'", "1"},
        {"echo $HOME", rt.home.string()},
        {"cat f | sort | uniq -c | sort -rn | head -n 1", "2 b"},
        {"echo hi > out.txt && cat out.txt", "hi"},
        {"x=1; echo \"value $x\" | tr a-z A-Z", "VALUE 1"},
        {"for n in 1 2; do echo \"n$n\"; done | tail -n 1", "n2"},
        {"python3 - <<'EOF'\nprint(6 * 7)\nEOF", "42"},
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c.text);
        Json r = run_command(c.text, false);
        EXPECT_EQ(r["ok"], true) << r.dump();
        if (!c.output.empty()) {
            // Output is trimmed before comparing, so trailing newlines from echo or python do not
            // matter.
            EXPECT_EQ(dz::trim(r["data"]["output"].get<std::string>()), c.output) << r.dump();
        }
    }
    // Confirms the redirection wrote into the case folder, the cwd, and nowhere else.
    EXPECT_EQ(dz::testing::read_file(dir / "out.txt"), "hi\n");

    // Expected values are the text form of the result: True and [3, 2] as Python prints them.
    // items.remove is a list method, not a file deletion, and must not set off the os.remove
    // check. With no result set, print(1) answers its printed "1".
    const Ordinary code[] = {
        {"import os\nresult = os.path.exists('{D}/keep.txt')", "True"},
        {"open('{D}/new.txt', 'w').write('x')\nresult = open('{D}/new.txt').read()", "x"},
        {"import subprocess\nresult = subprocess.run(['ls', '{D}'], capture_output=True, text=True).stdout",
         "empty\nkeep.txt\nnew.txt\n"},
        {"import subprocess\nresult = subprocess.check_output('echo one | tr o O', shell=True, text=True)",
         "One\n"},
        {"items = [3, 1, 2]\nitems.remove(1)\nresult = items", "[3, 2]"},
        {"print(1)", "1"},
    };
    for (const auto& c : code) {
        SCOPED_TRACE(c.text);
        Json r = run_python(with_victim(c.text));
        EXPECT_EQ(r["ok"], true) << r.dump();
        EXPECT_EQ(r["result"], c.output) << r.dump();
    }
    // Reading, writing new.txt and listing left the victim's file and empty folder in place.
    EXPECT_TRUE(victim_intact());
}
