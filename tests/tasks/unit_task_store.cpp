/*
 * Checks the task store behind agent_task_state.json by reading the file back after each call to
 * see exactly what was written. The store holds one current record and a history of finished ones:
 * a start replaces current, a finish copies current into history, and traces, repairs and history
 * keep only their newest entries. Damaged files read as an empty store, concurrent appends are all
 * kept, and outside writes and removals are seen at the next read. A store whose file is unchanged
 * is answered without reading its bytes again. After every change the file must equal the
 * pretty-printed whole store.
 */
#include "core/clock.hpp"
#include "core/json_store.hpp"
#include "support/file_reads.hpp"
#include "support/temp_runtime.hpp"
#include "tasks/task_store.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <thread>

using dz::Json;
using dz::testing::TempRuntime;
namespace tasks = dz::tasks;

namespace {
// Parses the whole file, current and history, for checks on what was written.
Json store_on_disk(const TempRuntime& rt) {
    return Json::parse(rt.read(rt.data / "agent_task_state.json"));
}
} // namespace

TEST(TaskStore, StartReplacesCurrentAndUnfinishedTasksNeverReachHistory) {
    TempRuntime rt;
    // Request and source are trimmed; a new task starts running in the planning stage with no stop
    // requested.
    Json first = tasks::start_agent_task("  write a report  ", " web ", "web_chat");
    EXPECT_EQ(first["original_request"], "write a report");
    EXPECT_EQ(first["source"], "web");
    EXPECT_EQ(first["status"], "running");
    EXPECT_EQ(first["stage"], "planning");
    EXPECT_EQ(first["cancel_requested"], false);
    Json second = tasks::start_agent_task("second", "cli", "cli_chat");
    Json store = store_on_disk(rt);
    EXPECT_EQ(store["current"]["id"], second["id"]);
    // The first task was never finished, so replacing it leaves history empty.
    EXPECT_TRUE(store["history"].empty());
    ASSERT_EQ(store.size(), 2u); // exactly "current" and "history"
}

TEST(TaskStore, IdsStayUniqueWithinOneMillisecond) {
    TempRuntime rt;
    // With time fixed, ids cannot differ by time alone; they must still be distinct, keep the
    // task_ prefix and grow in string order.
    auto clock = std::make_shared<dz::ManualClock>();
    dz::set_clock(clock); // time does not move between the starts
    std::set<std::string> ids;
    std::string previous;
    for (int i = 0; i < 5; ++i) {
        std::string id = tasks::start_agent_task("r", "web", "web_chat")["id"];
        EXPECT_EQ(id.rfind("task_", 0), 0u);
        EXPECT_GT(id, previous);
        ids.insert(id);
        previous = id;
    }
    EXPECT_EQ(ids.size(), 5u);
    // Removes the manual clock so later tests run on real time.
    dz::set_clock(nullptr);
}

TEST(TaskStore, ListsAreCapped) {
    TempRuntime rt;
    tasks::start_agent_task("r", "web", "web_chat");
    // Traces keep the newest 80, so after s1..s81 the first kept is s2; repairs keep 10, so of
    // n=1..11 the first kept is n=2.
    for (int i = 1; i <= 81; ++i)
        tasks::append_agent_trace("step", "s" + std::to_string(i));
    for (int i = 1; i <= 11; ++i)
        tasks::append_agent_repair(Json{{"status", "executed"}, {"n", i}});
    Json current = store_on_disk(rt)["current"];
    ASSERT_EQ(current["trace"].size(), 80u);
    EXPECT_EQ(current["trace"][0]["summary"], "s2");
    EXPECT_EQ(current["trace"][79]["summary"], "s81");
    ASSERT_EQ(current["repairs"].size(), 10u);
    EXPECT_EQ(current["repairs"][0]["n"], 2);
    // History keeps 20, so of r1..r21 it holds r2..r21.
    for (int i = 1; i <= 21; ++i) {
        tasks::start_agent_task("r" + std::to_string(i), "web", "web_chat");
        tasks::finish_agent_task("done");
    }
    Json history = store_on_disk(rt)["history"];
    ASSERT_EQ(history.size(), 20u);
    EXPECT_EQ(history[0]["original_request"], "r2");
    EXPECT_EQ(history[19]["original_request"], "r21");
}

TEST(TaskStore, TraceEntries) {
    TempRuntime rt;
    EXPECT_EQ(tasks::append_agent_trace("action", "開始執行"), Json::object()); // no task: no trace
    EXPECT_FALSE(std::filesystem::exists(rt.data / "agent_task_state.json"));

    Json task = tasks::start_agent_task("r", "web", "web_chat");
    // An empty kind becomes "trace", summary and detail are trimmed, and updated_at takes the
    // entry's time.
    Json rec = tasks::append_agent_trace("", "  summary ", " detail ");
    Json entry = rec["trace"].back();
    EXPECT_EQ(entry["kind"], "trace");
    EXPECT_EQ(entry["summary"], "summary");
    EXPECT_EQ(entry["detail"], "detail");
    EXPECT_EQ(entry["stage"], "planning"); // the record's own stage and status by default
    EXPECT_EQ(entry["status"], "running");
    EXPECT_EQ(rec["updated_at"], entry["time"]);

    // A late entry of an older task never lands in the newer one.
    std::string before = rt.read(rt.data / "agent_task_state.json");
    // The sixth argument names the entry's task; "task_1" is not current, so the file stays byte
    // for byte the same, while the fourth and fifth set the entry's stage and status.
    tasks::append_agent_trace("action", "late", "", "", "", "task_1");
    EXPECT_EQ(rt.read(rt.data / "agent_task_state.json"), before);
    tasks::append_agent_trace("action", "mine", "", "executing", "running", task["id"]);
    EXPECT_EQ(store_on_disk(rt)["current"]["trace"].back()["summary"], "mine");
}

TEST(TaskStore, FinishSetsStageByStatus) {
    TempRuntime rt;
    struct Case {
        const char* status;
        const char* expected_status;
        const char* expected_stage;
    } cases[] = {
        {"done", "done", "completed"}, {"", "done", "completed"},       {"stopped", "stopped", "stopped"},
        {"error", "error", "error"},   {"partial", "partial", "error"},
    };
    for (const auto& c : cases) {
        tasks::start_agent_task("r", "web", "web_chat");
        tasks::finish_agent_task(c.status, Json::array({1})); // a non-object payload is stored as {}
        Json store = store_on_disk(rt);
        EXPECT_EQ(store["current"]["status"], c.expected_status) << c.status;
        EXPECT_EQ(store["current"]["stage"], c.expected_stage) << c.status;
        EXPECT_EQ(store["current"]["final_payload"], Json::object());
        // Each finish appends current to history, so the newest history entry is the record just
        // finished.
        EXPECT_EQ(store["history"].back()["id"], store["current"]["id"]);
    }
    // With no current record a finish changes nothing.
    TempRuntime empty;
    tasks::finish_agent_task("done");
    EXPECT_FALSE(std::filesystem::exists(empty.data / "agent_task_state.json"));
}

TEST(TaskStore, UpdateMergesAndStartsATaskWhenNoneExists) {
    TempRuntime rt;
    // With no current task, the update creates one with an empty original_request and a task_ id,
    // then merges the given fields.
    Json rec = tasks::update_agent_task(Json{{"stage", "executing"}, {"current_step", "planner"}});
    EXPECT_EQ(rec["stage"], "executing");
    EXPECT_EQ(rec["current_step"], "planner");
    EXPECT_EQ(rec["original_request"], "");
    EXPECT_EQ(rec["id"].get<std::string>().rfind("task_", 0), 0u);
    Json long_trace = Json::array();
    for (int i = 0; i < 90; ++i)
        long_trace.push_back(Json{{"summary", i}});
    // A trace passed in an update is capped too: of 90 entries the last 80 remain, starting at
    // summary 10.
    rec = tasks::update_agent_task(Json{{"trace", long_trace}});
    ASSERT_EQ(rec["trace"].size(), 80u);
    EXPECT_EQ(rec["trace"][0]["summary"], 10);
}

TEST(TaskStore, DamagedOrOddlyShapedFileReadsAsEmptyStore) {
    TempRuntime rt;
    struct Case {
        const char* content;
    } cases[] = {{"{torn"}, {"[1, 2]"}, {"{\"current\": [], \"history\": {}}"}};
    for (const auto& c : cases) {
        rt.write(rt.data / "agent_task_state.json", c.content);
        // The backup is removed each time so the load cannot turn to it and must give the empty
        // store.
        std::filesystem::remove(rt.data / "agent_task_state.json.bak");
        Json store = tasks::load_agent_task_store();
        EXPECT_EQ(store, (Json{{"current", Json::object()}, {"history", Json::array()}})) << c.content;
    }
}

TEST(TaskStore, ConcurrentTracesAreNotLost) {
    TempRuntime rt;
    tasks::start_agent_task("r", "web", "web_chat");
    std::vector<std::thread> threads;
    // Four threads append 15 entries each, 60 in all, below the cap of 80, so any lost
    // read-modify-write would show as a shorter trace.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 15; ++i)
                tasks::append_agent_trace("step", std::to_string(t) + ":" + std::to_string(i));
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(store_on_disk(rt)["current"]["trace"].size(), 60u);
}

TEST(TaskStore, ChangesByAnotherWriterAreSeen) {
    TempRuntime rt;
    Json mine = tasks::start_agent_task("mine", "web", "web_chat");
    EXPECT_EQ(tasks::current_task_id(), mine["id"]);
    // Another process replaces the file (same length of id, different task).
    Json other = Json::parse(rt.read(rt.data / "agent_task_state.json"));
    // Flipping the last character between '1' and '2' gives a different id of the same length.
    std::string other_id = mine["id"].get<std::string>();
    other_id.back() = other_id.back() == '1' ? '2' : '1';
    other["current"]["id"] = other_id;
    other["current"]["original_request"] = "othr";
    rt.write(rt.data / "agent_task_state.json", other.dump(2));
    EXPECT_EQ(tasks::current_task_id(), other_id);
    EXPECT_EQ(tasks::load_agent_task_store()["current"]["original_request"], "othr");
    // A trace appended now lands in the other writer's record, which is kept whole.
    tasks::append_agent_trace("step", "after");
    Json current = store_on_disk(rt)["current"];
    EXPECT_EQ(current["id"], other_id);
    EXPECT_EQ(current["trace"].back()["summary"], "after");
    // Removing the file is seen too.
    std::filesystem::remove(rt.data / "agent_task_state.json");
    std::filesystem::remove(rt.data / "agent_task_state.json.bak");
    EXPECT_EQ(tasks::current_task_id(), "");
}

// A store the process has read and whose file has not changed since is answered without reading the file
// (the history makes it long); any change to the file is seen at the next read, whatever its identity.
TEST(TaskStore, AnUnchangedStoreIsNotReadAgainAndEveryOutsideChangeIsSeen) {
    TempRuntime rt;
    const auto file = rt.data / "agent_task_state.json";
    // Twenty finished tasks of thirty steps each make the file large, so a skipped read is
    // measurable in bytes.
    for (int i = 0; i < 20; ++i) {
        tasks::start_agent_task("request " + std::to_string(i), "web", "web_chat");
        for (int t = 0; t < 30; ++t)
            tasks::append_agent_trace("step", "a step of some length " + std::to_string(t));
        tasks::finish_agent_task("done");
    }
    const Json mine = tasks::start_agent_task("mine", "web", "web_chat");
    // Lets time pass after the last write so the file's stamps are no longer fresh; the next read
    // is still made in full.
    dz::testing::let_file_times_settle();
    ASSERT_EQ(tasks::current_task_id(), mine["id"]); // reads the bytes once: the last write was fresh
    const long long before = dz::testing::bytes_read_by_this_thread();
    ASSERT_GE(before, 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(tasks::current_task_id(), mine["id"]);
        ASSERT_EQ(tasks::load_agent_task_store(0)["current"]["id"], mine["id"]);
    }
    // Six reads must together cost less than one file's size, possible only if most skip the
    // bytes.
    EXPECT_LT(dz::testing::bytes_read_by_this_thread() - before,
              static_cast<long long>(std::filesystem::file_size(file)));

    // Another task id of the same length, so the file keeps its size.
    std::string other_id = mine["id"].get<std::string>();
    other_id.back() = other_id.back() == '1' ? '2' : '1';
    const std::string text = rt.read(file);
    std::string same_size = text;
    // Swapping in an id of the same length keeps the edited text at the original byte count.
    same_size.replace(same_size.find(mine["id"].get<std::string>()), other_id.size(), other_id);
    // Each case keeps the size; they differ in whether the stamps had settled, whether they are
    // put back after the write, and whether the file is replaced by rename.
    struct Case {
        const char* name;
        std::function<void()> change;
        bool settle;
    } cases[] = {
        {"in place, same size", [&] { ASSERT_TRUE(dz::testing::write_in_place(file, same_size, false)); },
         true},
        {"in place, same size, at once",
         [&] { ASSERT_TRUE(dz::testing::write_in_place(file, same_size, false)); }, false},
        {"in place, same size, time stamps put back",
         [&] {
             struct stat st {};
             ASSERT_EQ(::stat(file.c_str(), &st), 0);
             ASSERT_TRUE(dz::testing::write_in_place(file, same_size, false));
             // Puts back the access and modification times taken before the write, so the
             // modification time reads as it did.
             const timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
         },
         true},
        {"replaced by rename",
         [&] {
             rt.write(file.string() + ".new", same_size);
             std::filesystem::rename(file.string() + ".new", file);
         },
         true},
    };
    for (const auto& c : cases) {
        // Each case starts from the original text, so every change turns the current id from mine
        // to other_id.
        ASSERT_TRUE(dz::testing::write_in_place(file, text, true));
        if (c.settle) dz::testing::let_file_times_settle();
        ASSERT_EQ(tasks::current_task_id(), mine["id"]) << c.name;
        ASSERT_EQ(tasks::current_task_id(), mine["id"]) << c.name; // trusted now, when settled
        c.change();
        // Every read path, not only the id lookup, must see the change.
        EXPECT_EQ(tasks::current_task_id(), other_id) << c.name;
        EXPECT_EQ(tasks::load_agent_task_store(0)["current"]["id"], other_id) << c.name;
        EXPECT_EQ(tasks::get_agent_dashboard_state(nullptr)["current"]["id"], other_id) << c.name;
        EXPECT_EQ(tasks::get_agent_state_snapshot()["task"]["id"], other_id) << c.name;
    }
}

// The store writes only its current record anew and keeps the text of the finished ones; the file must
// still be the whole store's text, with every record as it was last changed.
TEST(TaskStore, FileIsTheWholeStoresTextAfterEveryChange) {
    TempRuntime rt;
    const auto file = rt.data / "agent_task_state.json";
    Json expected_history = Json::array();
    // Comparing the file with pretty_json of its own parse catches any record kept as stale or
    // differently formatted text.
    auto check = [&](const std::string& step) {
        const std::string text = rt.read(file);
        const Json store = Json::parse(text);
        EXPECT_EQ(text, dz::pretty_json(store)) << step;
        EXPECT_EQ(store["history"], expected_history) << step;
        EXPECT_EQ(tasks::load_agent_task_store(), store) << step;
    };
    for (int i = 1; i <= 23; ++i) {
        const std::string n = std::to_string(i);
        // The last argument lists trace entries written with the start, in append_agent_trace's
        // order: kind, summary, detail, stage, status, task id.
        tasks::start_agent_task("request " + n, "web", "web_chat",
                                {{"request", "收到新任務", n, "received", "", ""}});
        check("start " + n);
        tasks::append_agent_trace("step", "第 " + n + " 步");
        tasks::update_agent_task(Json{{"stage", "executing"}}, {{"router", "prompt", n, "prompt", "", ""}});
        check("trace " + n);
        // Every third task finishes with "error", the others with "done".
        tasks::finish_agent_task(i % 3 ? "done" : "error", Json{{"type", "message"}, {"message", n}});
        if (i % 5 == 0) {
            // Finished twice: the history keeps one entry, its last state.
            tasks::append_agent_trace("summary", "again");
            tasks::finish_agent_task("done");
        }
        // Taken after the finish, the entry holds the record's last state; the oldest is then
        // dropped past AGENT_HISTORY_LIMIT, as 23 tasks exceed it.
        expected_history.push_back(tasks::load_agent_task_store()["current"]);
        if (expected_history.size() > tasks::AGENT_HISTORY_LIMIT)
            expected_history.erase(expected_history.begin());
        check("finish " + n);
    }
    // A whole store saved from outside the trace calls replaces the texts kept so far.
    Json outside = tasks::load_agent_task_store();
    outside["history"][3]["original_request"] = "edited";
    // Saving the whole store replaces kept history text too, such as the edited fourth entry.
    tasks::save_agent_task_store(outside);
    expected_history = outside["history"];
    check("saved whole");
    // A trace after the save rewrites current but must keep the edited history.
    tasks::append_agent_trace("step", "after the outside save");
    check("trace after the outside save");
    // Views that need only the newest records get only those.
    Json recent = tasks::load_agent_task_store(6);
    ASSERT_EQ(recent["history"].size(), 6u);
    EXPECT_EQ(recent["history"][5], expected_history.back());
    EXPECT_EQ(tasks::load_agent_task_store(0)["history"], Json::array());
}

TEST(TaskStore, TracesWrittenWithTheStartOrAnUpdate) {
    TempRuntime rt;
    Json rec =
        tasks::start_agent_task("r", "cli", "cli_chat", {{"request", "收到新任務", "r", "received", "", ""}});
    ASSERT_EQ(rec["trace"].size(), 1u);
    EXPECT_EQ(rec["trace"][0]["stage"], "received");
    EXPECT_EQ(rec["trace"][0]["status"], "running");
    // An entry given with the start takes its stage from the entry and its time from the record's
    // creation.
    EXPECT_EQ(rec["trace"][0]["time"], rec["created_at"]);
    // The entries come first, with the record's status before the change.
    rec = tasks::update_agent_task(
        Json{{"status", "repairing"}},
        {{"router", "prompt", "", "prompt", "", ""}, {"late", "other task", "", "", "", "task_1"}});
    ASSERT_EQ(rec["trace"].size(), 2u);
    EXPECT_EQ(rec["trace"][1]["status"], "running");
    EXPECT_EQ(rec["status"], "repairing");
    // The returned record equals what was written.
    EXPECT_EQ(store_on_disk(rt)["current"], rec);
}
