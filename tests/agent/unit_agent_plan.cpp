// The plan merge with the brief, the plan text, the search for missing skills, the agent metadata, the
// role budgets and the unexecuted preview.
#include "agent/roles/agent_plan.hpp"
#include "agent/roles/role_runner.hpp"
#include "agent/roles/skill_writers.hpp"
#include "agent/routing/unexecuted_preview.hpp"
#include "skills/create.hpp"
#include "skills/library.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace dz::agent {
namespace {

// The lists are deliberately longer than what the merge keeps. The merged brief holds 6 of the 7
// artifacts, 8 of the 9 tools and 6 of the 7 checks. Its notes name only the first 4 artifacts and
// the first 6 tools, and an empty plan uses 4 of the 5 contract lines.
const Json kBrief{
    {"mode", "workflow"},
    {"requested_artifacts", Json::array({"a.docx", "b.xlsx", "c.png", "d.md", "e.txt", "f.csv", "g.pdf"})},
    {"tool_candidates", Json::array({"office", "file", "table", "download", "command", "run", "python",
                                     "skill", "environment"})},
    {"verification_checks", Json::array({1, 2, 3, 4, 5, 6, 7})},
    {"execution_contract", Json::array({"c1", "c2", "c3", "c4", "c5"})}};

// A usable skill lib_have in the runtime's skill library, created through it.
void make_usable_skill() {
    // The skill tables are dropped first, so creation and the usability check read this runtime's
    // library and not tables cached by an earlier test.
    skills::invalidate_skill_tables();
    const OpResult made = skills::create_or_update_skill(
        Json{{"name", "lib_have"}, {"python_code", "def run():\n    return 0\n"}});
    EXPECT_TRUE(made.ok) << made.result.dump();
    EXPECT_TRUE(skills::usable_active_skill_exists("lib_have"));
}

// The Python code of a skill folder (its .py files, in name order).
std::string skill_code(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().extension() == ".py") files.push_back(e.path());
    // Sorting by path gives one fixed join order, so code read before and after a write can be
    // compared as whole strings.
    std::sort(files.begin(), files.end());
    std::string code;
    for (const auto& f : files)
        code += testing::read_file(f);
    return code;
}

// Row trace: row 1 has a blank title, so its title falls back to the goal "Collect". Row 2 is a
// bare string and is dropped but still takes a position. Row 3 has only an id, which fills title
// and goal. Row 4 gets "step_4" from its position, its goal from its title, and needs_skill true
// from the string "true".
TEST(AgentPlan, MergeFillsRowDefaultsAndAppendsTheBriefsNotes) {
    const Json planner{
        {"summary", "s"},
        {"plan",
         Json::array({Json{{"title", "  "}, {"goal", "Collect"}}, "skipped", Json{{"id", "x"}},
                      Json{{"title", "Only title"}, {"needs_skill", "true"}, {"success_criteria", "ok"}}})},
        {"notes", "one note"}};
    const Json merged = merge_plan_with_codex_brief(planner, kBrief);
    const Json& rows = merged["plan"];
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["id"], "step_1");
    EXPECT_EQ(rows[0]["title"], "Collect");
    EXPECT_EQ(rows[0]["needs_skill"], false);
    EXPECT_EQ(rows[0]["success_criteria"], "step output verified");
    EXPECT_EQ(rows[1]["id"], "x"); // the skipped text still counted as row 2
    EXPECT_EQ(rows[1]["title"], "x");
    EXPECT_EQ(rows[1]["goal"], "x");
    EXPECT_EQ(rows[2]["id"], "step_4");
    EXPECT_EQ(rows[2]["goal"], "Only title");
    EXPECT_EQ(rows[2]["needs_skill"], true);
    EXPECT_EQ(
        merged["notes"],
        (Json::array({"one note", "Codex mode: workflow", "Requested artifacts: a.docx, b.xlsx, c.png, d.md",
                      "Preferred tools: office, file, table, download, command, run"})));
    // The stored brief keeps trimmed lists: 6 artifacts, 8 tools and 6 checks.
    EXPECT_EQ(merged["codex_brief"]["requested_artifacts"].size(), 6u);
    EXPECT_EQ(merged["codex_brief"]["tool_candidates"].size(), 8u);
    EXPECT_EQ(merged["codex_brief"]["verification_checks"].size(), 6u);
    EXPECT_EQ(merged["summary"], "s");

    // Notes stop at 10; a plan of no rows takes the contract's first four lines.
    Json many = Json::array();
    for (int i = 0; i < 12; ++i)
        many.push_back("n" + std::to_string(i));
    const Json empty = merge_plan_with_codex_brief(Json{{"plan", Json::array()}, {"notes", many}}, kBrief);
    EXPECT_EQ(empty["notes"].size(), 10u);
    ASSERT_EQ(empty["plan"].size(), 4u);
    EXPECT_EQ(empty["plan"][3]["goal"], "c4");
    EXPECT_EQ(empty["plan"][0]["modality"], (Json::array({"office", "file", "table"})));
}

// Brief lines come first, then one line per row: "n. title | skill flag | goal | verify:
// criteria". A blank criterion becomes the default. A row without a title, such as "write", uses
// its goal as the title.
TEST(AgentPlan, PlanText) {
    const Json merged = merge_plan_with_codex_brief(
        Json{{"plan", Json::array({Json{{"title", "Gather"}, {"goal", "get data"}, {"success_criteria", " "}},
                                   Json{{"goal", "write"}, {"needs_skill", true}}})}},
        kBrief);
    EXPECT_EQ(make_plan_text(merged), "Codex mode: workflow\n"
                                      "Requested artifacts: a.docx, b.xlsx, c.png, d.md\n"
                                      "1. Gather | no new skill | get data | verify: step output verified\n"
                                      "2. write | needs skill | write | verify: step output verified");
    // Given an unmerged plan, there are no brief lines and no verify part, and the empty title
    // falls back to the positional id step_1.
    EXPECT_EQ(make_plan_text(Json{{"plan", Json::array({Json{{"goal", ""}}})}}),
              "1. step_1 | no new skill | ");
}

// Only three rows give specs. Row a is a plain new skill. Row e updates a usable skill and takes
// its purpose from skill_purpose. Row h uses a lib_call action on its own skill, and its purpose
// "h" is the id copied into its goal by the merge. The rows dropped are an archived reuse, a file
// action, an existing usable skill, needs_skill false and a blank name.
TEST(AgentPlan, SkillSpecsOnlyForRealGaps) {
    testing::TempRuntime rt;
    make_usable_skill();
    const Json rows = Json::array({
        Json{{"id", "a"}, {"goal", "new helper"}, {"needs_skill", true}, {"skill_name", "lib_new"}},
        Json{{"id", "b"},
             {"needs_skill", true},
             {"skill_name", "lib_old"},
             {"reuse_existing_skill", "archived"}},
        Json{{"id", "c"},
             {"needs_skill", true},
             {"skill_name", "lib_file"},
             {"action",
              Json{{"type", "file"}, {"operation", "write"}, {"path", "outputs/x.txt"}, {"content", "x"}}}},
        Json{{"id", "d"}, {"needs_skill", true}, {"skill_name", "lib_have"}},
        Json{{"id", "e"},
             {"needs_skill", true},
             {"skill_name", "lib_have"},
             {"reuse_existing_skill", "update"},
             {"skill_purpose", "better"}},
        Json{{"id", "f"}, {"needs_skill", false}, {"skill_name", "lib_no"}},
        Json{{"id", "g"}, {"needs_skill", true}, {"skill_name", " "}},
        Json{{"id", "h"},
             {"needs_skill", true},
             {"skill_name", "lib_call_step"},
             {"action", Json{{"type", "lib_call"}, {"lib", "lib_call_step"}, {"function", "run"}}}},
    });
    const Json specs =
        skill_specs_from_plan(merge_plan_with_codex_brief(Json{{"plan", rows}}, Json::object()));
    EXPECT_EQ(
        specs,
        (Json::array({Json{{"name", "lib_new"}, {"purpose", "new helper"}, {"step_id", "a"}},
                      Json{{"name", "lib_have"}, {"purpose", "better"}, {"step_id", "e"}, {"update", true}},
                      Json{{"name", "lib_call_step"}, {"purpose", "h"}, {"step_id", "h"}}})));
    // Clearing the tables on the way out keeps this runtime's skills out of later tests.
    skills::invalidate_skill_tables();
}

TEST(AgentPlan, WriterOutputNeverReplacesAUsableSkillOrPassesRefusedCode) {
    testing::TempRuntime rt;
    make_usable_skill();
    const std::string have_before = skill_code(rt.base / "lib_have");
    ASSERT_NE(have_before.find("return 0"), std::string::npos);
    const Json writer{
        {"skills",
         Json::array({Json{{"name", "lib_have"}, {"python_code", "def run():\n    return 1\n"}},
                      "not a skill",
                      Json{{"name", "lib_rm"}, {"python_code", "import shutil\nshutil.rmtree('/home')\n"}},
                      Json{{"name", "lib_new"},
                           {"module_name", "new"},
                           {"python_code", "def run():\n    return 2\n"}}})}};
    // The spec names lib_new without an update flag. lib_have is refused because it is already
    // usable, the shutil.rmtree code is refused by policy, and the bare string produces no record,
    // which leaves three records.
    const Json records = create_skills_from_writer_output(writer, Json{{"name", "lib_new"}});
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["ok"], false);
    EXPECT_EQ(records[0]["result"], "skill already exists and is usable: lib_have");
    EXPECT_EQ(records[1]["ok"], false);
    // rfind with position 0 acts as a prefix test: it is 0 only when the text starts with the
    // policy message.
    EXPECT_EQ(json_str(records[1], "result").rfind("skill code blocked by policy: ", 0), 0u)
        << records[1].dump();
    EXPECT_EQ(records[2]["ok"], true) << records[2].dump();
    // Only lib_new was written: the usable skill kept its code and the refused one has no folder.
    EXPECT_NE(skill_code(rt.base / "lib_new").find("return 2"), std::string::npos);
    EXPECT_EQ(skill_code(rt.base / "lib_have"), have_before);
    EXPECT_FALSE(std::filesystem::exists(rt.base / "lib_rm"));

    // An update asked for by the plan row may rewrite that very skill.
    const Json updated =
        create_skills_from_writer_output(writer, Json{{"name", "Lib_Have"}, {"update", true}});
    EXPECT_EQ(updated[0]["ok"], true) << updated[0].dump();
    EXPECT_NE(skill_code(rt.base / "lib_have").find("return 1"), std::string::npos);
    skills::invalidate_skill_tables();
}

// An array payload is wrapped as a batch, a bare string becomes a message holding the string's
// JSON dump with its quotes, and an object is kept as it is. The four metadata keys are removed
// before comparing so only the payload's own shape is checked.
TEST(AgentPlan, MetadataKeepsListsExecutable) {
    const Json plan{{"plan", Json::array({Json{{"title", "t"}, {"goal", "g"}, {"needs_skill", false}}})},
                    {"codex_brief", Json{{"mode", "workflow"}}}};
    const Json task{{"id", "task_1"}};
    struct Case {
        Json payload;
        Json expected_head;
    } cases[] = {
        {Json::array({Json{{"type", "message"}, {"message", "a"}}}),
         Json{{"type", "batch"}, {"actions", Json::array({Json{{"type", "message"}, {"message", "a"}}})}}},
        {Json("just text"), Json{{"type", "message"}, {"message", "\"just text\""}}},
        {Json{{"type", "run"}, {"target", "x"}}, Json{{"type", "run"}, {"target", "x"}}},
    };
    for (const auto& c : cases) {
        Json out = attach_agent_metadata(c.payload, task, plan, Json::array({Json{{"ok", false}}}));
        EXPECT_EQ(out["agent_task_id"], "task_1");
        EXPECT_EQ(out["agent_plan_text"], "1. t | no new skill | g"); // no brief lines
        EXPECT_EQ(out["agent_created_skills"].size(), 1u);
        for (const char* key : {"agent_task_id", "agent_plan", "agent_plan_text", "agent_created_skills"})
            out.erase(key);
        EXPECT_EQ(out, c.expected_head);
    }
}

// Each budget depends on both the role and the brief mode, and an unknown role still gets a budget
// (1850 in workflow mode). These numbers are the table the role runner uses.
TEST(AgentPlan, RoleBudgetsWithTheBriefsMode) {
    struct Case {
        const char* role;
        const char* mode;
        long long budget;
    } cases[] = {{"planner", "direct", 1100},
                 {"skill_writer", "workflow", 2450},
                 {"executor", "deep_workflow", 2400},
                 {"repair", "", 1400},
                 {"unknown", "workflow", 1850}};
    for (const auto& c : cases)
        EXPECT_EQ(role_budget_with_codex(c.role, c.mode), c.budget) << c.role << " " << c.mode;
}

// A workflow with a plan lists only its first four plan items but counts its steps. Without a
// plan, each step shows "label：action description", or its id when it has no action. A batch lists
// its actions, a single action gives a one-line summary, and a non-object gives an empty string.
TEST(AgentPlan, UnexecutedPreview) {
    const Json workflow_with_plan{
        {"type", "workflow"},
        {"workflow",
         Json{{"plan", Json::array({"p1", "p2", "p3", "p4", "p5"})},
              {"steps",
               Json::array({Json{{"id", "a"}, {"action", Json{{"type", "command"}, {"command", "ls"}}}}})}}}};
    const Json workflow_steps{
        {"type", "workflow"},
        {"workflow",
         Json{{"steps",
               Json::array({Json{{"label", "List"}, {"action", Json{{"type", "command"}, {"command", "ls"}}}},
                            Json{{"id", "b"}}})}}}};
    const Json batch{{"type", "batch"},
                     {"actions", Json::array({Json{{"type", "command"}, {"command", "ls"}}})}};
    struct Case {
        Json payload;
        std::string text;
    } cases[] = {
        {workflow_with_plan, "結論\n- 已先規劃好可執行流程，尚未開始動作。\n\n進度\n- p1\n- p2\n- p3\n- "
                             "p4\n\n技術細節\n- 流程步數：1\n- 控制類型：command / workflow"},
        {workflow_steps, "結論\n- 已先規劃好可執行流程，尚未開始動作。\n\n進度\n- List：命令：ls\n- "
                         "b\n\n技術細節\n- 流程步數：2\n- 控制類型：command / workflow"},
        {batch, "結論\n- 已整理出一組可執行控制，尚未開始動作。\n\n進度\n- 命令：ls\n\n技術細節\n- "
                "控制類型：batch / command"},
        {Json{{"type", "command"}, {"command", "ls"}}, "已規劃可執行控制：command"},
        {Json("text"), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(build_unexecuted_preview_text(c.payload), c.text) << c.payload.dump();
}

} // namespace
} // namespace dz::agent
