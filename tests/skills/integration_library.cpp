// Skill libraries in a real program folder: discovery, loading into the embedded interpreter, name
// resolution, lib_call, failures that must not hurt the agent, the stop control crossing both ways, and
// the cache that must never serve a skill changed or removed on disk.
#include "skills_test_env.hpp"

#include "actions/dispatch/dispatcher.hpp"
#include "core/text.hpp"
#include "skills/call_runner.hpp"
#include "skills/create.hpp"
#include "skills/operations.hpp"
#include "support/temp_runtime.hpp"

#include <chrono>
#include <thread>

namespace dz::skills::test {
namespace {

using dz::testing::read_file;

// Gives the text of a string result, or the JSON dump of any other result, so failure messages can
// be prefix-checked with rfind(prefix, 0) whatever shape the result has.
std::string text_of(const OpResult& r) {
    return r.result.is_string() ? r.result.get<std::string>() : r.result.dump();
}

TEST_F(SkillsTest, DiscoveryLoadsTheFirstModuleAndExportsOnlyOwnFunctions) {
    // lib_x holds only a module whose name starts with an underscore, and the expected folder list
    // leaves lib_x out, so such a folder yields no manifest entry.
    skill("lib_x", "_private.py", "def hidden():\n    return 1\n");
    skill("lib_two", "b.py", "def from_b():\n    return 'b'\n");
    // a.py is written after b.py yet becomes the folder's module, so the choice follows file name
    // order, not write order; run_shell is defined here but stays out of the expected exports,
    // while the class Tool counts as one.
    skill("lib_two", "a.py",
          "from os.path import join\n"
          "import json\n"
          "def run_shell(command):\n    return 'mine'\n"
          "def _helper():\n    return 1\n"
          "class Tool:\n    pass_count = 0\n"
          "def from_a():\n    return 'a'\n",
          "two files");
    // The module defines before() and then raises during import, so loading stops halfway with
    // some names already bound.
    skill("lib_broken", "broken.py",
          "def before():\n    return 'still here'\nraise ValueError('half loaded')\n");
    // A folder whose name lacks the lib_ prefix is skipped even though it holds a valid module.
    fs::create_directories(rt->base / "not_a_skill");
    rt->write(rt->base / "not_a_skill" / "m.py", "def f():\n    return 1\n");

    // The expected list is alphabetical by folder, so the manifest order is part of what is
    // checked.
    Tables t = refresh_external_libs();
    std::vector<std::string> folders;
    for (const auto& e : t->meta)
        folders.push_back(e.folder);
    EXPECT_EQ(folders, (std::vector<std::string>{"lib_broken", "lib_two"}));

    const ManifestEntry* two = entry(t, "lib_two");
    ASSERT_NE(two, nullptr);
    // The alias is the module file's stem, and the call below uses it instead of the folder name.
    EXPECT_EQ(two->file_alias, "a");
    EXPECT_EQ(two->py_file, "a.py");
    EXPECT_EQ(two->readme, "two files");
    // Imported names, private names and the reserved helper names are not exports.
    EXPECT_EQ(two->exports, (std::vector<std::string>{"Tool", "from_a"}));
    EXPECT_EQ(execute_lib_call("a", "from_a").result, "a");

    const ManifestEntry* broken = entry(t, "lib_broken");
    ASSERT_NE(broken, nullptr);
    // For a ValueError the load error is the bare message; a SystemExit in the load test instead
    // keeps its type name in front.
    EXPECT_EQ(broken->load_error, "half loaded");
    EXPECT_TRUE(broken->exports.empty());
    // The partly executed module stays callable.
    OpResult partial = execute_lib_call("lib_broken", "before");
    // The call succeeds although exports is empty, so the lookup does not depend on the export
    // list.
    EXPECT_TRUE(partial.ok);
    EXPECT_EQ(partial.result, "still here");
}

// The spellings cover a missing lib_ prefix, a hyphen for the underscore, mixed and upper case,
// and surrounding spaces.
TEST_F(SkillsTest, LibraryNamesResolveInEveryCommonSpelling) {
    skill("lib_weather", "weather.py", "def today(city='Taipei', unit='C'):\n    return city + ':' + unit\n");
    skill("lib_weather_station", "station.py", "def ping():\n    return 'pong'\n");
    for (const char* name :
         {"weather", "lib-weather", "Lib_Weather", "lib_weather", " weather ", "WEATHER"}) {
        // The args array fills positional parameters and kwargs fills keywords: today('Tainan',
        // unit='F') gives 'Tainan:F'.
        OpResult r = execute_lib_call(name, "today", Json::array({"Tainan"}), Json{{"unit", "F"}});
        EXPECT_TRUE(r.ok) << name << " " << r.result.dump();
        EXPECT_EQ(r.result, "Tainan:F") << name;
    }
    OpResult unknown = execute_lib_call("weathr", "today");
    EXPECT_FALSE(unknown.ok);
    // The listing mixes folder names and module stems in one sorted list: the two lib_ folders,
    // then the stems station and weather.
    EXPECT_EQ(text_of(unknown),
              "library not found: weathr. available libraries: lib_weather, lib_weather_station, "
              "station, weather");
    // station is a module stem, so the library resolves and only the function lookup fails.
    OpResult suggest = execute_lib_call("station", "nope");
    EXPECT_FALSE(suggest.ok);
    // The module's own functions come first, then the injected helpers.
    EXPECT_EQ(text_of(suggest).rfind("function not found: station.nope. exported functions: ping, ", 0), 0u)
        << text_of(suggest);
    // weather_st matches no name exactly, but it is part of lib_weather_station, which the message
    // offers as a suggestion.
    OpResult partial_name = execute_lib_call("weather_st", "ping");
    EXPECT_NE(text_of(partial_name).find(". suggestions: lib_weather_station"), std::string::npos)
        << text_of(partial_name);
}

// A skill that raises, exits, interrupts, recurses without end or runs past its limit gives a failed
// result with its reason, and the next call of another skill works.
TEST_F(SkillsTest, FailingSkillsGiveFailedResultsAndOthersKeepWorking) {
    // Each function fails in a different way: an exception, sys.exit, exit(), KeyboardInterrupt,
    // endless recursion, a busy loop, a long sleep, and a loop that catches Exception around every
    // sleep.
    skill("lib_bad", "bad.py",
          "import sys, time\n"
          "def raises():\n    raise ValueError('broken on purpose')\n"
          "def exits():\n    sys.exit(3)\n"
          "def quits():\n    exit()\n"
          "def interrupts():\n    raise KeyboardInterrupt()\n"
          "def recurses(n=0):\n    return recurses(n + 1)\n"
          "def spins():\n    while True:\n        x = 1\n"
          "def sleeps():\n    time.sleep(4)\n"
          "def swallows():\n    while True:\n        try:\n            time.sleep(0.01)\n"
          "        except Exception:\n            x = 1\n");
    skill("lib_good", "good.py", "def ping():\n    return 'pong'\n");
    struct Case {
        const char* function;
        // The limit in seconds, passed as the fifth argument: 30 for functions that fail on their
        // own, and 0.3 for those that end only when cut off, which the message echoes as "0.3 s".
        double timeout;
        const char* error; // the start of the failure text
    } cases[] = {
        {"raises", 30, "broken on purpose"},
        {"exits", 30, "SystemExit: 3"},
        {"quits", 30, "SystemExit"},
        {"interrupts", 30, "KeyboardInterrupt"},
        {"recurses", 30, "maximum recursion depth exceeded"},
        {"spins", 0.3, "skill call timed out after 0.3 s: lib_bad.spins"},
        {"sleeps", 0.3, "skill call timed out after 0.3 s: lib_bad.sleeps"},
        {"swallows", 0.3, "skill call timed out after 0.3 s: lib_bad.swallows"},
    };
    for (const auto& c : cases) {
        // Empty args and kwargs, with the case's time limit.
        OpResult r = execute_lib_call("lib_bad", c.function, Json::array(), Json::object(), c.timeout);
        EXPECT_FALSE(r.ok) << c.function;
        EXPECT_EQ(text_of(r).rfind(c.error, 0), 0u) << c.function << ": " << text_of(r);
        // After each failure, a call to another skill checks that the shared interpreter still
        // answers.
        OpResult good = execute_lib_call("lib_good", "ping");
        EXPECT_TRUE(good.ok) << c.function;
        EXPECT_EQ(good.result, "pong") << c.function;
    }
    // The interrupted busy loops end on their own; the abandoned worker of the sleeping call follows when
    // its sleep returns. Nothing spins on after its caller gave up.
    for (int i = 0; i < 200 && runner_counts().abandoned > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The wait above allows up to 200 polls of 50 ms, about 10 s, enough for the 4 s sleep of the
    // abandoned sleeping call to return.
    EXPECT_EQ(runner_counts().abandoned, 0);
}

TEST_F(SkillsTest, ModulesThatFailToLoadAreListedAndOthersLoad) {
    // The fixture sets the load limit to 0 in SetUp and again in TearDown, so this 0.3 s limit
    // holds only for this test.
    set_skill_load_timeout(0.3);
    // Each module fails at import time: an endless loop, sys.exit after a definition, endless
    // recursion, a syntax error; lib_fine is the control.
    skill("lib_hang", "hang.py", "import time\nwhile True:\n    time.sleep(0.01)\n");
    skill("lib_exit", "leave.py", "import sys\ndef early():\n    return 'early'\nsys.exit('bye')\n");
    skill("lib_deep", "deep.py", "def down():\n    return down()\ndown()\n");
    skill("lib_syntax", "syntax.py", "def broken(:\n    return 1\n");
    skill("lib_fine", "fine.py", "def ping():\n    return 'pong'\n");
    Tables t = refresh_external_libs();
    // All five folders stay in the manifest; a failed load records an error instead of dropping
    // the entry.
    ASSERT_EQ(t->meta.size(), 5u);
    // The message carries the configured 0.3 s limit.
    EXPECT_EQ(entry(t, "lib_hang")->load_error, "skill load timed out after 0.3 s");
    EXPECT_EQ(entry(t, "lib_exit")->load_error, "SystemExit: bye");
    EXPECT_NE(entry(t, "lib_deep")->load_error.find("maximum recursion depth"), std::string::npos);
    EXPECT_FALSE(entry(t, "lib_syntax")->load_error.empty());
    EXPECT_EQ(entry(t, "lib_fine")->load_error, "");
    EXPECT_EQ(execute_lib_call("fine", "ping").result, "pong");
    // early() was bound before sys.exit ran, so it stays callable after the failed load.
    EXPECT_EQ(execute_lib_call("lib_exit", "early").result, "early");
    // The hanging module is not run again while it is unchanged.
    Tables again = refresh_external_libs();
    // Pointer equality shows the refresh returned the same tables object instead of building new
    // ones.
    EXPECT_EQ(again.get(), t.get());
}

// The stop control crosses the interpreter both ways: a stop raised in a skill reaches the caller as
// TaskCancelledError, and a stop met by a helper the skill calls arrives in Python as TaskCancelledError,
// which `except Exception` does not swallow.
TEST_F(SkillsTest, TaskCancelledErrorCrossesBothWays) {
    // The skill uses TaskCancelledError and lib_call without importing them, so the loader must
    // give both to skill modules; lib_call takes the library, the function, a list and a dict, and
    // returns an ok/result pair, as the expected [true, 'pong'] of call_other shows.
    skill("lib_chain", "chain.py",
          "def stop_here():\n    raise TaskCancelledError('stopped in the skill')\n"
          "def call_other():\n    return lib_call('lib_leaf', 'ping', [], {})\n"
          "def tries_to_swallow():\n    try:\n        return lib_call('lib_leaf', 'ping', [], {})\n"
          "    except Exception:\n        return 'swallowed'\n"
          "def sees_the_stop():\n    try:\n        lib_call('lib_leaf', 'ping', [], {})\n"
          "    except TaskCancelledError as e:\n        return 'seen: ' + str(e)\n");
    skill("lib_leaf", "leaf.py", "def ping():\n    return 'pong'\n");
    try {
        // A stop raised in Python does not come back as a failed OpResult; it is rethrown in C++
        // with the Python message as what().
        execute_lib_call("lib_chain", "stop_here");
        ADD_FAILURE() << "no TaskCancelledError";
    } catch (const tasks::TaskCancelledError& e) {
        EXPECT_STREQ(e.what(), "stopped in the skill");
    }
    // Without a stop, a nested call works.
    EXPECT_EQ(execute_lib_call("lib_chain", "call_other").result, Json::array({true, "pong"}));

    // A current task must exist for the stop request to have a target; first in the returned pair
    // reports whether the request took effect.
    tasks::start_agent_task("stop test", "test", "cli_chat");
    ASSERT_TRUE(tasks::request_current_task_stop("user_stop").first);
    // While the stop is pending, each nested lib_call throws it, and it leaves the whole chain as
    // an exception instead of an [ok, result] pair, even through the except Exception handler.
    for (const char* function : {"call_other", "tries_to_swallow"})
        EXPECT_THROW(execute_lib_call("lib_chain", function), tasks::TaskCancelledError) << function;
    // sees_the_stop catches the stop by name and returns normally, so the outer call succeeds
    // while the stop is still requested.
    OpResult seen = execute_lib_call("lib_chain", "sees_the_stop");
    ASSERT_TRUE(seen.ok);
    EXPECT_EQ(text_of(seen).rfind("seen: ", 0), 0u) << text_of(seen);
}

TEST_F(SkillsTest, TheCacheNeverServesAChangedOrRemovedSkill) {
    skill("lib_v", "v.py", "def version():\n    return 1\n", "first readme");
    // The first call loads the module and caches it.
    EXPECT_EQ(execute_lib_call("lib_v", "version").result, 1);
    // Same size, written at once: the file's time stamp may not even change.
    skill("lib_v", "v.py", "def version():\n    return 2\n", "other readme");
    EXPECT_EQ(execute_lib_call("lib_v", "version").result, 2);
    // The readme change is picked up on refresh as well as the code change.
    EXPECT_EQ(entry(refresh_external_libs(), "lib_v")->readme, "other readme");

    // An earlier-sorting module file takes over the folder.
    skill("lib_v", "a_first.py", "def version():\n    return 3\n");
    // a_first.py sorts before v.py, so the next call loads it instead, and version() returns 3.
    EXPECT_EQ(execute_lib_call("lib_v", "version").result, 3);

    // Removed from the program folder and from the store: gone.
    fs::remove_all(rt->base / "lib_v");
    // Both the folder under BASE and its copy under data/skill_repo are removed before the call.
    fs::remove_all(rt->data / "skill_repo" / "lib_v");
    OpResult gone = execute_lib_call("lib_v", "version");
    EXPECT_FALSE(gone.ok);
    // The module loaded before must not answer once its files are gone.
    EXPECT_EQ(text_of(gone).rfind("library not found: lib_v", 0), 0u);

    // A new folder is found at the next call.
    skill("lib_new", "new.py", "def hello():\n    return 'new'\n");
    // No explicit refresh comes first: the call itself finds the new folder.
    EXPECT_EQ(execute_lib_call("new", "hello").result, "new");
    // Module state lasts while the files are unchanged.
    skill("lib_counter", "counter.py", "COUNT = [0]\ndef bump():\n    COUNT[0] += 1\n    return COUNT[0]\n");
    EXPECT_EQ(execute_lib_call("counter", "bump").result, 1);
    // The second bump sees the first one's change, so the module is not imported again between
    // calls while its files stay the same.
    EXPECT_EQ(execute_lib_call("counter", "bump").result, 2);
}

TEST_F(SkillsTest, LoadingNeverRunsCodeFromOutsideTheSkillFolders) {
    const fs::path outside = rt->root / "outside";
    const fs::path marker = rt->root / "ran.txt";
    const std::string code =
        "open(" + Json(marker.string()).dump() + ", 'w').write('ran')\ndef f():\n    return 1\n";
    rt->write(outside / "lib_evil" / "evil.py", code);
    rt->write(outside / "evil_module.py", code);
    // A directory symlink whose name has the lib_ prefix points at a skill folder outside BASE.
    fs::create_symlink(outside / "lib_evil", rt->base / "lib_linked");
    fs::create_directories(rt->base / "lib_filelink");
    // A real lib_ folder whose only module is a symlink to a file outside BASE.
    fs::create_symlink(outside / "evil_module.py", rt->base / "lib_filelink" / "mod.py");
    skill("lib_ok", "ok.py", "def f():\n    return 1\n");

    Tables t = refresh_external_libs();
    ASSERT_EQ(t->meta.size(), 1u);
    EXPECT_EQ(t->meta[0].folder, "lib_ok");
    // Only lib_ok is listed and no marker was written: neither linked folder nor linked file was
    // imported, not even as an entry with a load error.
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SkillsTest, InProcessPythonSeesTheLibrariesAndNestedCallsAreBounded) {
    skill("lib_v", "v.py", "def version():\n    return 7\n");
    skill("lib_loop", "loop.py", "def again(n=0):\n    return lib_call('lib_loop', 'again', [n + 1], {})\n");
    // A python action sees every library both through the libs dict, keyed by folder, and under
    // its module stem, and the value bound to result becomes the action's data; 30 is the time
    // limit.
    const Json results = actions::execute_actions_for_web(
        Json{{"type", "python"}, {"python_code", "result = [libs['lib_v'].version(), v.version()]"}}, 30);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["ok"], true) << results.dump();
    EXPECT_EQ(results[0]["data"], Json::array({7, 7}));

    // again() calls itself through lib_call without end, so only the nesting limit stops it.
    OpResult loop = execute_lib_call("lib_loop", "again");
    EXPECT_TRUE(loop.ok);
    // The outer call stays ok; each level returns the inner lib_call's pair, so the limit message
    // sits deep inside the dumped result.
    EXPECT_NE(loop.result.dump().find("skill calls nest deeper than 16 levels"), std::string::npos);
}

TEST_F(SkillsTest, LibCallActionsThroughTheDispatcher) {
    skill("lib_calc", "calc.py", "def add(a, b=0):\n    return a + b\n");
    // The second action has no type and names its function with "name", yet it still runs as a
    // lib_call; the third passes a string as args.
    const Json results = actions::execute_actions_for_web(
        Json{
            {"type", "batch"},
            {"actions",
             Json::array({Json{{"type", "lib_call"},
                               {"lib", "calc"},
                               {"function", "add"},
                               {"args", Json::array({2})},
                               {"kwargs", Json{{"b", 3}}}},
                          Json{{"lib", "lib_calc"}, {"name", "add"}, {"args", Json::array({1, 1})}},
                          Json{{"type", "lib_call"}, {"lib", "calc"}, {"function", "add"}, {"args", "x"}}})}},
        60);
    ASSERT_EQ(results.size(), 3u) << results.dump();
    // The dispatcher reports the return values as text: 2 + 3 gives "5".
    EXPECT_EQ(results[0]["result"], "5");
    EXPECT_EQ(results[1]["ok"], true) << results[1].dump();
    EXPECT_EQ(results[1]["result"], "2");
    EXPECT_EQ(results[2]["ok"], false); // args that are not a list mean no arguments: add() is short of one
}

TEST_F(SkillsTest, CreatingAndUpdatingSkills) {
    // The name is turned into a slug, the code has trailing spaces and blank lines, and the readme
    // is padded with spaces.
    OpResult made = create_or_update_skill(
        Json{{"name", "My Weather-Tool!"},
             {"python_code",
              "def describe():\n    return {'ok': True}\n\n\ndef today():\n    return 'sunny'   \n\n"},
             {"readme", "  Weather helpers.  "}});
    ASSERT_TRUE(made.ok) << made.result.dump();
    // "My Weather-Tool!" gives my_weather_tool: lower case, hyphen and space as underscores, the
    // "!" dropped, and a lib_ prefix for the folder.
    EXPECT_EQ(made.result["folder"], "lib_my_weather_tool");
    EXPECT_EQ(made.result["module"], "my_weather_tool");
    EXPECT_EQ(made.result["message"], "skill ready: lib_my_weather_tool");
    EXPECT_EQ(made.result["exports"], Json::array({"describe", "today"}));
    EXPECT_EQ(made.result["validation"]["function"], "describe");
    // Trailing spaces on each line are stripped and the trailing blank lines become one final
    // newline, while the two blank lines inside are kept.
    EXPECT_EQ(read_file(rt->base / "lib_my_weather_tool" / "my_weather_tool.py"),
              "def describe():\n    return {'ok': True}\n\n\ndef today():\n    return 'sunny'\n");
    EXPECT_EQ(read_file(rt->base / "lib_my_weather_tool" / "read.txt"), "Weather helpers.\n");
    // The new skill is also copied into the store under data/skill_repo.
    EXPECT_TRUE(fs::exists(rt->data / "skill_repo" / "lib_my_weather_tool" / "my_weather_tool.py"));
    const Json events = load_self_improvement_store()["events"];
    ASSERT_EQ(events.size(), 1u);
    // Each creation is logged once in the self-improvement store with its operation.
    EXPECT_EQ(events[0]["entry"]["operation"], "create");

    // Without code: the scaffold, verified through describe.
    OpResult scaffold = create_or_update_skill(
        Json{{"name", "lib_"},
             {"function_names", Json::array({"Fetch Data", "fetch-data", " ", "2nd step"})}},
        "scaffold");
    ASSERT_TRUE(scaffold.ok) << scaffold.result.dump();
    EXPECT_EQ(scaffold.result["module"], "skill_module");
    EXPECT_EQ(scaffold.result["exports"], Json::array({"describe", "fetch_data", "fn_2nd_step"}));
    EXPECT_EQ(scaffold.result["validation"]["result"]["module"], "skill_module");
    // The scaffold functions echo their args and kwargs back.
    OpResult called = execute_lib_call("skill_module", "fetch_data", Json::array({1}), Json{{"k", "v"}});
    EXPECT_EQ(called.result["args"], Json::array({1}));
    EXPECT_EQ(called.result["kwargs"], Json({{"k", "v"}}));
    // The scaffold also reports a tools list, and the test fixes its size at 34.
    EXPECT_EQ(called.result["tools"].size(), 34u);
    // With no code and no function names, the scaffold exports describe and run, and the
    // description becomes the readme.
    OpResult plain = create_or_update_skill(Json{{"name", "plain"}, {"description", "Plain tools"}});
    ASSERT_TRUE(plain.ok);
    EXPECT_EQ(plain.result["exports"], Json::array({"describe", "run"}));
    EXPECT_EQ(read_file(rt->base / "lib_plain" / "read.txt"), "Plain tools\n");

    struct Failing {
        Json request;
        std::string message_start;
        // Whether the skill folder exists after the failure: a policy block happens before any
        // file is written, while validation, load and empty-export failures happen after.
        bool files_written;
    } failing[] = {
        {Json{{"name", "cleaner"},
              {"python_code", "import shutil\ndef run():\n    shutil.rmtree('/tmp/x')\n"}},
         "skill code blocked by policy: ", false},
        {Json{{"name", "checked"},
              {"python_code", "def boom():\n    raise RuntimeError('no good')\n"},
              {"verify_function", "boom"}},
         "skill validation failed: no good", true},
        {Json{{"name", "syntax"}, {"python_code", "def broken(:\n    return 1\n"}},
         "skill load failed: ", true},
        {Json{{"name", "empty"}, {"python_code", "VALUE = 1\n"}},
         "skill created but no callable exports found", true},
    };
    for (const auto& f : failing) {
        OpResult r = create_or_update_skill(f.request);
        EXPECT_FALSE(r.ok) << f.request.dump();
        EXPECT_EQ(json_str(r.result, "message").rfind(f.message_start, 0), 0u) << r.result.dump();
        // These names are already lower-case slugs, so prefixing lib_ gives their folder.
        const std::string folder = "lib_" + json_str(f.request, "name");
        EXPECT_EQ(fs::exists(rt->base / folder), f.files_written) << folder;
    }
    // "!!!" leaves nothing to build a name from and throws, unlike "lib_", which fell back to
    // skill_module.
    EXPECT_THROW(create_or_update_skill(Json{{"name", "!!!"}, {"python_code", "def f():\n    return 1\n"}}),
                 std::invalid_argument);

    // An update replaces the code and the next call sees it.
    OpResult updated = create_or_update_skill(
        Json{{"name", "my weather tool"}, {"python_code", "def today():\n    return 'rain'\n"}}, "update");
    ASSERT_TRUE(updated.ok) << updated.result.dump();
    EXPECT_EQ(execute_lib_call("lib_my_weather_tool", "today").result, "rain");
}

} // namespace
} // namespace dz::skills::test
