// The multi-agent route through the built binary with the mock chat provider: a plan that needs a skill
// makes the skill writer write it into the program folder, the executor's payload calls it, and the file
// the plan promised exists.
#include "core/text.hpp"
#include "support/binary_runner.hpp"
#include "support/mock_chat_provider.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>

using dz::Json;
using dz::testing::MockChatProvider;
using dz::testing::MockRule;
using dz::testing::read_file;
using dz::testing::run_dozude;
using dz::testing::TempRuntime;

namespace {

namespace fs = std::filesystem;

constexpr const char* PLANNER = "You are the planning AI for DozuDE.";
constexpr const char* WRITER = "You are the skill-writer AI for DozuDE.";
constexpr const char* EXECUTOR = "You are the executor AI for DozuDE.";

class SkillWriterE2E : public ::testing::Test {
  protected:
    // Writes an apikey.json that makes "groq" the active provider and gives it the entry the mock
    // builds, so every chat request the binary makes is answered and recorded by the mock.
    void SetUp() override {
        rt.write(rt.base / "apikey.json",
                 Json{{"active_provider", "groq"},
                      {"providers", {{"groq", mock.apikey_entry("groq", {"gsk-e2e-0001"})}}}}
                     .dump(2));
    }
    // Adds one rule: any request whose prompt contains the role text gets the given JSON back as
    // plain text, which the binary then has to parse as that agent's reply.
    void script(const char* role, const Json& answer) {
        mock.script(MockRule{.prompt_contains = role, .text = answer.dump()});
    }
    // Counts the recorded chat requests whose prompt contains the role text; a prompt that held
    // two role texts would count for both roles.
    std::size_t requests_for(const char* role) const {
        std::size_t n = 0;
        for (const auto& r : mock.chat_requests())
            if (MockChatProvider::request_prompt(r).find(role) != std::string::npos) ++n;
        return n;
    }

    TempRuntime rt;
    MockChatProvider mock;
};

TEST_F(SkillWriterE2E, PlannedSkillIsWrittenCalledAndItsFileExists) {
    // The same path goes into the user's prompt, the executor's kwargs and the existence step, so
    // the file the skill writes is the one checked at the end.
    const fs::path note = rt.work / "notes" / "greeting.txt";
    // The plan has two steps, and only the first needs a skill; its skill_name lib_greeting_note
    // must match the writer's name and the executor's lib, or the three answers no longer join up.
    script(PLANNER,
           Json{{"summary", "write a greeting note through a reusable skill"},
                {"task_type", "complex"},
                {"plan", Json::array({Json{{"id", "make_skill"},
                                           {"title", "Greeting note skill"},
                                           {"goal", "a reusable skill that writes greeting notes"},
                                           {"needs_skill", true},
                                           {"skill_name", "lib_greeting_note"},
                                           {"skill_purpose", "write a greeting note for a name to a path"},
                                           {"reuse_existing_skill", "none"}},
                                      Json{{"id", "write"},
                                           {"title", "Write and verify the note"},
                                           {"needs_skill", false},
                                           {"success_criteria", "note file exists"}}})},
                {"notes", Json::array()},
                {"requires_repairs", false}});
    // module_name decides the file name greeting_note.py inside lib_greeting_note, and readme
    // becomes read.txt; describe() is a probe export, and write_note calls write_text_file, which
    // the skill code itself does not define.
    script(WRITER,
           Json{{"skills", Json::array({Json{{"name", "lib_greeting_note"},
                                             {"module_name", "greeting_note"},
                                             {"readme", "Writes greeting notes."},
                                             {"python_code",
                                              "def describe():\n"
                                              "    return {'ok': True, 'module': 'greeting_note'}\n\n\n"
                                              "def write_note(path, name):\n"
                                              "    full = write_text_file(path, 'Hello ' + name + '\\n')\n"
                                              "    return {'ok': True, 'path': full}\n"}}})},
                {"notes", Json::array()}});
    // The lib_call step passes path and name as keyword arguments, so write_note gets name "Ada"
    // and writes "Hello " + "Ada" + "\n"; the file step then checks the same path.
    script(EXECUTOR,
           Json{{"type", "workflow"},
                {"workflow",
                 Json{{"name", "greeting_note"},
                      {"plan", Json::array({"call the greeting note skill", "verify the note file"})},
                      {"steps", Json::array({Json{{"id", "call"},
                                                  {"label", "Write the note"},
                                                  {"action", Json{{"type", "lib_call"},
                                                                  {"lib", "lib_greeting_note"},
                                                                  {"function", "write_note"},
                                                                  {"kwargs", Json{{"path", note.string()},
                                                                                  {"name", "Ada"}}}}}},
                                             Json{{"id", "verify"},
                                                  {"label", "Verify the note"},
                                                  {"action", Json{{"type", "file"},
                                                                  {"operation", "exists"},
                                                                  {"path", note.string()}}}}})}}}});

    auto run =
        run_dozude(rt, {"--cli-prompt", "Please build a reusable greeting note skill, then use it to write "
                                        "the note for Ada into " +
                                            note.string() + " and verify that the file exists."});
    // Both are ASSERTs because the checks below read *run.doc; on failure the first 2000
    // characters of stdout and stderr are printed.
    ASSERT_FALSE(run.timed_out);
    ASSERT_TRUE(run.doc.has_value()) << run.out.substr(0, 2000) << run.err.substr(0, 2000);
    const Json doc = *run.doc;
    // Planner and writer must each be asked exactly once, while the executor count is only bounded
    // from below.
    EXPECT_EQ(requests_for(PLANNER), 1u);
    EXPECT_EQ(requests_for(WRITER), 1u);
    EXPECT_GE(requests_for(EXECUTOR), 1u);

    // The module path is the skill name as the folder plus module_name with a .py suffix.
    const fs::path module = rt.base / "lib_greeting_note" / "greeting_note.py";
    ASSERT_TRUE(fs::exists(module)) << doc.dump(2).substr(0, 3000);
    // The readme text is stored with a newline added at its end.
    EXPECT_EQ(read_file(rt.base / "lib_greeting_note" / "read.txt"), "Writes greeting notes.\n");
    ASSERT_TRUE(fs::exists(note)) << doc.dump(2).substr(0, 3000);
    EXPECT_EQ(read_file(note), "Hello Ada\n");
    EXPECT_EQ(doc["ok"], true) << doc.dump(2).substr(0, 3000);
    // The executor was told what the writer made.
    for (const auto& r : mock.chat_requests()) {
        const std::string prompt = MockChatProvider::request_prompt(r);
        if (prompt.find(EXECUTOR) != std::string::npos) {
            EXPECT_NE(prompt.find("skill ready: lib_greeting_note"), std::string::npos);
        }
    }
}

} // namespace
