// Skills through the built binary: --cli-list-skills, --cli-skill inspect and call with the argument
// rules, the starter libraries written at first start (a real STL read back, the bridge's clear answer
// without desktop control) and the doctor over them.
#include "core/text.hpp"
#include "support/binary_runner.hpp"
#include "support/temp_runtime.hpp"

#include <array>
#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

using dz::Json;
using dz::testing::read_file;
using dz::testing::run_dozude;
using dz::testing::TempRuntime;

namespace {

namespace fs = std::filesystem;

// Uses EXPECT, not ASSERT, so a failed run still returns something; value_or hands back an empty
// object, and the caller's own checks then fail on missing fields instead of stopping the test
// here.
Json document_of(const dz::testing::BinaryRun& run, int expected_exit, const std::string& what) {
    EXPECT_FALSE(run.timed_out) << what;
    EXPECT_EQ(run.exit_code, expected_exit) << what << "\n" << run.err.substr(0, 2000);
    EXPECT_TRUE(run.doc.has_value()) << what << " stdout: " << run.out.substr(0, 400);
    return run.doc.value_or(Json::object());
}

// Keeps list order, so comparing against a vector also checks the order of the entries.
std::vector<std::string> folders(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list)
        out.push_back(dz::json_str(e, "folder"));
    return out;
}

TEST(SkillsCliE2E, ListInspectAndCallWithTheArgumentRules) {
    TempRuntime rt;
    // echo returns exactly what it received, so each call's result shows how the binary parsed the
    // argument flags.
    rt.write("lib_alpha/alpha.py",
             "def echo(*args, **kwargs):\n    return {'args': list(args), 'kwargs': kwargs}\n");
    rt.write("lib_alpha/read.txt", "Alpha echo.");

    // The two starter skills written at first start are listed next to lib_alpha, in name order,
    // for a count of three.
    Json listed = document_of(run_dozude(rt, {"--cli-list-skills"}), 0, "list");
    EXPECT_EQ(listed["ok"], true);
    EXPECT_EQ(listed["mode"], "cli_list_skills");
    EXPECT_EQ(folders(listed["result"]["active_skills"]),
              (std::vector<std::string>{"lib_alpha", "lib_app_bridge", "lib_stl_workshop"}));
    EXPECT_EQ(listed["result"]["counts"]["active"], 3);

    // The short name "alpha" resolves to lib_alpha; without --cli-function nothing is called, and
    // the reply's function field is empty.
    Json inspected = document_of(run_dozude(rt, {"--cli-skill", "alpha"}), 0, "inspect");
    EXPECT_EQ(inspected["mode"], "cli_skill");
    EXPECT_EQ(inspected["skill"], "alpha");
    EXPECT_EQ(inspected["function"], "");
    EXPECT_EQ(inspected["result"]["folder"], "lib_alpha");
    EXPECT_EQ(inspected["result"]["readme"], "Alpha echo.");
    EXPECT_NE(dz::json_str(inspected["result"], "source").find("def echo"), std::string::npos);

    struct Case {
        std::vector<std::string> extra;
        Json expected;
    } cases[] = {
        {{"--cli-args-json", "[\"a\", 2]", "--cli-kwargs-json", "{\"k\": true}"},
         Json{{"args", {"a", 2}}, {"kwargs", {{"k", true}}}}},
        // An object where a list belongs, a list where an object belongs, and text that is no JSON at all
        // all count as "none given".
        {{"--cli-args-json", "{\"a\": 1}", "--cli-kwargs-json", "[1]"},
         Json{{"args", Json::array()}, {"kwargs", Json::object()}}},
        {{"--cli-args-json", "not json"}, Json{{"args", Json::array()}, {"kwargs", Json::object()}}},
        {{}, Json{{"args", Json::array()}, {"kwargs", Json::object()}}},
    };
    // Each case starts the binary afresh over the same runtime folder.
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--cli-skill", "lib_alpha", "--cli-function", "echo"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        // Printing the extra flags labels each failure with the case it came from.
        const std::string what = ::testing::PrintToString(c.extra);
        Json doc = document_of(run_dozude(rt, args), 0, what);
        EXPECT_EQ(doc["ok"], true) << what;
        EXPECT_EQ(doc["function"], "echo");
        EXPECT_EQ(doc["result"], c.expected) << what;
    }
    // A missing function gives exit code 1; rfind(..., 0) == 0 is a starts-with test, since the
    // list of exported functions follows the prefix.
    Json missing =
        document_of(run_dozude(rt, {"--cli-skill", "alpha", "--cli-function", "nope"}), 1, "missing");
    EXPECT_EQ(missing["ok"], false);
    EXPECT_EQ(
        dz::json_str(missing, "result").rfind("function not found: alpha.nope. exported functions: ", 0), 0u);
    Json unknown = document_of(run_dozude(rt, {"--cli-skill", "beta", "--cli-function", "x"}), 1, "unknown");
    EXPECT_EQ(dz::json_str(unknown, "result").rfind("library not found: beta.", 0), 0u);
}

// Listing reuses the manifest an earlier process recorded (no module runs again), and never once a skill
// file changed or the skill is gone.
TEST(SkillsCliE2E, TheRecordedManifestIsUsedOnlyWhileNothingChanged) {
    TempRuntime rt;
    // The module appends one 'x' to this file each time it is imported, so the file's size counts
    // how often the module ran.
    const fs::path loads = rt.work / "loads.txt";
    // Dumping the path as JSON yields a quoted and escaped string that Python also accepts as a
    // literal; "first" and "other" have the same length, so a rewrite keeps the file size.
    auto module_text = [&](const std::string& function) {
        return "open(" + Json(loads.string()).dump() + ", 'a').write('x')\ndef " + function +
               "():\n    return 1\n";
    };
    const fs::path dir = rt.base / "lib_counted";
    rt.write(dir / "counted.py", module_text("first"));
    // Files last changed long ago (the starter skills written at the first start too): no change can hide
    // in the same clock tick.
    auto settle = [&] {
        // Sets every lib_ folder, the files directly inside it and the base folder itself to one
        // hour before now; each call therefore gives new stamps that differ from those of the call
        // before.
        const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
        for (const auto& entry : fs::directory_iterator(rt.base)) {
            if (entry.path().filename().string().rfind("lib_", 0) != 0) continue;
            for (const auto& file : fs::directory_iterator(entry.path()))
                fs::last_write_time(file.path(), old);
            fs::last_write_time(entry.path(), old);
        }
        fs::last_write_time(rt.base, old);
    };
    settle();
    auto exports = [&] {
        Json doc = document_of(run_dozude(rt, {"--cli-list-skills"}), 0, "list");
        for (const auto& e : doc["result"]["active_skills"])
            if (e["folder"] == "lib_counted") return e["exports"];
        return Json();
    };
    EXPECT_EQ(exports(), Json::array({"first"})); // the first start also writes the starter skills
    settle();
    EXPECT_EQ(exports(), Json::array({"first"})); // changed stamps: a reload, which is recorded
    // Two loads so far: one at the first start and one after the stamps changed.
    const std::size_t recorded = read_file(loads).size();
    EXPECT_EQ(recorded, 2u);
    EXPECT_EQ(exports(), Json::array({"first"}));
    EXPECT_EQ(exports(), Json::array({"first"}));
    EXPECT_EQ(read_file(loads).size(), recorded); // served from the record: the module did not run

    // Same size, so after the next settle only the stamps and the content differ from the recorded
    // run, and the listing must show the new export and one more load.
    rt.write(dir / "counted.py", module_text("other")); // same size
    settle();
    EXPECT_EQ(exports(), Json::array({"other"}));
    EXPECT_EQ(read_file(loads).size(), recorded + 1);

    // Both the program-folder copy and the store copy under data/skill_repo are removed, because
    // the store copy alone keeps a skill active; exports() then finds no entry and returns a null
    // Json.
    fs::remove_all(dir);
    fs::remove_all(rt.data / "skill_repo" / "lib_counted");
    EXPECT_EQ(exports(), Json());
}

struct Vec {
    double x = 0, y = 0, z = 0;
};

struct Stl {
    std::string name;
    std::vector<std::array<Vec, 3>> facets;
    std::vector<Vec> normals;
    bool closed_properly = false;
};

// Reads an ASCII STL file strictly: "solid", facets of exactly three vertices, "endsolid".
Stl read_ascii_stl(const fs::path& path) {
    // Reads whitespace-separated words, so the solid name must be a single word; a broken file is
    // reported through EXPECTs while the facets read so far are still returned.
    std::ifstream in(path);
    std::string word;
    Stl stl;
    in >> word;
    EXPECT_EQ(word, "solid");
    in >> stl.name;
    // The loop stops at the first word that is not "facet", and that word must then be "endsolid".
    while (in >> word && word == "facet") {
        std::string normal_word;
        Vec n;
        in >> normal_word >> n.x >> n.y >> n.z;
        EXPECT_EQ(normal_word, "normal");
        std::string outer, loop;
        in >> outer >> loop;
        EXPECT_EQ(outer + " " + loop, "outer loop");
        std::array<Vec, 3> tri;
        for (auto& v : tri) {
            in >> word >> v.x >> v.y >> v.z;
            EXPECT_EQ(word, "vertex");
        }
        in >> word;
        EXPECT_EQ(word, "endloop");
        in >> word;
        EXPECT_EQ(word, "endfacet");
        stl.facets.push_back(tri);
        stl.normals.push_back(n);
    }
    EXPECT_EQ(word, "endsolid");
    return stl;
}

// Every edge of a closed, consistently wound surface is used once in each direction.
bool watertight(const Stl& stl) {
    std::map<std::array<long long, 6>, int> edges;
    auto key = [](const Vec& a, const Vec& b) {
        // Coordinates are rounded to 1e-4 units before they are compared, so tiny floating
        // differences between shared vertices still match; for example 12.5 becomes 125000.
        auto r = [](double v) { return std::llround(v * 1e4); };
        return std::array<long long, 6>{r(a.x), r(a.y), r(a.z), r(b.x), r(b.y), r(b.z)};
    };
    // Records each facet's directed edges in vertex order: 0→1, 1→2 and 2→0.
    for (const auto& f : stl.facets)
        for (int i = 0; i < 3; ++i)
            ++edges[key(f[i], f[(i + 1) % 3])];
    for (const auto& [k, n] : edges) {
        auto reversed = std::array<long long, 6>{k[3], k[4], k[5], k[0], k[1], k[2]};
        // Each directed edge must appear once and its reverse once; an open edge lacks the
        // reverse, and two facets wound the same way along an edge push its count to 2.
        if (n != 1 || !edges.count(reversed) || edges.at(reversed) != 1) return false;
    }
    return true;
}

TEST(SkillsCliE2E, StarterStlWorkshopWritesTheCubeAsked) {
    TempRuntime rt;
    struct Case {
        double w, d, h;
    } cases[] = {{20, 30, 10}, {12.5, 7.25, 99.5}};
    for (const auto& c : cases) {
        // output_dir is relative and resolves under rt.work (checked below); the shape name "cube"
        // goes in as the one positional argument.
        const Json kwargs{{"output_dir", "outputs/stl_workshop"},
                          {"params", {{"width", c.w}, {"depth", c.d}, {"height", c.h}}},
                          {"title", "Cube test"}};
        Json doc =
            document_of(run_dozude(rt, {"--cli-skill", "lib_stl_workshop", "--cli-function", "build_model",
                                        "--cli-args-json", "[\"cube\"]", "--cli-kwargs-json", kwargs.dump()}),
                        0, "cube");
        ASSERT_EQ(doc["ok"], true) << doc.dump(2);
        const fs::path path = dz::json_str(doc["result"], "path");
        EXPECT_EQ(path, rt.work / "outputs" / "stl_workshop" / "cube.stl");
        Stl stl = read_ascii_stl(path);
        // The title "Cube test" shows up as the one-word solid name "Cube_test".
        EXPECT_EQ(stl.name, "Cube_test");
        // A box has six faces of two triangles each, which makes 12 facets.
        ASSERT_EQ(stl.facets.size(), 12u);
        // The bounding box starts at ±1e9, so the first vertex sets both corners.
        Vec lo{1e9, 1e9, 1e9}, hi{-1e9, -1e9, -1e9};
        for (const auto& f : stl.facets)
            for (const auto& v : f) {
                lo = {std::min(lo.x, v.x), std::min(lo.y, v.y), std::min(lo.z, v.z)};
                hi = {std::max(hi.x, v.x), std::max(hi.y, v.y), std::max(hi.z, v.z)};
            }
        EXPECT_NEAR(hi.x - lo.x, c.w, 1e-6);
        EXPECT_NEAR(hi.y - lo.y, c.d, 1e-6);
        EXPECT_NEAR(hi.z - lo.z, c.h, 1e-6);
        // Unit normals pointing away from the centre, on a closed surface.
        const Vec centre{(lo.x + hi.x) / 2, (lo.y + hi.y) / 2, (lo.z + hi.z) / 2};
        for (std::size_t i = 0; i < stl.facets.size(); ++i) {
            const auto& f = stl.facets[i];
            const Vec& n = stl.normals[i];
            EXPECT_NEAR(n.x * n.x + n.y * n.y + n.z * n.z, 1.0, 1e-6);
            // mid is the facet's centroid minus the box centre; for the top face of the 20×30×10
            // box, mid.z is +5 and the normal is (0,0,1), so the dot product is 5, which is
            // greater than 0.
            Vec mid{(f[0].x + f[1].x + f[2].x) / 3 - centre.x, (f[0].y + f[1].y + f[2].y) / 3 - centre.y,
                    (f[0].z + f[1].z + f[2].z) / 3 - centre.z};
            EXPECT_GT(n.x * mid.x + n.y * mid.y + n.z * mid.z, 0.0) << "facet " << i;
        }
        EXPECT_TRUE(watertight(stl));
    }
    // The short name stl_workshop also resolves; a negative width gives exit 1 with a message that
    // starts with the allowed range.
    Json bad = document_of(run_dozude(rt, {"--cli-skill", "stl_workshop", "--cli-function", "build_model",
                                           "--cli-kwargs-json", R"({"params": {"width": -3}})"}),
                           1, "negative");
    EXPECT_EQ(dz::json_str(bad, "result").rfind("width must be between 0 and", 0), 0u) << bad.dump();
}

TEST(SkillsCliE2E, StarterSkillsPassTheDoctorAndTheBridgeSaysWhatIsMissing) {
    TempRuntime rt;
    // The doctor runs as a single action, and its report sits in the data of the first result.
    Json doctor = document_of(
        run_dozude(rt, {"--cli-action-json", R"({"type": "skill", "operation": "doctor"})"}), 0, "doctor");
    const Json report = doctor["results"][0]["data"];
    // Only the two starter skills exist in a fresh runtime, and both must pass with describe as
    // the probe.
    ASSERT_EQ(report["skills"].size(), 2u) << doctor.dump(2);
    for (const auto& row : report["skills"]) {
        EXPECT_EQ(row["status"], "ok") << row.dump();
        EXPECT_EQ(row["probe_function"], "describe");
    }
    EXPECT_EQ(report["capabilities"]["python_command"]["ok"], true);

    // The bridge call returns exit 1 with a message that starts with this fixed prefix, instead of
    // trying the target.
    Json bridge =
        document_of(run_dozude(rt, {"--cli-skill", "lib_app_bridge", "--cli-function", "bridge_task",
                                    "--cli-kwargs-json", R"({"target": "gedit", "window_title": "gedit"})"}),
                    1, "bridge");
    EXPECT_EQ(dz::json_str(bridge, "result").rfind("desktop control not available: ", 0), 0u)
        << bridge.dump();

    // A user's edit of a starter skill is never overwritten at the next start.
    rt.write("lib_stl_workshop/read.txt", "my own notes");
    // A listing run serves as the restart, since every start writes the starter skills where
    // needed.
    document_of(run_dozude(rt, {"--cli-list-skills"}), 0, "restart");
    EXPECT_EQ(read_file(rt.base / "lib_stl_workshop" / "read.txt"), "my own notes");
}

} // namespace
