/*
 * Pins how an action's type is found and which texts count as placeholders. The detection table
 * runs each action through both detect_action_type and infer_action_type. The two agree except
 * where a function-style call carries a name, which infer reports as function. The other tests
 * check the size of the canonical runtime type list and the two placeholder predicates for paths
 * and commands.
 */
#include "actions/dispatch/dispatcher.hpp"
#include "actions/normalize/action_types.hpp"

#include <gtest/gtest.h>

using dz::Json;
namespace actions = dz::actions;

// An explicit type is trimmed, lowercased and mapped through aliases, while an unknown type passes
// through as written. An empty type falls back to the keys, and the key rules need the right
// shape: a null workflow, a non-array actions or an object message does not count. A blank cmd
// yields nothing. A text key marks a message only with at most three other keys.
TEST(ActionTypes, DetectionTable) {
    struct Case {
        Json action;
        const char* detected;
        const char* inferred;
    } cases[] = {
        {"hello", "message", "message"},
        {42, "", ""},
        {Json{{"type", " SHELL "}}, "command", "command"},
        {Json{{"type", "cmd"}}, "command", "command"},
        {Json{{"type", "run_program"}}, "run", "run"},
        {Json{{"type", "Use_Skill"}}, "lib_call", "lib_call"},
        {Json{{"type", "function_call"}, {"name", "ping"}}, "lib_call", "function"},
        {Json{{"type", "set_alarm"}}, "alarm", "alarm"},
        {Json{{"type", "reminder"}}, "alarm", "alarm"},
        {Json{{"type", "whatever"}}, "whatever", "whatever"},
        {Json{{"type", ""}, {"command", "ls"}}, "command", "command"},
        {Json{{"workflow", Json::object()}}, "workflow", "workflow"},
        {Json{{"workflow", nullptr}, {"decision", 1}}, "agent_decision", "agent_decision"},
        {Json{{"actions", Json::array()}}, "batch", "batch"},
        {Json{{"actions", "x"}, {"steps", Json::array()}}, "workflow", "workflow"},
        {Json{{"plan", Json::array()}}, "workflow", "workflow"},
        {Json{{"message", Json::object()}, {"file", Json::object()}}, "file", "file"},
        {Json{{"message", "hi"}, {"file", Json::object()}}, "message", "message"},
        {Json{{"mcp", 1}, {"notify", 1}}, "notify", "notify"},
        {Json{{"lib", "lib_demo"}, {"function", "ping"}}, "lib_call", "lib_call"},
        {Json{{"lib", "lib_demo"}, {"name", "ping"}}, "lib_call", "function"},
        {Json{{"lib", "lib_demo"}}, "", ""},
        {Json{{"cmd", "ls"}}, "command", "command"},
        {Json{{"cmd", "  "}}, "", ""},
        {Json{{"python_code", "print(1)"}}, "python", "python"},
        {Json{{"code", "print(1)"}}, "python", "python"},
        {Json{{"code", "x"}, {"ui_code", "y"}}, "", ""},
        {Json{{"text", "hi"}, {"a", 1}, {"b", 2}, {"c", 3}}, "message", "message"},
        {Json{{"text", "hi"}, {"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}, "", ""},
        {Json::object(), "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(actions::detect_action_type(c.action), c.detected) << c.action.dump();
        EXPECT_EQ(actions::infer_action_type(c.action), c.inferred) << c.action.dump();
    }
}

// The list holds exactly 39 canonical names. An alias such as run_app is not among them even
// though detection may accept it.
TEST(ActionTypes, ThirtyNineCanonicalNames) {
    EXPECT_EQ(actions::runtime_action_types().size(), 39u);
    EXPECT_TRUE(actions::is_runtime_action_type("workspace_memory"));
    EXPECT_FALSE(actions::is_runtime_action_type("run_app"));
}

TEST(ActionTypes, PlaceholderTests) {
    struct Case {
        const char* text;
        bool path;
        bool command;
    } cases[] = {
        {"/path/to/file.txt", true, true},
        {"C:\\Path\\To\\x.py", true, true},
        {"run EXAMPLE.py now", true, true},
        {"<path>", true, true},
        {"your_file.docx", true, true},
        // "todo" is a placeholder on its own, as a "TODO:" note or in brackets, never inside a real name.
        {"notes/todo.md", false, false},
        {"建立 todo list 並存到 outputs/todo.txt", false, false},
        {"python make_todo.py", false, false},
        {"TODO", true, true},
        {"<TODO>", true, true},
        {"outputs/[todo: name].docx", true, true},
        {"{\"path\": \"todo\"}", true, true},
        {"# TODO: fill in the real path", true, true},
        {"python", false, true},
        {"  Python3 ", false, true},
        {"python -m", false, true},
        {"py.exe", false, true},
        {"python -m http.server", false, false},
        {"outputs/report.docx", false, false},
        {"ls -la", false, false},
    };
    // Both predicates run on every text, so each row pins the path and command answers together.
    for (const auto& c : cases) {
        EXPECT_EQ(actions::is_placeholder_path(c.text), c.path) << c.text;
        EXPECT_EQ(actions::is_placeholder_command(c.text), c.command) << c.text;
    }
}
