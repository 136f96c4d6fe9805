// The Python analysis on the syntax tree read by the embedded interpreter: imports and aliases followed,
// shell text and programs handed on to the command analysis; the text patterns when the code does not
// parse or no interpreter is available.
#include "core/log.hpp"
#include "security/code_analysis.hpp"
#include "security/policy.hpp"

#include <gtest/gtest.h>

#include <optional>

using dz::Json;
namespace sec = dz::security;

namespace {

struct Case {
    std::string code;
    bool allowed;
    std::string reason;
};

class PythonAnalysis : public ::testing::Test {
  protected:
    void SetUp() override { dz::set_console_echo(false); }

    static void check(const Case& c) {
        auto d = sec::analyze_python(c.code, sec::default_security_policy());
        EXPECT_EQ(d.allowed, c.allowed) << c.code;
        EXPECT_EQ(d.reason, c.reason) << c.code;
    }
};

} // namespace

TEST_F(PythonAnalysis, SpellingsOfADeletion) {
    const std::string rm = "recursive or forced rm is blocked";
    const std::string computed = "program name computed at run time is blocked";
    const std::string piped = "text piped into an interpreter is blocked";
    const Case cases[] = {
        // shell text handed to the shell
        {"import os\nos.system('rm -rf D')", false, rm},
        {"import os as o\no.system('r\"\"m -rf D')", false, rm},
        {"import os\nos.popen('rm -rf D').read()", false, rm},
        {"import subprocess\nsubprocess.getoutput('rm -rf D')", false, rm},
        {"from subprocess import getstatusoutput as g\ng('rm -rf D')", false, rm},
        {"import subprocess\nsubprocess.run('rm -rf ' + d, shell=True)", false, rm},
        {"import subprocess\nsubprocess.run('rm -rf {}'.format(d), shell=True)", false, rm},
        {"import subprocess\nsubprocess.run('rm -rf %s' % d, shell=True)", false, rm},
        {"import subprocess\nsubprocess.run(' '.join(['rm', '-rf', 'D']), shell=True)", false, rm},
        {"import os\ncmd = 'rm'\nos.system(cmd + ' -rf D')", false, rm},
        {"import os\nos.system(\"python3 -c 'import shutil; shutil.rmtree(1)'\")", false,
         "shutil.rmtree is blocked"},
        {"import asyncio\nasyncio.run(asyncio.create_subprocess_shell('rm -rf D'))", false, rm},
        // argument vectors
        {"import subprocess as sp\nsp.run(['rm', '-rf', 'D'])", false, rm},
        {"import subprocess\nsubprocess.Popen(['bash', '-c', 'r\"\"m -rf D'])", false, rm},
        {"import subprocess\nsubprocess.run(['x', '-rf', 'D'], executable='/bin/rm')", false, rm},
        {"import shlex, subprocess\nsubprocess.run(shlex.split('rm -rf D'))", false, rm},
        {"import os\nos.execvp('rm', ['rm', '-rf', 'D'])", false, rm},
        {"import os\nos.spawnlp(os.P_WAIT, 'rm', 'rm', '-rf', 'D')", false, rm},
        {"import pty\npty.spawn(['rm', '-rf', 'D'])", false, rm},
        {"import subprocess, sys\nsubprocess.run([sys.executable, '-c', 'import os; os.remove(1)'])", false,
         "os.remove is blocked"},
        // commands known only at run time, and program text fed to an interpreter
        {"import subprocess\ndef go(c):\n    subprocess.run(c, shell=True)", false, computed},
        {"import os, sys\nos.system(f'{sys.argv[0]} -rf D')", false, computed},
        {"import subprocess\nrun = subprocess.run\nlist(map(run, cmds))", false, computed},
        {"import subprocess\nargs = ['ls']\nargs[0] = 'rm'\nsubprocess.run(args + ['-rf', 'D'])", false,
         computed},
        {"import subprocess\nargs = ['ls', 'D']\nargs.insert(1, '-rf')\nsubprocess.run(args)", false,
         computed},
        {"import subprocess\nsubprocess.run(['sh'], input='rm -rf D', text=True)", false, piped},
        {"import os\nos.popen('sh', 'w').write('rm -rf D')", false, piped},
        // deleting functions, however they are reached
        {"from shutil import rmtree\nrmtree('D')", false, "shutil.rmtree is blocked"},
        {"import shutil as s\ns.rmtree('D')", false, "shutil.rmtree is blocked"},
        {"__import__('shutil').rmtree('D')", false, "shutil.rmtree is blocked"},
        {"import importlib\nimportlib.import_module('shu' + 'til').rmtree('D')", false,
         "shutil.rmtree is blocked"},
        {"import sys\nsys.modules['shutil'].rmtree('D')", false, "shutil.rmtree is blocked"},
        {"import os\nos . remove(f)", false, "os.remove is blocked"},
        {"from os import remove as r\nr(f)", false, "os.remove is blocked"},
        {"from os import *\nremove(f)", false, "os.remove is blocked"},
        {"import os\nrm = os.remove\nrm(f)", false, "os.remove is blocked"},
        {"import os\nos.__dict__['remove'](f)", false, "os.remove is blocked"},
        {"import posix\nposix.unlink(f)", false, "os.unlink is blocked"},
        {"import os\ngetattr(os, 'unlink')(f)", false, "os.unlink is blocked"},
        {"import os\nlist(map(os.unlink, files))", false, "os.unlink is blocked"},
        {"import os\nos.rmdir(d)", false, "os.rmdir is blocked"},
        {"import os\nos.removedirs(d)", false, "os.removedirs is blocked"},
        {"import pathlib\npathlib.Path(f).unlink()", false, "pathlib unlink is blocked"},
        {"from pathlib import Path\nfor p in Path('.').glob('*.tmp'):\n    p.unlink()", false,
         "pathlib unlink is blocked"},
        {"from pathlib import Path\nPath(d).rmdir()", false, "pathlib rmdir is blocked"},
        // code and names computed at run time
        {"eval(\"__import__('os').remove('x')\")", false, "os.remove is blocked"},
        {"exec(compile(\"import os\\nos.remove('x')\", 'f', 'exec'))", false, "os.remove is blocked"},
        {"import base64\nexec(base64.b64decode(blob))", false, "python code computed at run time is blocked"},
        {"import os\ngetattr(os, name)(f)", false, "attribute name computed at run time is blocked"},
        {"m = __import__(name)\nm.remove(f)", false, "module name computed at run time is blocked"},
        // the protected locations, as before
        {"from pathlib import Path\nPath('/etc/app.conf').write_text('')\nremove_later()", false,
         "python targets protected path: /etc"},
    };
    for (const auto& c : cases)
        check(c);
}

TEST_F(PythonAnalysis, OrdinaryCodePasses) {
    const Case cases[] = {
        {"import os\nprint(os.path.exists('x'))", true, ""},
        {"open('out.txt', 'w').write('x')", true, ""},
        {"import subprocess\nsubprocess.run(['ls', '-l'])", true, ""},
        {"import subprocess\nsubprocess.run('ls -l | wc -l', shell=True, check=True)", true, ""},
        {"import subprocess\nsubprocess.run(['git', 'status'], cwd=folder)", true, ""},
        {"import subprocess, sys\nsubprocess.check_call([sys.executable, '-m', 'pip', 'install', 'x'])", true,
         ""},
        {"import subprocess\nout = subprocess.check_output(['python3', '-c', 'print(1)'])", true, ""},
        {"items = [1, 2]\nitems.remove(1)", true, ""},
        {"import shutil\nshutil.copy('a', 'b')", true, ""},
        {"import os\nos.makedirs('x', exist_ok=True)", true, ""},
        {"from pathlib import Path\nPath('x').write_text('y')", true, ""},
        {"result = eval('1 + 2')", true, ""},
        {"# os.remove('x') in a comment and in a 'string: shutil.rmtree(x)'\nprint('ok')", true, ""},
    };
    for (const auto& c : cases)
        check(c);
}

TEST_F(PythonAnalysis, TextPatternsWhenTheCodeDoesNotParseOrNoInterpreterReadsIt) {
    // Does not parse: the text patterns decide.
    check({"import os\nos.remove('x') (", false, "os.remove is blocked"});
    check({"print('unclosed'", true, ""});

    // No interpreter: the same patterns, which see neither aliases nor the commands of subprocess.
    struct TextCase {
        const char* code;
        std::optional<std::string> refusal;
    } text_cases[] = {
        {"import shutil\nshutil.rmtree('D')", "shutil.rmtree is blocked"},
        {"import subprocess\nsubprocess.run(['ls'])", "dangerous subprocess use requires review"},
        {"import shutil as s\ns.rmtree('D')", std::nullopt},
    };
    for (const auto& c : text_cases) {
        std::optional<sec::Decision> d = sec::python_text_rules(c.code, sec::default_path_markers());
        EXPECT_EQ(d ? std::optional<std::string>(d->reason) : std::nullopt, c.refusal) << c.code;
    }
}
