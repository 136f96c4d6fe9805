// A request writes each state file once per stage that changes it, and whatever a stage changed is on disk
// before the request waits on anything outside (the model, an action's process), where another process or
// a kill would find it.
#include "pipeline_test_env.hpp"

#include "core/paths.hpp"
#include "pipeline/conversation.hpp"

#include <map>
#include <sys/inotify.h>
#include <unistd.h>

namespace dz::pipeline::test {
namespace {

// Counts the whole-file replacements (a temporary file renamed over the name) in one folder.
class Replacements {
  public:
    explicit Replacements(const std::filesystem::path& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
    }
    ~Replacements() { close(fd_); }
    std::map<std::string, int> counts() {
        std::map<std::string, int> out;
        alignas(inotify_event) char buf[65536];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0)
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                if (e->len > 0) ++out[e->name];
                p += sizeof(inotify_event) + e->len;
            }
        return out;
    }

  private:
    int fd_;
};

TEST_F(PipelineTest, EachStateFileIsWrittenOncePerStage) {
    const std::string seen = (rt->work / "seen.json").string();
    struct Case {
        const char* what;
        Json answer;
        int task_writes;    // start, before the model call, [before the action,] the end
        int context_writes; // before the model call, [before the action,] the end
    } cases[] = {
        {"a message", Json{{"type", "message"}, {"message", "done"}}, 3, 2},
        {"a command",
         Json{{"type", "command"},
              {"command", "cp '" + data_file("agent_task_state.json").string() + "' '" + seen + "'"}},
         4, 3},
    };
    for (const auto& c : cases) {
        process_remote_chat_message("warm up the stores first", "cli", "cli_chat");
        mock.set_default_text(fenced(c.answer));
        Replacements watch(data_dir());
        Json doc =
            process_remote_chat_message("write a short poem about the sea for my sister", "cli", "cli_chat");
        ASSERT_EQ(doc["ok"], true) << c.what << doc.dump(2);
        std::map<std::string, int> writes = watch.counts();
        EXPECT_EQ(writes["agent_task_state.json"], c.task_writes) << c.what;
        EXPECT_EQ(writes["context_memory.json"], c.context_writes) << c.what;
        EXPECT_EQ(writes["long_term_memory.json"], 1) << c.what;
        // Nothing is lost by writing less often: the story is whole.
        EXPECT_EQ(trace_summaries(),
                  (Json::array({"收到新任務", "開始分析需求", "建立 AI 請求", "AI 已產生可執行結果",
                                "開始執行", "執行結果", "本輪任務已收斂"})))
            << c.what;
    }
    // The command found its own start already recorded when it ran.
    Json at_run = *parse_json(dz::testing::read_file(seen));
    Json kinds = Json::array();
    for (const auto& e : at_run["current"]["trace"])
        kinds.push_back(e["summary"]);
    EXPECT_EQ(kinds, (Json::array(
                         {"收到新任務", "開始分析需求", "建立 AI 請求", "AI 已產生可執行結果", "開始執行"})));
}

TEST_F(PipelineTest, WhatARequestDidBeforeTheModelCallIsOnDiskDuringIt) {
    Json task_at_call, context_at_call;
    mock.server().on("POST", "/openai/v1/chat/completions", [&](const dz::testing::RecordedRequest&) {
        task_at_call = *parse_json(dz::testing::read_file(data_file("agent_task_state.json")));
        context_at_call = *parse_json(dz::testing::read_file(data_file("context_memory.json")));
        dz::testing::ScriptedAnswer a;
        a.body = Json{{"choices", Json::array({Json{{"index", 0},
                                                    {"message", {{"role", "assistant"}, {"content", "ok"}}},
                                                    {"finish_reason", "stop"}}})}}
                     .dump();
        return a;
    });
    process_remote_chat_message("write a short poem about the sea for my sister", "cli", "cli_chat");
    ASSERT_TRUE(task_at_call.is_object());
    Json summaries = Json::array();
    for (const auto& e : task_at_call["current"]["trace"])
        summaries.push_back(e["summary"]);
    EXPECT_EQ(summaries, (Json::array({"收到新任務", "開始分析需求", "建立 AI 請求"})));
    EXPECT_EQ(task_at_call["current"]["codex_brief"],
              tasks::load_agent_task_store()["current"]["codex_brief"]);
    Json types = Json::array();
    for (const auto& e : context_at_call["events"])
        types.push_back(e["event_type"]);
    EXPECT_EQ(types, (Json::array({"cli_chat", "task_complexity", "cli_chat"})));
}

} // namespace
} // namespace dz::pipeline::test
