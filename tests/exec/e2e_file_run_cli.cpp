/*
 * Feeds the built binary a batch of file and run actions as JSON on the command line and checks
 * the printed results document. A write lands under the work folder, and a read of the key file
 * fails without its text reaching stdout. The run target's shell-looking text reaches a recording
 * program only as plain arguments, with nothing expanded.
 */
#include "platform/recording_program.hpp"
#include "support/binary_runner.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using dz::Json;
using dz::testing::run_dozude;
using dz::testing::TempRuntime;

namespace {

TEST(FileRunCli, FileAndRunActionsFromTheCommandLine) {
    TempRuntime rt;
    dz::testing::RecordingProgram prog(rt.root / "bin", "recorder");
    // The key file sits in the runtime root; the second action reads it and must fail, and the key
    // text must appear nowhere in the output.
    rt.write("apikey.json", "{\"providers\": {\"groq\": {\"api_key\": \"gsk-secret-1\"}}}");
    const Json actions = {
        {{"type", "file"},
         {"file", {{"op", "write"}, {"path", "outputs/notes/a.txt"}, {"content", "one\ntwo"}}}},
        {{"type", "file"}, {"op", "read"}, {"path", "apikey.json"}},
        {{"type", "run"}, {"target", prog.path.string() + " $(touch pwned) 'a;b'"}},
    };
    auto run = run_dozude(rt, {"--cli-action-json", actions.dump()});
    ASSERT_TRUE(run.doc) << run.out << run.err;
    const Json& results = (*run.doc)["results"];
    ASSERT_EQ(results.size(), 3u) << run.out;

    EXPECT_EQ(results[0]["ok"], true);
    EXPECT_EQ(results[0]["data"]["path"], (rt.work / "outputs/notes/a.txt").string());
    EXPECT_EQ(dz::testing::read_file(rt.work / "outputs/notes/a.txt"), "one\ntwo");

    EXPECT_EQ(results[1]["ok"], false);
    EXPECT_EQ(run.out.find("gsk-secret-1"), std::string::npos);

    EXPECT_EQ(results[2]["ok"], true) << results[2];
    auto got = prog.wait(); // the program outlives the command-line run
    ASSERT_TRUE(got);
    // Quotes are removed ("'a;b'" arrives as "a;b"), but "$(touch" and "pwned)" arrive literally,
    // so the target is split into words and nothing is substituted.
    EXPECT_EQ(got->args, (std::vector<std::string>{"$(touch", "pwned)", "a;b"}));
    for (const auto& e : fs::recursive_directory_iterator(rt.root))
        EXPECT_EQ(e.path().filename().string().find("pwned"), std::string::npos) << e.path();
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned")); // where a shell started by the run would be
}

} // namespace
