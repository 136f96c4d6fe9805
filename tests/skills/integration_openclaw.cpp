// A real SKILL.md folder (fixtures/pdf_tools: instructions, references, scripts, assets) inspected,
// imported end to end and used through lib_call: instructions, resources, reference search, and its own
// scripts run without a shell, inside the policy, with a time limit.
#include "skills_test_env.hpp"

#include "security/policy.hpp"
#include "skills/openclaw.hpp"
#include "skills/operations.hpp"
#include "support/temp_runtime.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace dz::skills::test {
namespace {

using dz::testing::read_file;

// Each test starts from a fresh copy of the pdf_tools fixture, plus two .pyc files that the import
// must leave behind.
class OpenclawTest : public SkillsTest {
  protected:
    void SetUp() override {
        SkillsTest::SetUp();
        source = rt->root / "incoming" / "pdf_tools";
        fs::create_directories(source.parent_path());
        fs::copy(fs::path(DOZUDE_TEST_SOURCE_DIR) / "fixtures" / "pdf_tools", source,
                 fs::copy_options::recursive);
        // Compiled files in __pycache__ and in scripts, used to check that the imported copy
        // leaves them out.
        rt->write(source / "__pycache__" / "count_words.cpython-311.pyc", "stale");
        rt->write(source / "scripts" / "stale.pyc", "stale");
    }

    // The import operation takes its path under "path"; inspection takes it under "source_path".
    OpResult import(const fs::path& path) {
        return execute_skill_runtime(Json{{"operation", "import_openclaw"}, {"path", path.string()}});
    }

    fs::path source;
};

// Gives the text of a string result, or the dump of any other result, for messages and failure
// output.
std::string text_of(const OpResult& r) {
    return r.result.is_string() ? r.result.get<std::string>() : r.result.dump();
}

// Collects the folder field of each catalog entry, in order.
std::vector<std::string> folders(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list)
        out.push_back(json_str(e, "folder"));
    return out;
}

TEST_F(OpenclawTest, ImportedSkillIsCalledThroughLibCall) {
    OpResult inspected =
        execute_skill_runtime(Json{{"operation", "inspect_openclaw"}, {"source_path", source.string()}});
    ASSERT_TRUE(inspected.ok) << text_of(inspected);
    EXPECT_EQ(inspected.result["name"], "Pdf Tools");
    EXPECT_EQ(inspected.result["description"], "# Pdf Tools");
    EXPECT_EQ(inspected.result["references"], Json::array({"formats.md", "usage.md"}));
    // Inspection lists stale.pyc with the scripts, while the imported copy leaves it out.
    EXPECT_EQ(inspected.result["scripts"],
              Json::array({"count_words.py", "fails.py", "hangs.py", "stale.pyc"}));
    EXPECT_EQ(inspected.result["agents"], Json::array());

    OpResult imported = import(source);
    ASSERT_TRUE(imported.ok) << text_of(imported);
    // The lib folder is lib_openclaw_ plus the skill name with spaces made underscores; the module
    // name is the same without lib_.
    EXPECT_EQ(imported.result["lib_folder"], "lib_openclaw_Pdf_Tools");
    EXPECT_EQ(imported.result["module_name"], "openclaw_Pdf_Tools");
    const fs::path copy = rt->data / "openclaw_skills" / "Pdf_Tools";
    EXPECT_EQ(imported.result["imported_root"], copy.string());
    EXPECT_TRUE(fs::exists(copy / "references" / "usage.md"));
    EXPECT_FALSE(fs::exists(copy / "__pycache__"));
    EXPECT_FALSE(fs::exists(copy / "scripts" / "stale.pyc"));
    // The wrapper's readme records the name, description, source path and copy path, one per line
    // with a final newline.
    EXPECT_EQ(read_file(rt->base / "lib_openclaw_Pdf_Tools" / "read.txt"),
              "Imported OpenClaw skill: Pdf Tools\nDescription: # Pdf Tools\nSource: " + source.string() +
                  "\nImported root: " + copy.string() + "\n");
    EXPECT_TRUE(fs::exists(rt->data / "skill_repo" / "lib_openclaw_Pdf_Tools"));
    // The import answers with the catalog, whose active skills are only the new wrapper.
    EXPECT_EQ(folders(imported.result["catalog"]["active_skills"]),
              std::vector<std::string>{"lib_openclaw_Pdf_Tools"});

    const std::string lib = "lib_openclaw_Pdf_Tools";
    OpResult described = execute_lib_call(lib, "describe");
    ASSERT_TRUE(described.ok) << text_of(described);
    EXPECT_EQ(described.result["name"], "Pdf Tools");
    // The wrapper reports the copy under openclaw_skills as its root, not the source folder.
    EXPECT_EQ(described.result["root"], copy.string());
    OpResult instructions = execute_lib_call(lib, "get_instructions", Json::array({10}));
    EXPECT_EQ(json_str(instructions.result, "text").rfind("# Pdf Tools\n\nSplit", 0), 0u);
    EXPECT_EQ(execute_lib_call(lib, "list_resources").result["assets"], Json::array({"sample.txt"}));
    // The query is a pattern with alternation; two hits are expected, the first from formats.md.
    OpResult hits = execute_lib_call(lib, "search_references", Json::array({"MERGE|word count"}));
    ASSERT_EQ(hits.result["hits"].size(), 2u) << text_of(hits);
    EXPECT_EQ(hits.result["hits"][0]["file"], "formats.md");
    // A limit of 0 still gives one hit.
    EXPECT_EQ(execute_lib_call(lib, "search_references", Json::array({"."}), Json{{"limit", 0}})
                  .result["hits"]
                  .size(),
              1u);

    // run_script takes the script name and a list of arguments, here a path relative to the skill
    // root.
    OpResult counted = execute_lib_call(lib, "run_script",
                                        Json::array({"count_words.py", Json::array({"assets/sample.txt"})}));
    ASSERT_TRUE(counted.ok) << text_of(counted);
    EXPECT_EQ(counted.result["ok"], true) << text_of(counted);
    EXPECT_EQ(counted.result["output"], "words: 5");
    EXPECT_EQ(counted.result["returncode"], 0);
    // The command is an argument list whose second element is the script's absolute path in the
    // copy, so no shell parses it.
    EXPECT_EQ(counted.result["command"][1], (copy / "scripts" / "count_words.py").string());
    // A failing script still gives a result, with ok false, its exit code and its output.
    OpResult failed = execute_lib_call(lib, "run_script", Json::array({"fails.py"}));
    EXPECT_EQ(failed.result["ok"], false);
    EXPECT_EQ(failed.result["returncode"], 4);
    EXPECT_EQ(failed.result["output"], "cannot open the document");
}

// Script names that climb out of the scripts folder, names crafted from shell syntax, and a scripts
// folder of another skill are refused; a script that hangs is ended at its limit.
TEST_F(OpenclawTest, ScriptsStayInTheirFolderAndUnderThePolicy) {
    ASSERT_TRUE(import(source).ok);
    const fs::path copy = rt->data / "openclaw_skills" / "Pdf_Tools";
    // The folder's name starts with "scripts", so the scope check has to compare whole path
    // components.
    rt->write(copy / "scripts_extra" / "x.py", "print('escaped')\n");
    // If run, this file would write made.txt into its working folder; the check after the loop
    // shows it never ran.
    rt->write(copy / "marker_maker.py", "open('made.txt', 'w').write('x')\n");
    const std::string lib = "openclaw_Pdf_Tools";
    struct Case {
        Json script;
        std::string error;
    } cases[] = {
        {"../scripts_extra/x.py", "script path out of scope"},
        {"../marker_maker.py", "script path out of scope"},
        {(copy / "marker_maker.py").string(), "script path out of scope"},
        {"", "script path out of scope"},
        {"count_words.py; touch made.txt",
         "script not found: " + (copy / "scripts" / "count_words.py; touch made.txt").string()},
        {"missing.py", "script not found: " + (copy / "scripts" / "missing.py").string()},
    };
    for (const auto& c : cases) {
        OpResult r = execute_lib_call(lib, "run_script", Json::array({c.script}));
        // A refusal is a successful lib_call whose result has ok false and an error text.
        ASSERT_TRUE(r.ok) << c.script;
        EXPECT_EQ(r.result["ok"], false) << c.script;
        EXPECT_EQ(r.result["error"], c.error) << c.script;
    }
    EXPECT_FALSE(fs::exists(copy / "made.txt"));
    // The helper serves only the imported copies.
    OpResult elsewhere = execute_lib_call(lib, "describe");
    ASSERT_TRUE(elsewhere.ok);
    // Called directly with BASE as the root, the helper refuses before looking for the script.
    Json outside = run_openclaw_script(rt->base.string(), "x.py", Json::array(), 5);
    EXPECT_EQ(outside["error"], "script root out of scope");

    // With command permission turned off, the script is refused with an error naming it; the
    // permission is turned back on for the rest of the test.
    security::set_security_policy(Json{{"tool_permissions", Json{{"command", false}}}});
    OpResult refused = execute_lib_call(lib, "run_script", Json::array({"count_words.py"}));
    EXPECT_EQ(refused.result["ok"], false);
    EXPECT_NE(json_str(refused.result, "error").find("command"), std::string::npos) << text_of(refused);
    security::set_security_policy(Json{{"tool_permissions", Json{{"command", true}}}});

    // The 1 s asked for becomes the 5 s the message reports.
    OpResult hung = execute_lib_call(lib, "run_script", Json::array({"hangs.py"}), Json{{"timeout", 1}});
    // A time-out fails the call itself, unlike a script that exits with an error.
    EXPECT_FALSE(hung.ok);
    EXPECT_EQ(text_of(hung), "script timed out after 5 s: hangs.py");
    // The script and the process it started were ended together (a zombie waiting for its reaper is gone).
    std::istringstream pids(read_file(copy / "hang.pids"));
    int helper = 0, script = 0;
    pids >> helper >> script;
    ASSERT_GT(helper, 0);
    // A process counts as alive only if /proc/<pid>/stat is readable and its state, the character
    // two places after the last ")" (the command name may itself hold one), is not Z.
    auto alive = [](int pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return false;
        const std::size_t close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
    };
    // Up to 100 polls of 50 ms, about 5 s, for both processes to go.
    for (int i = 0; i < 100 && (alive(helper) || alive(script)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(alive(helper));
    EXPECT_FALSE(alive(script));
}

TEST_F(OpenclawTest, ImportVariants) {
    // Importing again replaces the stored copy and rewrites the wrapper.
    ASSERT_TRUE(import(source).ok);
    const fs::path copy = rt->data / "openclaw_skills" / "Pdf_Tools";
    // A file that exists only in the old copy, and a reference removed from the source, check that
    // reimporting replaces the copy instead of merging into it.
    rt->write(copy / "leftover.txt", "old");
    fs::remove(source / "references" / "formats.md");
    ASSERT_TRUE(import(source).ok);
    EXPECT_FALSE(fs::exists(copy / "leftover.txt"));
    EXPECT_EQ(execute_lib_call("lib_openclaw_Pdf_Tools", "list_resources").result["references"],
              Json::array({"usage.md"}));

    // A single Markdown file with front matter: its folder is the skill root.
    const fs::path loose = rt->root / "loose";
    // The front matter gives the name and a description that keeps the text after the first colon;
    // the line without a colon and the heading below it do not change them.
    rt->write(loose / "notes.md",
              "---\nname: Table Helper\ndescription: Cleans: tables\nignored line\n---\n# Other\n");
    OpResult single = import(loose / "notes.md");
    ASSERT_TRUE(single.ok) << text_of(single);
    EXPECT_EQ(single.result["name"], "Table Helper");
    EXPECT_EQ(single.result["description"], "Cleans: tables");
    EXPECT_EQ(single.result["lib_folder"], "lib_openclaw_Table_Helper");
    // The Markdown file keeps its name in the copy's root.
    EXPECT_TRUE(fs::exists(rt->data / "openclaw_skills" / "Table_Helper" / "notes.md"));

    // A folder that holds the program folder itself would copy the copy: refused.
    rt->write(rt->root / "SKILL.md", "# Everything\n");
    OpResult nested = import(rt->root);
    EXPECT_FALSE(nested.ok);
    EXPECT_EQ(text_of(nested).rfind("skill folder holds the import target", 0), 0u) << text_of(nested);

    // Without a path, both operations return a message instead of throwing.
    EXPECT_EQ(execute_skill_runtime(Json{{"operation", "import_openclaw"}}).result,
              "path required for import_openclaw");
    EXPECT_EQ(execute_skill_runtime(Json{{"operation", "inspect_openclaw"}}).result,
              "path required for inspect_openclaw");
    // Called directly, inspection throws for a missing folder and for a folder with no skill
    // Markdown file.
    EXPECT_THROW(inspect_openclaw_skill(rt->root / "missing"), std::runtime_error);
    rt->write(rt->root / "empty_skill" / "x.txt", "x");
    EXPECT_THROW(inspect_openclaw_skill(rt->root / "empty_skill"), std::runtime_error);

    // The import policy flag is turned off, checked, and turned back on.
    security::set_security_policy(Json{{"allow_openclaw_skill_import", false}});
    EXPECT_EQ(import(source).result, "openclaw skill import blocked by policy");
    security::set_security_policy(Json{{"allow_openclaw_skill_import", true}});
}

} // namespace
} // namespace dz::skills::test
