// The skill store, archived copies in packaging folders, restore, the doctor, verify, the catalog file
// and the self-improvement history, over real folders in a private program folder.
#include "skills_test_env.hpp"

#include "core/clock.hpp"
#include "core/json_store.hpp"
#include "core/text.hpp"
#include "skills/operations.hpp"
#include "skills/skill_rules.hpp"
#include "support/temp_runtime.hpp"
#include "tasks/task_store.hpp"

namespace dz::skills::test {
namespace {

using dz::testing::read_file;

std::vector<std::string> folders_of(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list)
        out.push_back(json_str(e, "folder"));
    return out;
}

// The archived copy sits several folders deep under release and is listed as archived with its
// exports, while no skill is active.
TEST_F(SkillsTest, ArchivedOnlySkillIsRestoredByItsShortName) {
    rt->write(rt->base / "release" / "v1" / "deep" / "lib_relic" / "relic.py",
              "def describe():\n    return 'old'\n");
    rt->write(rt->base / "release" / "v1" / "deep" / "lib_relic" / "read.txt", "An old relic.");
    // A link inside the archive that leads out of it is not followed by the restore.
    fs::create_symlink("/etc/hostname", rt->base / "release" / "v1" / "deep" / "lib_relic" / "host.txt");

    const Json catalog = list_skill_catalog();
    EXPECT_EQ(folders_of(catalog["archived_skills"]), std::vector<std::string>{"lib_relic"});
    EXPECT_EQ(catalog["archived_skills"][0]["exports"], Json::array({"describe"}));
    EXPECT_EQ(catalog["active_skills"], Json::array());

    // The short name "relic" is widened to lib_relic, and the restore is recorded as a
    // self-improvement event.
    OpResult restored = execute_skill_runtime(Json{{"operation", "restore"}, {"name", "relic"}});
    ASSERT_TRUE(restored.ok) << restored.result.dump();
    EXPECT_EQ(restored.result["message"], "skill restored: lib_relic");
    EXPECT_EQ(restored.result["restored"], true);
    EXPECT_EQ(read_file(rt->base / "lib_relic" / "read.txt"), "An old relic.");
    // symlink_status looks at the link itself, so this check fails if the link was copied at all,
    // whether or not its target resolves.
    EXPECT_FALSE(fs::exists(fs::symlink_status(rt->base / "lib_relic" / "host.txt")));
    EXPECT_EQ(execute_lib_call("relic", "describe").result, "old");
    EXPECT_EQ(load_self_improvement_store()["events"].back()["entry"]["operation"], "restore");

    // Restoring an active skill again is not an error: ok stays true and restored is false.
    OpResult again = restore_skill_from_archive("lib_relic");
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.result["message"], "skill already active: lib_relic");
    EXPECT_EQ(again.result["restored"], false);
    OpResult missing = restore_skill_from_archive("nowhere");
    EXPECT_FALSE(missing.ok);
    // The message names the widened folder lib_nowhere, not the name that was given.
    EXPECT_EQ(missing.result, "archived skill not found: lib_nowhere");
    OpResult nameless = execute_skill_runtime(Json{{"operation", "restore"}});
    EXPECT_EQ(nameless.result, "skill name required for restore");
}

TEST_F(SkillsTest, TheLaterArchivedCopyWinsAndTheArchiveCacheNeverServesARemovedOne) {
    const fs::path older = rt->base / "package_ready" / "a" / "lib_dup";
    const fs::path newer = rt->base / "release" / "b" / "lib_dup";
    rt->write(older / "dup.py", "def describe():\n    return 'older'\n");
    rt->write(newer / "dup.py", "def describe():\n    return 'newer'\n");
    // The older copy's file is stamped two hours back, so the copy under release wins by file
    // time.
    fs::last_write_time(older / "dup.py", fs::file_time_type::clock::now() - std::chrono::hours(2));
    // Called with true here and with false below, and the calls below must still notice each
    // removal.
    Json archived = discover_archived_skill_entries(true);
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_EQ(archived[0]["archive_path"], newer.string());

    // Served from the cache while unchanged, rescanned once the copy is gone.
    fs::remove_all(newer);
    // Once the newer copy is gone, the older one is reported.
    archived = discover_archived_skill_entries(false);
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_EQ(archived[0]["archive_path"], older.string());
    fs::remove_all(older);
    EXPECT_TRUE(discover_archived_skill_entries(false).empty());
}

TEST_F(SkillsTest, ASkillRemovedFromTheProgramFolderStaysActiveFromTheStore) {
    // The helper puts the skill into the program folder and also into the store under
    // data/skill_repo, as the next assert shows.
    skill("lib_kept", "kept.py", "def describe():\n    return 'kept'\n");
    ASSERT_EQ(execute_lib_call("kept", "describe").result, "kept");
    ASSERT_TRUE(fs::exists(rt->data / "skill_repo" / "lib_kept" / "kept.py"));
    fs::remove_all(rt->base / "lib_kept");

    // After the program-folder copy is removed, the store copy still answers the call, and the
    // skill counts as active rather than archived or historical.
    EXPECT_EQ(execute_lib_call("kept", "describe").result, "kept");
    const Json catalog = list_skill_catalog();
    EXPECT_EQ(folders_of(catalog["active_skills"]), std::vector<std::string>{"lib_kept"});
    EXPECT_TRUE(catalog["archived_skills"].empty());
    EXPECT_TRUE(catalog["historical_skills"].empty());
    EXPECT_EQ(catalog["active_skills"][0]["repo_py_file"], "kept.py");
    // The catalog file for the dashboard follows every reload.
    EXPECT_EQ(folders_of(load_json(rt->data / "skill_catalog.json")["active_skills"]),
              std::vector<std::string>{"lib_kept"});
}

TEST_F(SkillsTest, DoctorProbesSafeExportsOnly) {
    // The four skills cover each doctor outcome: no probe export (skipped), a differently cased
    // Describe (ok), a status that raises (probe_failed, since describe_more is not taken as the
    // probe), and an import error (load_error).
    skill("lib_runner", "runner.py", "def run():\n    raise RuntimeError('must not be called')\n");
    skill("lib_cased", "cased.py", "def Describe():\n    return 'described'\n");
    skill("lib_status", "status_mod.py",
          "def status():\n    raise RuntimeError('probe broke')\ndef describe_more():\n    return 1\n");
    skill("lib_broken", "broken.py", "raise ImportError('missing dependency')\n");
    OpResult doctor = execute_skill_runtime(Json{{"operation", "audit"}});
    // The audit's ok is false because two skills failed, even though the other rows are fine.
    EXPECT_FALSE(doctor.ok);
    std::map<std::string, Json> rows;
    for (const auto& row : doctor.result["skills"])
        rows[json_str(row, "skill")] = row;
    EXPECT_EQ(rows["lib_runner"]["status"], "skipped");
    EXPECT_EQ(rows["lib_runner"]["message"], "no safe probe export (describe/status/list_*)");
    EXPECT_EQ(rows["lib_cased"]["status"], "ok");
    EXPECT_EQ(rows["lib_cased"]["probe_function"], "Describe");
    EXPECT_EQ(rows["lib_cased"]["message"], "described");
    EXPECT_EQ(rows["lib_status"]["status"], "probe_failed");
    EXPECT_EQ(rows["lib_status"]["message"], "probe broke");
    EXPECT_EQ(rows["lib_broken"]["status"], "load_error");
    EXPECT_EQ(rows["lib_broken"]["message"], "missing dependency");
    EXPECT_FALSE(rows["lib_broken"].contains("auto_fix")); // audit does not repair
    // The summary totals 1 ok + 2 failed + 1 skipped = 4 active skills.
    EXPECT_EQ(
        doctor.result["summary"],
        Json({{"active_total", 4}, {"ok", 1}, {"failed", 2}, {"skipped", 1}, {"historical_issues", 0}}));
    // Unlike audit, repair adds an auto_fix entry to the row of the skill that failed to load.
    OpResult repair = execute_skill_runtime(Json{{"operation", "repair"}});
    for (const auto& row : repair.result["skills"])
        if (row["skill"] == "lib_broken") {
            EXPECT_TRUE(row.contains("auto_fix"));
        }
}

TEST_F(SkillsTest, VerifyAndInspect) {
    skill("lib_noexports", "values.py", "VALUE = 1\n");
    skill("lib_both", "both.py", "def describe():\n    return 'd'\ndef echo(x):\n    return x\n",
          "Both readme");
    // A module with only a value has nothing to call, so verify fails.
    OpResult none = execute_skill_runtime(Json{{"operation", "verify"}, {"name", "noexports"}});
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.result["message"], "no callable exports found for verify");
    // "validate" is accepted like verify and, with no verify_function given, probes describe.
    OpResult described = execute_skill_runtime(Json{{"operation", "validate"}, {"name", "both"}});
    EXPECT_TRUE(described.ok);
    EXPECT_EQ(described.result["verify_function"], "describe");
    // A named verify_function is called with the given args, and echo hands "hi" back.
    OpResult echoed = execute_skill_runtime(Json{{"operation", "verify"},
                                                 {"name", "both"},
                                                 {"verify_function", "echo"},
                                                 {"args", Json::array({"hi"})}});
    EXPECT_EQ(echoed.result["result"], "hi");
    EXPECT_EQ(execute_skill_runtime(Json{{"operation", "verify"}, {"name", "absent"}}).result,
              "skill not found: lib_absent");

    // "op" and "lib_name" are accepted in place of "operation" and "name".
    OpResult inspected = execute_skill_runtime(Json{{"op", "inspect"}, {"lib_name", "both"}});
    ASSERT_TRUE(inspected.ok);
    EXPECT_EQ(inspected.result["folder"], "lib_both");
    EXPECT_EQ(inspected.result["readme"], "Both readme");
    EXPECT_NE(json_str(inspected.result, "source").find("def echo(x)"), std::string::npos);
    EXPECT_EQ(execute_skill_runtime(Json{{"operation", "fly"}}).result, "unsupported skill operation: fly");
    // Inspect without a name throws instead of returning a failed result.
    EXPECT_THROW(execute_skill_runtime(Json{{"operation", "inspect"}}), std::invalid_argument);

    // An empty action lists the skills, which counts the two written above.
    OpResult listed = execute_skill_runtime(Json::object());
    EXPECT_EQ(listed.result["count"], 2);
    EXPECT_EQ(execute_skill_runtime(Json{{"operation", "reload"}}).result["message"], "libs refreshed");
}

TEST_F(SkillsTest, HistoryKeepsTheLast120EventsAndFeedsTheCatalog) {
    // 121 events are recorded and only the last keeps 120, so the event with n = 0 is dropped;
    // only the final event carries the load error "bad".
    for (int i = 0; i < 121; ++i)
        record_self_improvement(Json{{"operation", "update"},
                                     {"folder", "lib_gone"},
                                     {"module", "gone"},
                                     {"exports", Json::array({"run"})},
                                     {"load_error", i == 120 ? "bad" : ""},
                                     {"n", i}});
    const Json events = load_self_improvement_store()["events"];
    ASSERT_EQ(events.size(), 120u);
    EXPECT_EQ(events[0]["entry"]["n"], 1);
    const Json catalog = list_skill_catalog();
    // lib_gone exists only in the history, so it is listed once as historical with all 120 of its
    // events.
    ASSERT_EQ(catalog["historical_skills"].size(), 1u);
    const Json& h = catalog["historical_skills"][0];
    EXPECT_EQ(h["status"], "historical_only");
    EXPECT_EQ(h["history_count"], 120);
    EXPECT_EQ(h["operations"].size(), 12u);
    EXPECT_EQ(h["load_error"], "bad");
    EXPECT_EQ(catalog["counts"]["self_improvement_events"], 120);
    // The doctor reports the load error from the history as a historical issue, even though the
    // skill has no folder.
    OpResult doctor = run_skill_runtime_doctor(false, true);
    ASSERT_EQ(doctor.result["historical_issues"].size(), 1u);
    EXPECT_EQ(doctor.result["historical_issues"][0]["status"], "historical_load_error");
}

// The texts that ride on every prompt stay within their bounds and show usable skills first.
TEST_F(SkillsTest, PromptTextsAreBoundedAndPreferUsableSkills) {
    // Twelve skills, lib_tool_10 to lib_tool_21, each with a long export name, so the compact text
    // has to be cut at its bound.
    for (int i = 0; i < 12; ++i)
        skill("lib_tool_" + std::to_string(10 + i), "tool.py",
              "def describe():\n    return 1\ndef measure_everything_twice():\n    return 2\n");
    // This name sorts before the others, yet the compact text leaves it out while the full text
    // still shows it.
    skill("lib_aaa_unfinished", "todo.py", "def run():\n    # TODO finish\n    return 0\n");
    const std::string compact = get_lib_interfaces_text(true);
    // cp_len counts code points; the bound is 950 plus the length of the truncation mark.
    EXPECT_LE(dz::cp_len(compact), 950u + std::string(dz::kTruncatedMark).size());
    EXPECT_EQ(compact.find("lib_aaa_unfinished"), std::string::npos);
    EXPECT_NE(compact.find("lib_tool_10"), std::string::npos);
    EXPECT_NE(get_lib_interfaces_text(false).find("lib_aaa_unfinished"), std::string::npos);

    // skill.json does not exist until the first spec load writes the default version, which has 22
    // core rules.
    EXPECT_FALSE(fs::exists(rt->base / "skill.json"));
    const std::string spec = load_skill_spec_text(true);
    EXPECT_TRUE(fs::exists(rt->base / "skill.json"));
    EXPECT_LE(dz::cp_len(spec), 1400u + std::string(dz::kTruncatedMark).size());
    EXPECT_NE(spec.find("If a reusable capability is missing, create or update a persistent lib_* skill"),
              std::string::npos);
    EXPECT_EQ(load_json(rt->base / "skill.json")["core_rules"].size(), 22u);
    // The user's own file is used as it stands and never rewritten.
    rt->write(rt->base / "skill.json", R"({"version": "mine", "core_rules": ["Only mine."]})");
    EXPECT_NE(load_skill_spec_text(true).find("Only mine."), std::string::npos);
    EXPECT_EQ(read_file(rt->base / "skill.json"), R"({"version": "mine", "core_rules": ["Only mine."]})");
}

} // namespace
} // namespace dz::skills::test
