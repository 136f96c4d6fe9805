// The web-side glue of the command and python actions: fields read, placeholder block, the power-off
// mapping, "no code", and the session fields.
#include "core/log.hpp"
#include "exec/actions.hpp"
#include "exec/sessions.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>

using dz::Json;

namespace {

class ActionGlue : public ::testing::Test {
  protected:
    void SetUp() override {
        dz::set_console_echo(false);
        dz::exec::close_all_sessions();
    }
    void TearDown() override { dz::exec::close_all_sessions(); }
    dz::testing::TempRuntime rt;
};

} // namespace

TEST_F(ActionGlue, CommandText) {
    struct Case {
        Json action;
        std::string command;
    } cases[] = {
        {{{"type", "command"}, {"command", "SHUTDOWN"}}, "systemctl poweroff"},
        {{{"type", "cmd"}, {"cmd", " shutdown.exe "}}, "systemctl poweroff"},
        {{{"type", "command"}, {"command", "shutdown -h +5"}}, "shutdown -h +5"}, // only the bare word maps
        {{{"type", "shell"}, {"command", ""}, {"cmd", "ls -l"}}, "ls -l"},
        {{{"type", "command"}, {"command", 5}}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dz::exec::web_command_text(c.action), c.command) << c.action.dump();
}

TEST_F(ActionGlue, CommandAction) {
    rt.write("sub/x.txt", "");
    struct Case {
        Json action;
        bool ok;
        Json output; // "output" of the record, or the whole answer when it is a text
    } cases[] = {
        {{{"type", "command"}, {"command", "python"}}, false, "blocked placeholder command: python"},
        {{{"type", "command"}, {"command", "cat /path/to/file.txt"}},
         false,
         "blocked placeholder command: cat /path/to/file.txt"},
        {{{"type", "command"}, {"command", "echo hi"}}, true, "hi"},
        {{{"type", "cmd"}, {"cmd", "ls"}, {"cwd", "sub"}}, true, "x.txt"},
        {{{"type", "command"}, {"command", "sleep 5"}, {"timeout", "1"}}, false, "command timeout"},
        {{{"type", "command"}, {"command", "Y=7"}, {"session_id", "glue"}}, true, "(no output)"},
        {{{"type", "command"}, {"command", "echo $Y"}, {"session_id", "glue"}}, true, "7"},
        {{{"type", "command"}, {"command", "echo ${Y:-unset}"}, {"reuse_session", true}}, true, "unset"},
        {{{"type", "command"}, {"session_id", "glue"}, {"close_session", true}}, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action.dump());
        auto r = dz::exec::run_command_action(c.action);
        EXPECT_EQ(r.ok, c.ok) << r.result.dump();
        if (r.result.is_string()) {
            EXPECT_EQ(r.result, c.output);
        } else if (!c.output.is_null()) {
            EXPECT_EQ(r.result["output"], c.output);
        } else {
            EXPECT_EQ(r.result, Json::parse(R"({"session_id": "glue", "closed": true})"));
        }
    }
}

TEST_F(ActionGlue, PythonAction) {
    struct Case {
        Json action;
        bool ok;
        Json result;
    } cases[] = {
        {{{"type", "python"}}, false, "no code"},
        {{{"type", "python"}, {"code", "   "}}, false, "no code"},
        {{{"type", "python"}, {"python_code", "result = 1"}, {"code", "result = 2"}}, true, 1},
        {{{"type", "task"}, {"python_task", "result = 'from task'"}}, true, "from task"},
        {{{"type", "python"}, {"code", "result = 3"}, {"persist", true}},
         true,
         Json::parse(R"({"session_id": "default", "result": 3, "output": "", "error": "", "ok": true,
                         "persistent": true})")},
        // Closing needs no code.
        {{{"type", "python"}, {"session_id", "default"}, {"close_session", true}},
         true,
         Json::parse(R"({"session_id": "default", "closed": true})")},
        {{{"type", "python"}, {"session_id", "default"}, {"close_session", true}},
         false,
         "session not found: default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action.dump());
        auto r = dz::exec::run_python_action(c.action);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.result, c.result);
    }
}
