// The local workflows through the built binary with no chat provider configured: the request still ends
// in real files on disk.
#include "agent/local/local_fallback.hpp"
#include "fallback_e2e_fixture.hpp"
#include "support/binary_runner.hpp"
#include "support/mock_chat_provider.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

using dz::Json;
using dz::testing::read_file;
using dz::testing::run_dozude;
using dz::testing::TempRuntime;

namespace {

namespace fs = std::filesystem;

class FallbackE2E : public dz::testing::FallbackRunTest {};

// The request gives centimetres, while the checks below expect millimetre coordinates: a 3 x 4 x 5
// cm cube must reach vertex maxima of 30, 40 and 50.
TEST_F(FallbackE2E, CubeRequestWritesTheStlThroughTheStarterSkill) {
    Json doc = prompt("make a 3 x 4 x 5 cm cube stl at outputs/parts/box.stl");
    EXPECT_EQ(doc["ok"], true) << doc.dump(1).substr(0, 3000);
    EXPECT_EQ(workflow_name(doc), "local_stl_cube");
    const fs::path stl = rt.work / "outputs/parts/box.stl";
    ASSERT_TRUE(fs::exists(stl)) << doc.dump(1).substr(0, 3000);
    const std::string body = read_file(stl);
    // rfind from position 0 is a prefix test that returns 0 only when the file opens with "solid
    // ".
    EXPECT_EQ(body.rfind("solid ", 0), 0u);
    std::istringstream in(body);
    std::string line;
    // Counts facet lines and keeps the largest x, y and z seen on any vertex line. Because the
    // maxima start at zero, a box lying wholly at negative coordinates would still read 0 here.
    int facets = 0;
    double max[3] = {0, 0, 0};
    while (std::getline(in, line)) {
        if (line.find("facet normal") != std::string::npos) ++facets;
        std::istringstream words(line);
        std::string w;
        words >> w;
        // Only lines whose first word is "vertex" carry three coordinates; normal, loop and end
        // lines fall through.
        if (w != "vertex") continue;
        for (double& m : max) {
            double v = 0;
            words >> v;
            m = std::max(m, v);
        }
    }
    // Six box faces of two triangles each give 12 facets.
    EXPECT_EQ(facets, 12);
    EXPECT_DOUBLE_EQ(max[0], 30.0);
    EXPECT_DOUBLE_EQ(max[1], 40.0);
    EXPECT_DOUBLE_EQ(max[2], 50.0);
}

TEST_F(FallbackE2E, JsonInventoryListsTheDataFilesInCsvAndMarkdown) {
    // The probe is 8 bytes long, counting `{"a": 1}` character by character, which is the size
    // both the CSV row and the Markdown row must report.
    rt.write(rt.data / "probe_inventory.json", R"({"a": 1})");
    Json doc = prompt("make a json inventory to outputs/inv.csv");
    EXPECT_EQ(workflow_name(doc), "local_json_inventory") << doc.dump(1).substr(0, 3000);
    const std::string csv = read_file(rt.work / "outputs/inv.csv");
    // The CSV must open with three marker bytes directly followed by the header line; its rows
    // name files relative to the runtime, as in assistant_data/probe_inventory.json.
    EXPECT_EQ(csv.rfind("\xEF\xBB\xBF"
                        "file,bytes\n",
                        0),
              0u)
        << csv.substr(0, 200);
    EXPECT_NE(csv.find("\nassistant_data/probe_inventory.json,8\n"), std::string::npos) << csv;
    // The Markdown companion is written under a fixed name next to the requested CSV.
    const std::string md = read_file(rt.work / "outputs/json_inventory.md");
    EXPECT_EQ(md.rfind("# JSON Inventory\n\n| file | bytes |\n|---|---:|\n", 0), 0u) << md;
    EXPECT_NE(md.find("| assistant_data/probe_inventory.json | 8 |"), std::string::npos) << md;
}

TEST_F(FallbackE2E, SkillDigestNamesTheInstalledSkillsAndTheirFunctions) {
    Json doc = prompt("give me a skill digest");
    EXPECT_EQ(workflow_name(doc), "local_skill_digest") << doc.dump(1).substr(0, 3000);
    const std::string md = read_file(rt.work / "outputs/skill_digest.md");
    EXPECT_EQ(md.rfind("# Skill Digest\n\n## active_skills\n", 0), 0u) << md;
    // The starter STL skill must sit in the active list with build_model somewhere on its own
    // line.
    EXPECT_TRUE(std::regex_search(md, std::regex(R"(\n- lib_stl_workshop :: [^\n]*build_model)"))) << md;
    EXPECT_NE(md.find("\n## historical_skills\n"), std::string::npos);
    EXPECT_NE(md.find("\n## archived_skills\n"), std::string::npos);
}

// The ping workflow as the router hands it over, run by the binary. A test never sends packets to a public
// address: a `ping` found first on PATH stands in for the real one and answers as ping does for an
// unreachable network.
TEST_F(FallbackE2E, PingWorkflowLeavesItsReportInTheRequestedLog) {
    // The payload is built in-process by the router's local fallback and then handed to the binary
    // through --cli-action-json, so routing and execution are checked in separate steps.
    const auto payload = dz::agent::build_local_task_fallback(
        "cli_chat", Json{{"text", "ping 8.8.8.8 and keep the log in outputs/ping_check.log"}});
    ASSERT_TRUE(payload.has_value());
    ASSERT_EQ((*payload)["workflow"]["name"], "local_ping_test");
    const fs::path bin = rt.root / "bin";
    rt.write(bin / "ping", "#!/bin/sh\necho \"PING $3 ($3) 56(84) bytes of data.\"\n"
                           "echo \"ping: connect: Network is unreachable\" >&2\nexit 2\n");
    // owner_all includes the execute bit the shell needs to run the script.
    fs::permissions(bin / "ping", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The stub directory goes in front of PATH. If PATH is unset, a minimal system path keeps sh
    // and the other tools reachable.
    auto run = run_dozude(
        rt, {"--cli-action-json", payload->dump()},
        {.timeout_sec = 120, .env = {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}}});
    ASSERT_TRUE(run.doc.has_value()) << run.out.substr(0, 400) << run.err.substr(0, 2000);
    const Json& result = (*run.doc)["results"][0];
    EXPECT_EQ(result["ok"], true) << result.dump(1);
    // The workflow counts as ok even though ping exits 2, and all three of its steps were
    // executed.
    EXPECT_EQ(result["data"]["executed"], 3) << result.dump(1);
    const std::string body = read_file(rt.work / "outputs/ping_check.log");
    EXPECT_NE(body.find("PING 8.8.8.8 (8.8.8.8) 56(84) bytes of data."), std::string::npos) << body;
    EXPECT_NE(body.find("Network is unreachable"), std::string::npos) << body;
}

// A model that answers with prose instead of actions leaves the requested file missing; the pipeline's
// local workflow then writes it.
TEST_F(FallbackE2E, ModelAnsweringProseStillGetsTheRequestedFile) {
    dz::testing::MockChatProvider mock;
    mock.set_default_text("Sure! An inventory is a list of things. Good luck with yours.");
    // An apikey.json in the runtime base makes groq the active provider with the mock's entry, so
    // chat calls reach the mock.
    rt.write(rt.base / "apikey.json",
             Json{{"active_provider", "groq"},
                  {"providers", {{"groq", mock.apikey_entry("groq", {"gsk-e2e-0001"})}}}}
                 .dump(2));
    Json doc = prompt("make a json inventory to outputs/inv.csv");
    // At least one chat request shows the model was asked before the local workflow wrote the
    // file.
    EXPECT_FALSE(mock.chat_requests().empty());
    // The model's prose comes back as a plain message, while the local payload recorded beside it
    // still produced the CSV.
    EXPECT_EQ(doc["response"]["type"], "message") << doc.dump(1).substr(0, 3000);
    EXPECT_EQ(doc["local_fallback_payload"]["workflow"]["name"], "local_json_inventory");
    EXPECT_EQ(doc["ok"], true);
    const std::string csv = read_file(rt.work / "outputs/inv.csv");
    EXPECT_EQ(csv.rfind("\xEF\xBB\xBF"
                        "file,bytes\n",
                        0),
              0u)
        << csv.substr(0, 200);
}

TEST_F(FallbackE2E, LongTermMemoryRequestIsStoredAndReadBack) {
    Json doc = prompt("把這件事存進長期記憶：週五要繳電費");
    EXPECT_EQ(workflow_name(doc), "local_long_memory_store") << doc.dump(1).substr(0, 3000);
    const Json store = Json::parse(read_file(rt.data / "long_term_memory.json"));
    bool stored = false;
    // An episode counts only if it holds the whole request text verbatim and exactly these two
    // tags, in this order.
    for (const Json& item : store["episodes"])
        stored = stored || (item.value("text", "") == "把這件事存進長期記憶：週五要繳電費" &&
                            item["tags"] == Json::array({"user_request", "fallback"}));
    EXPECT_TRUE(stored) << store.dump(1);
    // The second step read the memory back: its result lists the new item first.
    bool read_back = false;
    // Each execution result may carry a data.results list of steps. Only a long_memory step whose
    // dump shows operation "recent" and contains the stored reminder counts as the read-back.
    for (const Json& r : doc["all_execution_results"]) {
        const Json data = r.value("data", Json());
        if (!data.is_object() || !data.contains("results")) continue;
        for (const Json& step : data["results"])
            if (step.value("type", "") == "long_memory" &&
                step.dump().find("\"operation\":\"recent\"") != std::string::npos)
                read_back = read_back || step.dump().find("週五要繳電費") != std::string::npos;
    }
    EXPECT_TRUE(read_back) << doc["all_execution_results"].dump(1).substr(0, 4000);
}

} // namespace
