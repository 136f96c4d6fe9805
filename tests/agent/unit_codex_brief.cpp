// The execution brief and the reflection, as tables: request -> paths, tool candidates, checks, mode.
#include "agent/routing/codex_brief.hpp"
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace dz::agent {
namespace {

// One table row: the request, plus the paths, tools, checks and mode it should produce.
struct BriefCase {
    const char* request;
    std::vector<std::string> paths;
    std::vector<std::string> tools;
    std::vector<std::pair<std::string, std::string>> checks; // (kind, target)
    const char* mode;
};

// Each request goes through all five functions. Local server detection is off, so building the
// brief probes no ports and local_models stays empty.
TEST(CodexBrief, RequestTable) {
    const BriefCase cases[] = {
        {"你好", {}, {"message"}, {}, "direct"},
        {"建立 Word 報告並存到 outputs/report.docx",
         {"outputs/report.docx"},
         {"office", "file"},
         {{"artifact_exists", "outputs/report.docx"}, {"artifact_type", "word_document"}},
         "deep_workflow"},
        // Two files and three tool candidates: deep whatever the length.
        {"make slides.pptx and data.xlsx",
         {"slides.pptx", "data.xlsx"},
         {"office", "file", "table"},
         {{"artifact_exists", "slides.pptx"},
          {"artifact_exists", "data.xlsx"},
          {"artifact_type", "excel_workbook"},
          {"artifact_type", "powerpoint_presentation"}},
         "deep_workflow"},
        // Latin trigger words match whole words: "online" is not "line", "happy" is not "app".
        {"go online, be happy", {}, {"message"}, {}, "direct"},
        {"用 python 跑 cmd 命令",
         {},
         {"command", "run", "python", "skill"},
         {{"state", "command_completed"}, {"state", "reusable_capability_ready"}},
         "direct"},
        {"open google.com in the browser",
         {},
         {"command", "gui_agent", "computer", "run", "browser_task", "download"},
         {{"state", "web_result_saved"}},
         "direct"},
        {"call lib_demo to build a bridge",
         {},
         {"skill", "lib_call"},
         {{"state", "reusable_capability_ready"}},
         "direct"},
        // One requested path and two tool candidates: a workflow.
        {"save the table to out/report.csv",
         {"out/report.csv"},
         {"table", "file"},
         {{"artifact_exists", "out/report.csv"}},
         "workflow"},
        {"先下載圖片，然後整理成報告",
         {},
         {"image_generate", "image_search", "download"},
         {{"artifact_type", "image_file"}},
         "deep_workflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // Paths come back in the order they appear in the request.
        EXPECT_EQ(brief_requested_paths(c.request), c.paths);
        EXPECT_EQ(infer_codex_tool_candidates(c.request), c.tools);
        Json checks = build_codex_verification_checks(c.request);
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& ch : checks) {
            got.emplace_back(ch["kind"].get<std::string>(), ch["target"].get<std::string>());
            EXPECT_FALSE(ch["reason"].get<std::string>().empty());
        }
        // Existence checks follow path order, while type checks come in a fixed order. For
        // example, the Excel type precedes the PowerPoint type even though slides.pptx is named
        // first.
        EXPECT_EQ(got, c.checks);
        EXPECT_EQ(codex_brief_mode(c.request), c.mode);
        Json brief = build_codex_brief(c.request, BriefInputs{.detect_local_servers = false});
        EXPECT_EQ(brief["mode"], c.mode);
        EXPECT_EQ(brief["tool_candidates"], Json(c.tools));
    }
}

// The counts come from each "count" field, not from the number of results. A blank title is
// skipped, and of the three remaining workspace titles only the first two are kept.
TEST(CodexBrief, FieldsFromHitsSnapshotAndGoal) {
    Json ws{
        {"count", 5},
        {"results", {{{"title", "note a"}}, {{"title", " "}}, {{"title", "note c"}}, {{"title", "note d"}}}}};
    Json lt{{"count", 1}, {"results", {{{"title", "lesson"}}}}};
    Json state{
        {"runtime", {{"command_sessions", 2}, {"python_sessions", 1}, {"last_ai_provider_used", "groq"}}}};
    const std::string long_request(300, 'x');
    Json brief = build_codex_brief(long_request, BriefInputs{.event_type = "cli_chat",
                                                             .workspace_hits = ws,
                                                             .long_term_hits = lt,
                                                             .agent_state = state,
                                                             .detect_local_servers = false});
    // A 300-character request is cut to 240 code points for the goal.
    EXPECT_EQ(cp_len(brief["goal"].get<std::string>()), 240u);
    EXPECT_EQ(brief["memory_hits"], (Json{{"workspace_count", 5},
                                          {"long_term_count", 1},
                                          {"workspace_titles", {"note a", "note c"}},
                                          {"long_term_titles", {"lesson"}}}));
    EXPECT_EQ(brief["agent_runtime"],
              (Json{{"command_sessions", 2}, {"python_sessions", 1}, {"last_provider", "groq"}}));
    EXPECT_EQ(brief["logic_overview"].size(), 5u);
    EXPECT_EQ(brief["execution_contract"].size(), 5u);
    EXPECT_EQ(brief["reuse_priority"].size(), 3u);
    EXPECT_EQ(brief["local_models"], (Json{{"count", 0}, {"names", Json::array()}}));
    // An empty request takes the event type as its goal, or "task" when no event type is given.
    EXPECT_EQ(build_codex_brief(
                  "", BriefInputs{.event_type = "system_boot", .detect_local_servers = false})["goal"],
              "system_boot");
    EXPECT_EQ(build_codex_brief("", BriefInputs{.detect_local_servers = false})["goal"], "task");
    // A greeting is a direct-router candidate; a report request is not.
    EXPECT_EQ(
        build_codex_brief("hello", BriefInputs{.detect_local_servers = false})["direct_router_candidate"],
        true);
    EXPECT_EQ(build_codex_brief("write a long report about food",
                                BriefInputs{.detect_local_servers = false})["direct_router_candidate"],
              false);
}

TEST(CodexBrief, ReflectionTable) {
    const Json ok_result{{"type", "command"}, {"ok", true}};
    const Json skill_result{{"type", "lib_call"}, {"ok", true}};
    const Json failure{{"type", "command"}, {"ok", false}};
    struct Case {
        const char* name;
        Json results;
        Json failures;
        Json status;
        const char* expected;
        std::vector<std::string> lessons;
    } cases[] = {
        {"cleared failures with the files there",
         Json::array({ok_result, ok_result}),
         Json::array(),
         Json{{"ok", true}, {"requested", {"a.txt"}}, {"existing", {"a.txt"}}},
         "done",
         {"verify explicit artifact paths before reporting completion"}},
        {"failures remain",
         Json::array({failure}),
         Json::array({failure}),
         Json{{"ok", true}, {"requested", Json::array()}, {"existing", Json::array()}},
         "needs_repair",
         {"switch method instead of repeating the same blocked action"}},
        {"file missing",
         Json::array({skill_result}),
         Json::array(),
         Json{{"ok", false}, {"requested", {"a.txt"}}, {"existing", Json::array()}},
         "partial",
         {"verify explicit artifact paths before reporting completion",
          "reuse created skills in the same task when possible"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The surrounding spaces show that the stored request is trimmed. Status is "done" when
        // there are no failures and the files exist, "needs_repair" when failures remain, and
        // "partial" when a requested file is missing.
        Json r = build_codex_reflection(" request ", c.results, c.failures, c.status);
        EXPECT_EQ(r["status"], c.expected);
        EXPECT_EQ(r["lessons"], Json(c.lessons));
        EXPECT_EQ(r["request"], "request");
    }
    // Action types are deduplicated and keep the order in which they first appear.
    Json r = build_codex_reflection("x", Json::array({ok_result, skill_result, ok_result}), Json::array(),
                                    Json::object());
    EXPECT_EQ(r["action_types"], Json({"command", "lib_call"}));
}

} // namespace
} // namespace dz::agent
