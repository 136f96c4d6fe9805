// Payload tests: executable content, action types present, the quality summary and requested output paths.
#include "actions/normalize/normalize.hpp"

#include "core/json.hpp"

#include <gtest/gtest.h>

using dz::Json;
namespace da = dz::actions;

namespace {

Json j(const char* text) {
    return Json::parse(text);
}

TEST(PayloadExecutable, JudgesContainersByTheirMembers) {
    struct Case {
        const char* payload;
        bool executable;
    };
    const Case cases[] = {
        {R"({"type": "command", "command": "ls"})", true},
        {R"({"type": "command", "command": "  "})", false},
        {R"({"type": "message", "message": "hi"})", false},
        {R"({"type": "none"})", false},
        {R"({"type": "ui", "ui_code": "x"})", false},
        {R"([{"type": "message", "message": "a"}, {"type": "python", "code": "x = 1"}])", true},
        {R"({"type": "batch", "actions": [{"type": "none"}, "text"]})", false},
        {R"({"id": "s", "action": {"type": "run", "target": "firefox"}})", true},
        {R"({"type": "workflow", "workflow": {"steps": [{"id": "a", "label": "x", "action": {"type": "message", "message": "m"}}]}})",
         false},
        {R"({"type": "multi_skill", "actions": [{"type": "file", "op": "read"}]})", true},
        {R"({"type": "agent_decision", "decision": {"branches": [{"if": {"path": "x"}, "then": [{"type": "command", "command": "ls"}]}]}})",
         true},
        {R"({"type": "agent_decision", "decision": {"if": {"path": "x"}, "if_false": {"type": "cmd", "cmd": "ls"}}})",
         true},
        {R"({"type": "agent_decision", "decision": {"branches": [{"then": [{"type": "message", "message": "m"}]}], "default": []}})",
         false},
        {R"({"type": "workflow", "workflow": {"steps": [{"while": {"path": "x"}, "loop": {"steps": [{"type": "python", "python_task": "t"}]}}]}})",
         true},
        {R"({"type": "office", "office": {"path": "a.docx"}})", false},
        {R"({"type": "office", "office": {"app": "word", "operation": "build_document"}})", true},
        {R"({"type": "image_generate", "image_generate": {"prompt": "cat"}})", false},
        {R"({"type": "download", "urls": []})", false},
        {R"({"type": "download", "urls": ["http://127.0.0.1/a"]})", true},
        {R"({"type": "browser_task", "steps": [{"note": "x"}]})", false},
        {R"({"type": "browser_task", "plan": ["p"], "steps": [{"op": "fetch"}]})", true},
        {R"({"type": "lib_call", "lib": "lib_x", "function": ""})", false},
        {R"({"lib": "lib_x", "name": "ping"})", true},
        {R"({"type": "environment", "environment": {"packages": ["a"]}})", false},
        {R"({"type": "esp", "esp": {}})", true},
        {R"({"type": "teleport", "where": "moon"})", false},
        {R"("run everything")", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(da::payload_has_executable_steps(j(c.payload)), c.executable) << c.payload;
}

TEST(PayloadTypes, CollectsTypesThroughContainersAndSteps) {
    Json payload = j(R"([
        {"type": "shell", "command": "ls"},
        {"type": "batch", "actions": [{"type": "download", "url": "u"}]},
        {"type": "workflow", "workflow": {"steps": [
            {"id": "a", "action": {"type": "image_search", "query": "q"}},
            {"if": {"path": "x"}, "then": [{"type": "office", "app": "word"}]}]}},
        {"type": "agent_decision", "decision": {"steps": [{"type": "table", "path": "t.csv"}]}}
    ])");
    EXPECT_EQ(da::collect_action_types(payload),
              (std::vector<std::string>{"agent_decision", "batch", "command", "download", "image_search",
                                        "office", "table", "workflow"}));
}

TEST(PayloadQuality, FlagsPayloadsThatDoNotMatchTheRequest) {
    struct Case {
        const char* request;
        const char* payload;
        std::vector<std::string> issues;
    };
    const Case cases[] = {
        {"list files", R"({"type": "command", "command": "ls"})", {}},
        {"", R"({"type": "message", "message": "hi"})", {"payload has no actionable steps"}},
        {"",
         R"({"type": "batch", "actions": [{"type": "lib_call", "lib": "", "function": ""}, {"type": "command", "command": "ls"}]})",
         {"blank lib_call placeholder detected"}},
        {"",
         R"({"type": "command", "command": "cat /path/to/file"})",
         {"placeholder path detected in payload", "generic sample path detected in payload"}},
        {"",
         R"({"type": "file", "op": "read", "path": "C:\\path\\to\\x.txt"})",
         {"placeholder path detected in payload", "generic sample path detected in payload"}},
        {"", R"({"type": "command", "command": "python"})", {"bare python command detected without script"}},
        {"what can you do?",
         R"({"type": "command", "command": "ls"})",
         {"informational request should not execute runtime actions"}},
        {"幫我寫一份報告",
         R"({"type": "command", "command": "ls"})",
         {"word/report request missing word office action"}},
        {"write a report", R"({"type": "command", "command": "pandoc -o out/report.docx in.md"})", {}},
        {"做一份簡報", R"({"type": "office", "app": "powerpoint", "operation": "build_presentation"})", {}},
        {"做一份簡報",
         R"({"type": "command", "command": "ls"})",
         {"presentation request missing office action"}},
        {"整理成表格", R"({"type": "table", "path": "a.xlsx"})", {}},
        {"整理成表格",
         R"({"type": "command", "command": "ls"})",
         {"spreadsheet request missing office/table action"}},
        {"查詢網站上的價格",
         R"({"type": "command", "command": "ls"})",
         {"web request missing browser/data collection action"}},
        {"查詢網站上的價格", R"({"type": "browser_task", "steps": [{"action": "search"}]})", {}},
        // Request terms are looked for in the request's words: not in folder, file or site names, and Latin
        // terms only as whole words.
        {"寫 hello 存到 ~/Documents/notes.txt",
         R"({"type": "file", "op": "write", "path": "~/Documents/notes.txt"})",
         {}},
        {"copy /home/me/Documents/report_final/a.txt to ~/Desktop/b.txt",
         R"({"type": "command", "command": "cp a b"})",
         {}},
        {"summarise https://example.com/documents/report.html in notes.md",
         R"({"type": "download", "url": "https://example.com/documents/report.html"})",
         {}},
        {"give me an excellent webpage title", R"({"type": "command", "command": "ls"})", {}},
        {"save it as outputs/deck.pptx",
         R"({"type": "command", "command": "ls"})",
         {"presentation request missing office action"}},
        {"write my documents list",
         R"({"type": "command", "command": "ls"})",
         {"word/report request missing word office action"}},
    };
    for (const Case& c : cases) {
        Json summary = da::payload_quality_summary(c.request, j(c.payload));
        std::vector<std::string> issues = summary["issues"].get<std::vector<std::string>>();
        EXPECT_EQ(issues, c.issues) << c.request << " | " << c.payload;
        EXPECT_EQ(summary["ok"].get<bool>(), c.issues.empty()) << c.payload;
    }
}

TEST(PayloadQuality, ReportsSortedTypes) {
    Json summary = da::payload_quality_summary(
        "", j(R"([{"type": "shell", "command": "ls"}, {"type": "alarm", "alarm": {"time": "07:00"}}])"));
    EXPECT_EQ(summary["types"], j(R"(["alarm", "command"])"));
}

TEST(InformationalRequest, MatchesHelpStatusAndCapabilityWordsInBothLanguages) {
    struct Case {
        const char* text;
        bool informational;
    };
    const Case cases[] = {
        {"help me write a report", true},
        {"你 可以 做什麼？", true},
        {"系統 status", true},
        {"使用方式說明", true},
        {"What Can You Do", true},
        {"打開記事本", false},
        {"open notepad", false},
        {"build three helpers for the report", false},
        {"write statuses.txt", false},
        {"show the system status", true},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(da::is_informational_request_text(c.text), c.informational) << c.text;
}

TEST(RequestedOutputPath, FindsTheLastAsciiPathWithAnAllowedExtension) {
    struct Case {
        const char* request;
        std::vector<std::string> extensions;
        const char* expected;
    };
    const Case cases[] = {
        {"建立 Word 報告並存到 outputs/report.docx", {}, "outputs/report.docx"},
        {"save a.xlsx first, then write b.docx", {}, "b.docx"},
        {"save a.xlsx first, then write b.docx", {"xlsx", "xls"}, "a.xlsx"},
        {"存成 \"C:\\out\\deck.PPTX\" 謝謝", {}, "C:\\out\\deck.PPTX"},
        {"notes go to notes.markdown.", {}, "notes.markdown"},
        {"存成 報告.docx", {}, ""},
        {"version 3.14 is fine", {}, ""},
        {"photo.jpeg2 is not a photo", {}, ""},
        {"", {}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(da::extract_requested_output_path(c.request, c.extensions), c.expected) << c.request;
}

TEST(ResolveOutputPath, PrefersThePayloadThenTheRequestThenTheDefault) {
    struct Case {
        const char* kind;
        const char* payload;
        const char* request;
        const char* expected;
    };
    const Case cases[] = {
        {"office_word", R"({"path": "given.docx", "output_path": "other.docx"})", "save x.docx",
         "given.docx"},
        {"office_word", R"({"path": " ", "output_path": "other.docx"})", "save x.docx", "other.docx"},
        {"office_word", R"({})", "save x.docx", "x.docx"},
        {"office_excel", R"({})", "save x.docx and y.xls", "y.xls"},
        {"image_generate", R"({})", "save x.docx", "outputs/generated_image.png"},
        {"file", R"({})", "寫到 memo.md", "memo.md"},
        {"other", R"({})", "write q.pdf", "q.pdf"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(da::resolve_output_path_for_action(c.kind, j(c.payload), c.request, "generated_image.png"),
                  c.expected)
            << c.kind << " " << c.payload;
}

TEST(UnwrapActionPayload, KeepsNestedFieldsAndDropsFlatWrapperKeys) {
    EXPECT_EQ(
        da::unwrap_action_payload(
            j(R"({"type": "table", "id": "t", "goal": "g", "path": "a.csv", "action": {"x": 1}})"), "table"),
        j(R"({"path": "a.csv"})"));
    EXPECT_EQ(da::unwrap_action_payload(
                  j(R"({"type": "table", "table": {"id": "t", "title": "T", "path": "a.csv"}})"), "table"),
              j(R"({"id": "t", "title": "T", "path": "a.csv"})"));
    // Beyond 8 levels under the same name the deepest object reached is laid over the level above.
    Json deep = j(R"({"path": "deepest"})");
    for (int i = 0; i < 9; ++i)
        deep = Json{{"table", deep}, {"level", i}};
    Json out = da::unwrap_action_payload(deep, "table");
    EXPECT_FALSE(out.contains("table"));
    EXPECT_TRUE(out.contains("level"));
}

} // namespace
