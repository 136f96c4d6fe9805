// Command and Python analysis: the Windows cases with injected markers, and the POSIX ones.
#include "security/policy.hpp"

#include <gtest/gtest.h>

using dz::Json;
namespace sec = dz::security;

namespace {

struct Case {
    std::string text;
    bool allowed;
    std::string reason;
};

sec::PathMarkers windows_markers(std::string_view windir) {
    sec::PathMarkers m;
    m.windows = sec::windows_path_markers(windir);
    return m;
}

} // namespace

TEST(CommandAnalysis, WindowsPatternsAndMarkers) {
    sec::PathMarkers markers = windows_markers("");
    EXPECT_EQ(markers.windows,
              (std::vector<std::string>{"c:\\windows", "c:\\windows\\system32", "c:\\program files",
                                        "c:\\program files (x86)", "c:\\programdata"}));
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
        auto d = sec::analyze_command(c.text, policy, markers);
        EXPECT_EQ(d.allowed, c.allowed) << c.text;
        EXPECT_EQ(d.reason, c.reason) << c.text;
    }
    // With the override everything but the empty command passes.
    policy["allow_system_command_override"] = true;
    for (const auto& c : cases)
        EXPECT_EQ(sec::analyze_command(c.text, policy, markers).allowed, c.reason != "empty command")
            << c.text;

    // The Windows folder comes from WINDIR.
    auto custom = windows_markers("D:/WinNT/");
    EXPECT_EQ(custom.windows.front(), "d:\\winnt");
    EXPECT_EQ(
        sec::analyze_command("tool --delete d:\\winnt\\x", sec::default_security_policy(), custom).reason,
        "command targets protected path: d:\\winnt");
}

TEST(CommandAnalysis, PosixPatternsWithSeparatorsAsBoundaries) {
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

TEST(CommandAnalysis, PythonCode) {
    sec::PathMarkers markers = sec::default_path_markers();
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
        {" \n ", false, "empty python code"},
    };
    Json policy = sec::default_security_policy();
    for (const auto& c : cases) {
        auto d = sec::analyze_python(c.text, policy, markers);
        EXPECT_EQ(d.allowed, c.allowed) << c.text;
        EXPECT_EQ(d.reason, c.reason) << c.text;
    }
    policy["allow_system_command_override"] = "yes";
    EXPECT_TRUE(sec::analyze_python("os.remove('x')", policy).allowed);
    EXPECT_EQ(sec::analyze_python("", policy).reason, "empty python code");
}
