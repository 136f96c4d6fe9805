// The built binary runs command and python actions from the command line: the printed document stays
// one clean JSON document even when the Python code prints.
#include "support/binary_runner.hpp"
#include "support/temp_runtime.hpp"

#include <filesystem>
#include <gtest/gtest.h>

using dz::Json;

TEST(ExecCliE2E, CommandAndPythonActions) {
    dz::testing::TempRuntime rt;
    auto run = dz::testing::run_dozude(rt, {"--cli-action-json",
                                            R"J([{"type": "shell", "command": "printf 'hi from sh'"},
                 {"type": "python", "code": "import sys\nprint('noise')\nresult = {'exe': sys.executable}"},
                 {"type": "python", "code": "raise SystemExit(3)"},
                 {"type": "command", "command": "echo ok", "session_id": "cli"}])J"});
    ASSERT_FALSE(run.timed_out);
    ASSERT_TRUE(run.doc.has_value()) << run.out.substr(0, 400) << "\n" << run.err.substr(0, 400);
    const Json& results = (*run.doc)["results"];
    ASSERT_EQ(results.size(), 4u) << run.doc->dump();
    EXPECT_EQ(results[0]["type"], "command");
    EXPECT_EQ(results[0]["data"]["output"], "hi from sh");
    EXPECT_EQ(results[1]["data"], Json::parse(R"({"exe": "/usr/bin/python3"})"));
    EXPECT_EQ(results[2]["ok"], false); // SystemExit fails the action, the process carries on
    EXPECT_EQ(results[2]["result"], "SystemExit: 3");
    EXPECT_EQ(results[3]["data"]["output"], "ok");
    EXPECT_EQ(results[3]["data"]["persistent"], true);
}

TEST(ExecCliE2E, PythonInTheAgentLoadsExtensionModulesAndCallsBackIntoTheProgram) {
    // The agent opens its interpreter on the first Python action: the system's extension modules must
    // find the interpreter, and helpers offered to the code run in the program itself.
    dz::testing::TempRuntime rt;
    auto run = dz::testing::run_dozude(
        rt,
        {"--cli-action-json",
         R"J({"type": "python", "code": "import ctypes, decimal, json\nok, rec = run_shell('printf from-helper')\nresult = {'d': str(decimal.Decimal(1) / 4), 'c': ctypes.sizeof(ctypes.c_int32), 'ok': ok, 'out': rec.get('output') if isinstance(rec, dict) else rec}"})J"});
    ASSERT_TRUE(run.doc.has_value()) << run.out.substr(0, 400) << "\n" << run.err.substr(0, 400);
    const Json& result = (*run.doc)["results"][0];
    ASSERT_EQ(result["ok"], true) << result.dump();
    EXPECT_EQ(result["data"], Json::parse(R"({"d": "0.25", "c": 4, "ok": true, "out": "from-helper"})"));
}

TEST(ExecCliE2E, AMissingInterpreterPluginFailsThePythonActionWithItsReason) {
    dz::testing::TempRuntime rt;
    const auto empty = rt.root / "no_plugins";
    std::filesystem::create_directories(empty);
    dz::testing::BinaryOptions opts;
    opts.env["DOZUDE_PLUGIN_DIR"] = empty.string();
    auto run =
        dz::testing::run_dozude(rt, {"--cli-action-json", R"J([{"type": "python", "code": "result = 1"},
                 {"type": "shell", "command": "printf still-here"}])J"},
                                opts);
    ASSERT_TRUE(run.doc.has_value()) << run.out.substr(0, 400) << "\n" << run.err.substr(0, 400);
    const Json& results = (*run.doc)["results"];
    ASSERT_EQ(results.size(), 2u) << run.doc->dump();
    EXPECT_EQ(results[0]["ok"], false);
    const std::string reason = results[0]["result"].dump();
    EXPECT_NE(reason.find("the Python interpreter is not available"), std::string::npos) << reason;
    EXPECT_NE(reason.find("libdozude_python.so"), std::string::npos) << reason;
    EXPECT_EQ(results[1]["data"]["output"], "still-here"); // the rest of the batch runs
}
