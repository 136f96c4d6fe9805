// Failure detection, repair skipping and the artifact check.
#include "core/paths.hpp"
#include "pipeline/artifact_check.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>

namespace dz::pipeline {
namespace {

// Each case passes one execution record to collect_failed_execution_items. A record counts as
// failed either when ok is false or when its result text carries an error marker such as a missing
// module, a missing command or a timeout, even with ok true; the file record whose result path is
// /path/to/file is reported too.
TEST(ArtifactCheck, FailureDetectionTable) {
    struct Case {
        Json record;
        bool failed;
    } cases[] = {
        {Json{{"type", "run"}, {"ok", true}, {"result", "started"}}, false},
        {Json{{"type", "run"}, {"result", "started"}}, false}, // missing ok counts as true
        {Json{{"type", "run"}, {"ok", false}, {"result", "x"}}, true},
        {Json{{"type", "python"}, {"ok", true}, {"result", "ModuleNotFoundError: No module named 'x'"}},
         true},
        {Json{{"type", "command"}, {"ok", true}, {"result", "bash: foo: command not found"}}, true},
        {Json{{"type", "command"}, {"ok", true}, {"result", "COMMAND TIMEOUT after 90s"}}, true},
        {Json{{"type", "file"}, {"ok", true}, {"result", {{"path", "/path/to/file"}}}}, true},
        {Json("not an object"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record.dump());
        // The record is wrapped in a one-element array, so the expected size is 1 for a failure
        // and 0 otherwise; the non-object element is passed over rather than rejected.
        Json got = collect_failed_execution_items(Json::array({c.record}));
        ASSERT_EQ(got.size(), c.failed ? 1u : 0u);
        if (c.failed) {
            // A reported item always has ok false, even when the input record said ok true, as in
            // the module, command-not-found and timeout cases.
            EXPECT_EQ(got[0]["ok"], false);
        }
    }
    // With no records, the error argument alone yields one execution_error item, and its text "
    // boom " comes back trimmed to "boom".
    Json with_error = collect_failed_execution_items(Json::array(), " boom ");
    EXPECT_EQ(with_error, Json::array({{{"type", "execution_error"}, {"ok", false}, {"result", "boom"}}}));
}

// should_skip_repair_for_result skips repair for a provider error such as "connection refused"
// even beside a failed command, for an out-of-credits message with no results, and when the only
// failed results are messages; a failed command among them, or an ordinary error such as an exit
// status, keeps repair.
TEST(ArtifactCheck, RepairSkipTable) {
    const Json run_payload{{"type", "command"}, {"command", "false"}};
    const Json failed_message{{"type", "message"}, {"ok", false}};
    const Json failed_command{{"type", "command"}, {"ok", false}};
    struct Case {
        const char* name;
        Json payload;
        Json results;
        const char* error;
        bool skip;
    } cases[] = {
        {"provider unusable", run_payload, Json::array({failed_command}), "connection refused", true},
        {"credits message",
         Json{{"type", "message"}, {"message", "The current AI provider is out of credits."}}, Json::array(),
         "", true},
        {"only failed messages", run_payload, Json::array({failed_message}), "", true},
        {"a failed command", run_payload, Json::array({failed_message, failed_command}), "", false},
        {"ordinary error", run_payload, Json::array({failed_command}), "exit status 1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(should_skip_repair_for_result(c.payload, c.results, c.error), c.skip);
    }
}

// Only file paths are taken from the request: the host name, the version numbers 3.11 and 3.14 and
// the path inside the URL are left out, while relative paths with a folder and an extension are
// kept.
TEST(ArtifactCheck, RequestedPathsAreFilesOnly) {
    EXPECT_EQ(requested_file_paths("open google.com with python 3.11 and save notes/a.md, then 3.14"),
              (std::vector<std::string>{"notes/a.md"}));
    EXPECT_EQ(requested_file_paths("fetch https://example.com/page.html into out/page.html"),
              (std::vector<std::string>{"out/page.html"}));
}

// The walk goes through arrays and objects to any depth and takes strings under path, files,
// md_path, images and output_path; a list may mix bare strings and objects, the blank string is
// dropped and the repeated a.txt is listed once.
TEST(ArtifactCheck, ArtifactPathsOfAnyNesting) {
    Json value = Json::array({{{"data", {{"path", "a.txt"}, {"files", {"b.txt", {{"md_path", "c.md"}}}}}}},
                              {{"images", {"a.txt", " "}}, {"deep", {{"x", {{"output_path", "d.png"}}}}}}});
    EXPECT_EQ(collect_artifact_paths(value), (std::vector<std::string>{"a.txt", "b.txt", "c.md", "d.png"}));
}

// One file goes under the work root at outputs/report.docx, the other to an absolute path outside
// outputs that only the artifact list names.
TEST(ArtifactCheck, RequestedFilesMustExist) {
    dz::testing::TempRuntime rt;
    rt.write(rt.work / "outputs" / "report.docx", "x");
    const std::string elsewhere = (rt.work / "made" / "b.txt").string();
    rt.write(elsewhere, "y");

    // The request names outputs/report.docx, which exists under the work root, so it appears both
    // as requested and as existing and ok is true.
    Json status = artifacts_satisfied_for_request("存到 outputs/report.docx", Json::array());
    EXPECT_EQ(status, (Json{{"ok", true},
                            {"requested", {"outputs/report.docx"}},
                            {"existing", {"outputs/report.docx"}},
                            {"missing", Json::array()}}));

    // A request that names no file path has nothing to check and is satisfied.
    status = artifacts_satisfied_for_request("open google.com", Json::array());
    EXPECT_EQ(status["ok"], true);
    EXPECT_EQ(status["requested"], Json::array());

    // A missing file is a gap even when other artifacts exist; what exists is listed, sorted.
    status = artifacts_satisfied_for_request("write outputs/report.docx and outputs/missing.txt",
                                             Json::array({{{"data", {{"path", elsewhere}}}}}));
    EXPECT_EQ(status["ok"], false);
    // The absolute path sorts before "outputs/report.docx" because it begins with "/".
    EXPECT_EQ(status["existing"], Json({elsewhere, "outputs/report.docx"}));
    EXPECT_EQ(status["missing"], Json({"outputs/missing.txt"}));
}

// A requested path counts as there wherever a step would have put it: "~" is the home folder, a relative path
// is found where the file action places it (the work root for "outputs/...") and where commands run (the
// program directory). Only a file that is in none of these places is missing.
TEST(ArtifactCheck, RequestedPathsAreFoundWhereStepsWriteThem) {
    // All cases share one runtime, so each one asks for a different file name; otherwise a file
    // written by an earlier case could satisfy a later one.
    dz::testing::TempRuntime rt;
    struct Case {
        const char* request;
        fs::path written; // empty: nothing written
        std::vector<std::string> requested;
        bool ok;
    } cases[] = {
        {"write hello to ~/Desktop/from_ai.txt",
         rt.home / "Desktop" / "from_ai.txt",
         {"~/Desktop/from_ai.txt"},
         true},
        {"write hello to ~/Desktop/other.txt", "", {"~/Desktop/other.txt"}, false},
        {"write hello to outputs/hello.txt", rt.base / "outputs" / "hello.txt", {"outputs/hello.txt"}, true},
        {"write hello to outputs/placed.txt",
         rt.work / "outputs" / "placed.txt",
         {"outputs/placed.txt"},
         true},
        {"save the list as lists/todo.md", rt.base / "lists" / "todo.md", {"lists/todo.md"}, true},
        {"write hello to outputs/nowhere.txt", "", {"outputs/nowhere.txt"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // An empty written path means the case writes nothing, so the file it asks for must be
        // reported missing.
        if (!c.written.empty()) rt.write(c.written, "hello");
        EXPECT_EQ(requested_file_paths(c.request), c.requested);
        Json status = artifacts_satisfied_for_request(c.request, Json::array());
        EXPECT_EQ(status["ok"], c.ok);
        // Each failing case asks for exactly one file, so its missing list equals its requested
        // list.
        EXPECT_EQ(status["missing"], c.ok ? Json::array() : Json(c.requested));
    }
}

} // namespace
} // namespace dz::pipeline
