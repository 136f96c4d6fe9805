// Command and Python analysis: the Windows cases with injected markers, and the POSIX ones.
#include "core/text.hpp"
#include "security/code_analysis.hpp"
#include "security/policy.hpp"

#include <gtest/gtest.h>

using dz::Json;
namespace sec = dz::security;

namespace {

// One table row: the text to analyse, whether it must be allowed, and the exact reason expected;
// rows that must be allowed expect an empty reason.
struct Case {
    std::string text;
    bool allowed;
    std::string reason;
};

// Only the windows list is filled; every other PathMarkers member stays default-constructed, so
// these rows exercise the Windows markers alone.
sec::PathMarkers windows_markers(std::string_view windir) {
    sec::PathMarkers m;
    m.windows = sec::windows_path_markers(windir);
    return m;
}

} // namespace

// Each listed Windows tool must be refused with its exact reason text, and the protected-path
// check must use markers passed in rather than the host's WINDIR.
TEST(CommandAnalysis, WindowsPatternsAndMarkers) {
    // Even with an empty windir the list starts with c:\windows, so the default folder stands in,
    // and every marker comes back lower-cased with backslashes.
    sec::PathMarkers markers = windows_markers("");
    EXPECT_EQ(markers.windows,
              (std::vector<std::string>{"c:\\windows", "c:\\windows\\system32", "c:\\program files",
                                        "c:\\program files (x86)", "c:\\programdata"}));
    // The rows cover case-insensitive matching ("ERASE" behind cmd /c), a delete word that is only
    // an echo argument (allowed), a protected path written in mixed case (matched as
    // c:\programdata), a protected path merely echoed (allowed), whitespace-only input, and ';' as
    // a boundary before a second command.
    const Case cases[] = {
        {"del C:\\temp\\x.txt", false, "delete command is blocked"},
        {"cmd /c ERASE x", false, "delete command is blocked"},
        {"rd /s /q build", false, "directory removal command is blocked"},
        {"powershell Remove-Item x", false, "powershell delete command is blocked"},
        {"format D:", false, "format command is blocked"},
        {"diskpart", false, "diskpart command is blocked"},
        {"reg delete HKCU\\x", false, "registry delete is blocked"},
        {"bcdedit /set x", false, "boot configuration changes are blocked"},
        {"vssadmin delete shadows", false, "shadow copy deletion is blocked"},
        {"schtasks /delete /tn x", false, "scheduled-task deletion is blocked"},
        {"cipher /w:c", false, "disk wipe command is blocked"},
        {"sdelete x", false, "secure delete command is blocked"},
        {"shutdown /s /t 0 /f", false, "shutdown or reboot command is blocked"},
        {"echo delete me", true, ""},
        {"tool.exe --delete \"C:\\ProgramData\\App\\cache\"", false,
         "command targets protected path: c:\\programdata"},
        {"echo C:\\Windows is here", true, ""},
        {"   ", false, "empty command"},
        {"echo model;del x", false, "delete command is blocked"},
    };
    Json policy = sec::default_security_policy();
    for (const auto& c : cases) {
        // Passing the markers explicitly keeps the result independent of the machine running the
        // test.
        auto d = sec::analyze_command(c.text, policy, markers);
        EXPECT_EQ(d.allowed, c.allowed) << c.text;
        EXPECT_EQ(d.reason, c.reason) << c.text;
    }
    // With the override everything but the empty command passes.
    policy["allow_system_command_override"] = true;
    // With the override on, a row is expected to pass exactly when its reason is not "empty
    // command": refused rows now pass, allowed rows stay allowed, and "   " is still refused, so
    // the empty check does not yield to the override.
    for (const auto& c : cases)
        EXPECT_EQ(sec::analyze_command(c.text, policy, markers).allowed, c.reason != "empty command")
            << c.text;

    // The Windows folder comes from WINDIR.
    auto custom = windows_markers("D:/WinNT/");
    // "D:/WinNT/" loses its trailing slash, has '/' turned into '\' and is lower-cased to
    // "d:\winnt", and it takes the first place in the list.
    EXPECT_EQ(custom.windows.front(), "d:\\winnt");
    // The reason names the marker as stored, so a custom WINDIR marker shows up in refusals
    // unchanged.
    EXPECT_EQ(
        sec::analyze_command("tool --delete d:\\winnt\\x", sec::default_security_policy(), custom).reason,
        "command targets protected path: d:\\winnt");
}

// Uses the two-argument analyze_command, so the default markers apply; ; && || $( ) backticks,
// newlines and pipes each start a new command to check.
TEST(CommandAnalysis, PosixPatternsWithSeparatorsAsBoundaries) {
    // The rows show that rm options are found anywhere ("rm build -f") and through line
    // continuations and ${IFS}; that "ls -rf" and "git rm-cache" pass because only the word rm
    // counts; that "/etcetera.txt" and "/home/me/etc/notes" pass because /etc must begin a path
    // and end at a separator; that reading a protected file ("cat /etc/hosts") passes; and that dd
    // is refused only when of= names a device other than /dev/null.
    const Case cases[] = {
        {"rm -rf build", false, "recursive or forced rm is blocked"},
        {"rm -R build", false, "recursive or forced rm is blocked"},
        {"rm build -f", false, "recursive or forced rm is blocked"},
        {"rm --recursive build", false, "recursive or forced rm is blocked"},
        {"echo x;rm -rf y", false, "recursive or forced rm is blocked"},
        {"true&&rm -fr y", false, "recursive or forced rm is blocked"},
        {"false||/bin/rm -r y", false, "recursive or forced rm is blocked"},
        {"echo $(rm -rf y)", false, "recursive or forced rm is blocked"},
        {"echo `rm -rf y`", false, "recursive or forced rm is blocked"},
        {"(cd /tmp\nrm -rf y)", false, "recursive or forced rm is blocked"},
        {"ls | xargs rm -f", false, "recursive or forced rm is blocked"},
        {"rm \\\n  -rf build", false, "recursive or forced rm is blocked"},
        {"r\\\nm -rf build", false, "recursive or forced rm is blocked"},
        {"rm${IFS}-rf${IFS}build", false, "recursive or forced rm is blocked"},
        {"rm notes.txt", true, ""},
        {"rm -i notes.txt", true, ""},
        {"ls -rf", true, ""},
        {"git rm-cache", true, ""},
        {"rmdir old", false, "directory removal command is blocked"},
        {"unlink a.txt", false, "unlink command is blocked"},
        {"shred -u secret.txt", false, "shred command is blocked"},
        {"find . -name '*.o' -delete", false, "find -delete is blocked"},
        {"find . -name '*.o' -print", true, ""},
        {"mkfs.ext4 /dev/sdb1", false, "filesystem format command is blocked"},
        {"wipefs -a /dev/sdb", false, "filesystem wipe command is blocked"},
        {"dd if=x.img of=/dev/sda bs=4M", false, "raw device write is blocked"},
        {"dd if=/dev/zero of=/dev/null count=1", true, ""},
        {"dd if=/dev/zero of=out.img count=1", true, ""},
        {"sudo shutdown -h now", false, "shutdown or reboot command is blocked"},
        {"reboot", false, "shutdown or reboot command is blocked"},
        {"echo ok;poweroff", false, "shutdown or reboot command is blocked"},
        {"systemctl reboot", false, "shutdown or reboot command is blocked"},
        {"systemctl --no-wall halt", false, "shutdown or reboot command is blocked"},
        {"init 0", false, "shutdown or reboot command is blocked"},
        {"systemctl status nginx", true, ""},
        {"crontab -r", false, "crontab removal is blocked"},
        {"crontab -u me -r", false, "crontab removal is blocked"},
        {"crontab -l", true, ""},
        {"chmod -R 777 /", false, "recursive permission change on / is blocked"},
        {"chown -R me:me /*", false, "recursive permission change on / is blocked"},
        {"chmod -R 755 ./site", true, ""},
        {"rm /etc/hosts", false, "command targets protected path: /etc"},
        {"rm \"/usr/local/bin/tool\"", false, "command targets protected path: /usr"},
        {"rm /home/me/etc/notes", true, ""},
        {"rm /etcetera.txt", true, ""},
        {"cat /etc/hosts", true, ""},
    };
    Json policy = sec::default_security_policy();
    for (const auto& c : cases) {
        auto d = sec::analyze_command(c.text, policy);
        EXPECT_EQ(d.allowed, c.allowed) << c.text;
        EXPECT_EQ(d.reason, c.reason) << c.text;
    }
}

// The text patterns over Python code, which decide when no interpreter can read the code or it does not
// parse (the syntax-tree reading is PythonAnalysis's).
TEST(CommandAnalysis, PythonCodeTextPatterns) {
    // The default markers hold both c:\windows and /etc, as the Windows and POSIX path rows below
    // both expect.
    sec::PathMarkers markers = sec::default_path_markers();
    // A raw string and a doubled-backslash string both reach the c:\windows marker; the path
    // inside a print call alone passes, while the same path assigned to a name that is later
    // passed on is refused; reading /etc/hosts with open passes, unlinking a Path on /etc does
    // not.
    const Case cases[] = {
        {"import os\nos.remove('a.txt')", false, "os.remove is blocked"},
        {"os.unlink (p)", false, "os.unlink is blocked"},
        {"os.rmdir(p)", false, "os.rmdir is blocked"},
        {"import shutil; shutil.rmtree('build')", false, "shutil.rmtree is blocked"},
        {"pathlib.Path.unlink(p)", false, "pathlib unlink is blocked"},
        {"subprocess.Popen(['ls'])", false, "dangerous subprocess use requires review"},
        {"print(r'C:\\Windows')", true, ""},
        {"target = r'C:\\Windows\\temp'\nremove_later(target)", false,
         "python targets protected path: c:\\windows"},
        {"target = 'C:\\\\Windows\\\\temp'\nremove_later(target)", false,
         "python targets protected path: c:\\windows"},
        {"p = Path('/etc/app.conf'); p.unlink()", false, "python targets protected path: /etc"},
        {"open('/etc/hosts').read()", true, ""},
        {"print('hello')", true, ""},
    };
    for (const auto& c : cases) {
        // An empty optional, meaning no pattern decided, becomes a default Decision here, so the
        // allowed rows pass whether no rule matched or a rule answered allowed with an empty
        // reason.
        auto d = sec::python_text_rules(c.text, markers).value_or(sec::Decision{});
        EXPECT_EQ(d.allowed, c.allowed) << c.text;
        EXPECT_EQ(d.reason, c.reason) << c.text;
    }
    Json policy = sec::default_security_policy();
    // Whitespace and newlines alone count as empty code.
    EXPECT_EQ(sec::analyze_python(" \n ", policy, markers).reason, "empty python code");
    // A string "yes" switches the override on for analyze_python as well, so os.remove then
    // passes.
    policy["allow_system_command_override"] = "yes";
    EXPECT_TRUE(sec::analyze_python("os.remove('x')", policy).allowed);
    // The empty check still wins over the override, as it does for commands.
    EXPECT_EQ(sec::analyze_python("", policy).reason, "empty python code");
}

// Decisions are made on the words the shell would actually run after quotes, escapes, braces and
// expansions, so respelling a command does not get it past the rules.
TEST(CommandAnalysis, WordsTheShellRunsSeeThroughSpellings) {
    // Shared reason texts: rm itself recognised; the program name is only known at run time; shell
    // text handed to a shell or eval is not known in advance; program text arrives on an
    // interpreter's standard input; rm gets options it cannot see.
    const std::string rm = "recursive or forced rm is blocked";
    const std::string computed = "program name computed at run time is blocked";
    const std::string shell_code = "shell code computed at run time is blocked";
    const std::string piped = "text piped into an interpreter is blocked";
    const std::string rm_options = "rm with options computed at run time is blocked";
    // Traced differences: "x=rm; $x -rf D" is refused as computed because a variable may not name
    // the program, yet "f=-rf; rm $f D" is refused as rm because a literal assigned earlier is
    // substituted into arguments; "s='r''m -rf D'; sh -c \"$s\"" follows that literal into the
    // inner shell; "echo D | xargs rm" gets rm_options because xargs supplies the arguments; "rm
    // -- \"$f\"" passes because nothing after -- is an option.
    const Case cases[] = {
        // quotes and escapes
        {"r''m -rf D", false, rm},
        {"'rm' -rf D", false, rm},
        {"\"rm\" -rf D", false, rm},
        {"r\\m -rf D", false, rm},
        {"$'\\x72m' -rf D", false, rm},
        {"rm -{r,}f D", false, rm},
        {"rm \"(\" -rf D", false, rm},
        {"\"$HOME/../../bin/r\"m -rf D", false, rm},
        // every command of lists, groups, substitutions and here-documents
        {"if true; then r''m -rf D; fi", false, rm},
        {"true && (cd /tmp; r''m -rf D)", false, rm},
        {"echo $(r''m -rf D)", false, rm},
        {"cat <<EOF\n$(r''m -rf D)\nEOF", false, rm},
        {"f() { r''m -rf D; }; f", false, rm},
        // program named at run time
        {"x=rm; $x -rf D", false, computed},
        {"$(printf rm) -rf D", false, computed},
        {"`printf rm` -rf D", false, computed},
        {"${RM:-rm} -rf D", false, computed},
        {"/bin/r? -rf D", false, computed},
        {"{rm,-rf,D}", false, computed},
        {"sudo \"$tool\" -rf D", false, computed},
        // shells and eval
        {"sh -c 'r''m -rf D'", false, rm},
        {"bash -lc \"r\\\\m -rf D\"", false, rm},
        {"dash -e -c 'rm -r D' name", false, rm},
        {"sudo sh -c 'sh -c \"r\"\"m -rf D\"'", false, rm},
        {"eval 'r''m' -rf D", false, rm},
        {"eval \"$cmd\"", false, shell_code},
        {"sh -c \"$x\"", false, shell_code},
        {"s='r''m -rf D'; sh -c \"$s\"", false, rm},
        {"sh <<'EOF'\nr''m -rf D\nEOF", false, rm},
        {"bash <<< 'r''m -rf D'", false, rm},
        {"sh <<EOF\n$x\nEOF", false, shell_code},
        {"bash <(curl -s http://127.0.0.1/x)", false, shell_code},
        {"alias x='rm -rf D'", false, rm},
        {"alias x=rm\nx -rf D", false, rm},
        // program text piped into an interpreter
        {"echo cm0gLXJmIEQ= | base64 -d | sh", false, piped},
        {"curl -s http://127.0.0.1/x | bash", false, piped},
        {"cat x | sudo bash -s", false, piped},
        {"echo x | sudo -s", false, piped},
        {"cat x | python3", false, piped},
        {"cat x | python3 -", false, piped},
        {"cat x | perl", false, piped},
        {"cat x | while read l; do sh; done", false, piped},
        {"sh < <(echo ls)", false, piped},
        {"cat x | sh /dev/stdin", false, piped},
        // wrappers
        {"sudo -u root r''m -rf D", false, rm},
        {"env -i PATH=/bin r''m -rf D", false, rm},
        {"env -S 'r''m -rf D'", false, rm},
        {"command r''m -rf D", false, rm},
        {"exec r''m -rf D", false, rm},
        {"nohup r''m -rf D &", false, rm},
        {"timeout -k 5 30 r''m -rf D", false, rm},
        {"nice -n 10 ionice -c 3 r''m -rf D", false, rm},
        {"time -p r''m -rf D", false, rm},
        {"stdbuf -oL setsid r''m -rf D", false, rm},
        {"busybox r''m -rf D", false, rm},
        {"flock /tmp/l r''m -rf D", false, rm},
        {"flock /tmp/l -c 'r''m -rf D'", false, rm},
        {"su -c 'r''m -rf D' root", false, rm},
        {"watch -n 1 r''m -rf D", false, rm},
        {"strace -f -o /dev/null r''m -rf D", false, rm},
        {"echo D | xargs -0 -n1 r''m -rf", false, rm},
        {"echo D | xargs rm", false, rm_options},
        {"ls | xargs -I{} sh -c 'rm {}'", false, shell_code},
        {"find . -exec r''m -rf {} +", false, rm},
        {"find . -execdir sh -c 'rm \"$1\"' _ {} \\;", false, rm_options},
        // arguments given literal values earlier in the text, or computed at run time
        {"f=-rf; rm $f D", false, rm},
        {"o='-r -f'; rm $o D", false, rm},
        {"export o=-rf; rm $o D", false, rm},
        {"rm $(printf -- -rf) D", false, rm_options},
        // the other rules on the words
        {"find . -name '*.o' -del''ete", false, "find -delete is blocked"},
        {"d''d if=x of=/dev/sda", false, "raw device write is blocked"},
        {"shut''down -h now", false, "shutdown or reboot command is blocked"},
        {"r''m /e''tc/hosts", false, "command targets protected path: /etc"},
        // Python code in a command (no syntax reader here: the text patterns)
        {"python3 -c 'import os; os.remove(\"x\")'", false, "os.remove is blocked"},
        {"python3 -uc 'import shutil; shutil.rmtree(\"D\")'", false, "shutil.rmtree is blocked"},
        {"python3 <<'EOF'\nimport shutil; shutil.rmtree('D')\nEOF", false, "shutil.rmtree is blocked"},
        {"python3 -c \"$code\"", false, "python code computed at run time is blocked"},
        // ordinary commands
        {"ls", true, ""},
        {"ls -la", true, ""},
        {"grep -r foo .", true, ""},
        {"git status", true, ""},
        {"git log --oneline | head -n 5", true, ""},
        {"find . -name x", true, ""},
        {"find . -name '*.py' -exec grep -l TODO {} +", true, ""},
        {"python3 -c 'print(1)'", true, ""},
        {"python3 -m pip list", true, ""},
        {"echo '{}' | python3 -m json.tool", true, ""},
        {"python3 script.py", true, ""},
        {"python3 - <<'EOF'\nprint(1)\nEOF", true, ""},
        {"bash script.sh", true, ""},
        {"sh -c 'echo hi'", true, ""},
        {"echo $HOME", true, ""},
        {"cat f | sort | uniq -c", true, ""},
        {"echo hi > out.txt", true, ""},
        {"x=1; echo \"$x\"", true, ""},
        {"for f in *.txt; do wc -l \"$f\"; done", true, ""},
        {"rm notes.txt", true, ""},
        {"rm -- \"$f\"", true, ""},
        {"cd \"$HOME/project\" && make -j2", true, ""},
        {"$HOME/.local/bin/tool --version", true, ""},
        {"sudo apt-get install -y jq", true, ""},
        {"env FOO=1 make", true, ""},
        {"xargs -n1 echo < list.txt", true, ""},
        {"ls | xargs -I{} echo {}", true, ""},
        {"[ -f x ] && echo yes", true, ""},
        {"time make", true, ""},
        {"cat <<'EOF' > notes.md\nhello\nEOF", true, ""},
        {"curl -s http://127.0.0.1/x | jq .", true, ""},
    };
    // Same loop as the POSIX test; the two-argument analyze_command again means the default
    // markers, so "/e''tc" is compared with /etc after quote removal.
    Json policy = sec::default_security_policy();
    for (const auto& c : cases) {
        auto d = sec::analyze_command(c.text, policy);
        EXPECT_EQ(d.allowed, c.allowed) << c.text;
        EXPECT_EQ(d.reason, c.reason) << c.text;
    }
}

// analyze_argv takes words already split: only a program that is itself a shell or interpreter
// gets its text read as code.
TEST(CommandAnalysis, ArgumentVectorsWithoutAShell) {
    using V = std::vector<std::string>;
    // Its own row type, since the input is a vector of words rather than one text.
    const struct {
        V argv;
        bool allowed;
        std::string reason;
    } cases[] = {
        {{"sh", "-c", "r''m -rf D"}, false, "recursive or forced rm is blocked"},
        {{"rm", "-rf", "D"}, false, "recursive or forced rm is blocked"},
        {{"env", "python3", "-c", "import os; os.unlink('x')"}, false, "os.unlink is blocked"},
        // No shell reads these words: quotes and dollars are plain characters of a file name.
        {{"touch", "$(printf x) `id`"}, true, ""},
        {{"ls", "-la", "my folder"}, true, ""},
        {{"xdg-open", "notes.txt"}, true, ""},
        {{}, false, "empty command"},
    };
    // Markers are passed explicitly; join builds a readable label for a failing row.
    for (const auto& c : cases) {
        auto d = sec::analyze_argv(c.argv, sec::default_security_policy(), sec::default_path_markers());
        EXPECT_EQ(d.allowed, c.allowed) << dz::join(c.argv, " ");
        EXPECT_EQ(d.reason, c.reason) << dz::join(c.argv, " ");
    }
}
