// A thread that holds its state writes back sees its own changes at once, writes each file once at the
// flush, and loses nothing that other threads wrote meanwhile.
#include "core/context_store.hpp"
#include "core/deferred_writes.hpp"
#include "support/temp_runtime.hpp"
#include "tasks/task_store.hpp"

#include <gtest/gtest.h>
#include <thread>

using dz::Json;
using dz::testing::TempRuntime;
namespace tasks = dz::tasks;

namespace {

Json on_disk(const TempRuntime& rt, const char* name) {
    return Json::parse(rt.read(rt.data / name));
}

Json summaries(const Json& record) {
    Json out = Json::array();
    for (const auto& e : record["trace"])
        out.push_back(e["summary"]);
    return out;
}

Json event_texts(const Json& store) {
    Json out = Json::array();
    for (const auto& e : store["events"])
        out.push_back(e["text"]);
    return out;
}

} // namespace

TEST(DeferredStateWrites, HeldChangesAreSeenByTheirThreadAndWrittenOnceWithOthersKept) {
    TempRuntime rt;
    const std::string id = tasks::start_agent_task("job", "cli", "cli_chat")["id"];
    dz::append_context_event("user", "before");
    {
        dz::DeferredStateWrites deferred;
        tasks::append_agent_trace("router", "mine 1");
        tasks::update_agent_task(Json{{"stage", "prompt"}, {"plan_text", "1. do it"}});
        dz::append_context_event("system", "mine 1");

        // This thread reads its own changes; the files do not have them yet.
        Json mine = tasks::load_agent_task_store()["current"];
        EXPECT_EQ(mine["stage"], "prompt");
        EXPECT_EQ(summaries(mine), (Json::array({"mine 1"})));
        EXPECT_EQ(tasks::current_task_id(), id);
        EXPECT_EQ(tasks::get_agent_dashboard_state(nullptr)["current"]["plan_text"], "1. do it");
        EXPECT_EQ(tasks::get_agent_state_snapshot()["task"]["trace_count"], 1);
        EXPECT_EQ(event_texts(dz::load_context_store()), (Json::array({"before", "mine 1"})));
        EXPECT_EQ(on_disk(rt, "agent_task_state.json")["current"]["stage"], "planning");
        EXPECT_EQ(event_texts(on_disk(rt, "context_memory.json")), (Json::array({"before"})));

        // Another thread writes meanwhile: a stop, a trace, an event.
        std::thread other([] {
            tasks::request_current_task_stop("web_stop");
            dz::append_context_event("system", "theirs");
        });
        other.join();

        tasks::append_agent_trace("action", "mine 2");
        dz::append_context_event("system", "mine 2");
    }
    // Written at the end, on top of what the other thread wrote.
    Json record = on_disk(rt, "agent_task_state.json")["current"];
    EXPECT_EQ(summaries(record), (Json::array({"收到停止要求", "mine 1", "mine 2"})));
    EXPECT_EQ(record["plan_text"], "1. do it");
    EXPECT_EQ(record["cancel_requested"], true); // the live stop control always wins
    EXPECT_EQ(record["stop_reason"], "web_stop");
    EXPECT_EQ(event_texts(on_disk(rt, "context_memory.json")),
              (Json::array({"before", "theirs", "mine 1", "mine 2"})));
}

TEST(DeferredStateWrites, AFinishTakesTheHeldChangesIntoItsOneWrite) {
    TempRuntime rt;
    tasks::start_agent_task("job", "cli", "cli_chat");
    {
        dz::DeferredStateWrites deferred;
        tasks::append_agent_trace("summary", "done soon");
        tasks::update_agent_task(Json{{"reflection", Json{{"status", "done"}}}});
        tasks::finish_agent_task("done", Json{{"type", "message"}});
        // Nothing is held any more: the finish wrote it all.
        Json record = on_disk(rt, "agent_task_state.json")["current"];
        EXPECT_EQ(summaries(record), (Json::array({"done soon"})));
        EXPECT_EQ(record["reflection"]["status"], "done");
        EXPECT_EQ(record["status"], "done");
        Json history = on_disk(rt, "agent_task_state.json")["history"];
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0]["reflection"]["status"], "done");
    }
    // A flush without held changes writes nothing, and held changes of a scope are written at its end.
    {
        dz::DeferredStateWrites deferred;
        dz::flush_deferred_state_writes();
        tasks::append_agent_trace("late", "after finish");
        {
            dz::DeferredStateWrites nested; // only the outermost scope writes
        }
        EXPECT_EQ(summaries(on_disk(rt, "agent_task_state.json")["current"]).size(), 1u);
    }
    EXPECT_EQ(summaries(on_disk(rt, "agent_task_state.json")["current"]),
              (Json::array({"done soon", "after finish"})));
}

// The snapshot is the tail of what this thread reads as the store, the file's events then its held ones.
TEST(DeferredStateWrites, ContextSnapshotIsTheTailOfTheStoreWithHeldEvents) {
    TempRuntime rt;
    struct Case {
        int on_file, held;
        std::size_t max_items;
    } cases[] = {{0, 0, 18},   {5, 0, 18},    {30, 0, 18}, {0, 4, 18},    {3, 4, 18}, {30, 4, 18},
                 {30, 25, 18}, {130, 3, 500}, {10, 10, 0}, {118, 5, 200}, {40, 2, 1}};
    for (const auto& c : cases) {
        dz::clear_context_store();
        for (int i = 0; i < c.on_file; ++i)
            dz::append_context_event("user", "file " + std::to_string(i));
        dz::DeferredStateWrites deferred;
        for (int i = 0; i < c.held; ++i)
            dz::append_context_event("system", "held " + std::to_string(i));
        Json events = dz::load_context_store()["events"];
        Json tail = Json::array();
        for (std::size_t i = events.size() - std::min(events.size(), c.max_items); i < events.size(); ++i)
            tail.push_back(events[i]);
        EXPECT_EQ(dz::get_context_snapshot(c.max_items), tail)
            << c.on_file << " on file, " << c.held << " held, " << c.max_items << " wanted";
    }
}
