// The agent's own cost of one prompt request: conversation pipeline, router, context bundle, prompt,
// parsing, execution of the answer, reply, reflection and outcome memory, with a mock model on loopback
// that answers at once. Process start is not included; the loopback round trips to the mock are.
//
// Measured with no history and with the history of 10,000 prior requests (a data folder built by
// bench/make_history.py at the sizes the program's bounds allow), on the simple path (one model call) and
// the planning path (planner, executor and a follow-up: three model calls). Without history every request
// starts from the saved empty state; with history the requests follow each other from the saved state, as a
// running agent serves them: the stores are at their bounds, so one request more or less changes nothing but
// the system's notes, which are folded into archives every couple of hundred. The counters give the median
// and the 95th percentile of the requests' times, and of the processor time the requesting thread used.
// Run with TMPDIR on a tmpfs to leave out the file system's own costs of allocating files, which on a file
// system without a journal grow for a minute after many files were removed.
#include "app/registration.hpp"
#include "core/log.hpp"
#include "memory/note_index.hpp"
#include "memory/workspace_notes.hpp"
#include "pipeline/conversation.hpp"
#include "providers/provider_config.hpp"
#include "support/mock_chat_provider.hpp"
#include "support/provider_env.hpp"
#include "support/temp_runtime.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <time.h>

namespace {

namespace fs = std::filesystem;

constexpr const char* kSimple = "write a short poem about the sea for my sister";
constexpr const char* kPlanned = "compare the tides of the north sea and the baltic sea, then summarise the "
                                 "differences and explain which one is stronger";

struct Setup {
    dz::testing::TempRuntime rt;
    dz::testing::MockChatProvider mock;
    Setup() {
        dz::testing::isolate_providers();
        dz::set_console_echo(false);
        dz::app::register_all_modules();
        rt.write(dz::providers::apikey_file_path(),
                 dz::Json{{"active_provider", "groq"},
                          {"providers", {{"groq", mock.apikey_entry("groq", {"gsk-bench-0001"})}}}}
                     .dump());
        const dz::Json message{{"type", "message"}, {"message", "done"}};
        mock.set_default_text("```json\n" + message.dump() + "\n```");
        mock.script(dz::testing::MockRule{
            .prompt_contains = "You are the planning AI for DozuDE.",
            .text = dz::Json{{"summary", "compare the tides"},
                             {"task_type", "complex"},
                             {"plan", dz::Json::array(
                                          {dz::Json{{"id", "compare"}, {"title", "Compare the tides"}},
                                           dz::Json{{"id", "sum"}, {"title", "Summarise the differences"}}})},
                             {"notes", "keep it short"}}
                        .dump()});
        mock.script(dz::testing::MockRule{.prompt_contains = "You are the executor AI for DozuDE.",
                                          .text = message.dump()});
        // The process itself warmed up (interpreter, skill tables, caches), then the data folder emptied.
        for (const char* text : {kSimple, kPlanned})
            dz::pipeline::process_remote_chat_message(text, "cli", "cli_chat", true);
        clear_data();
    }
    void clear_data() const {
        dz::memory::settle_note_index(); // the index worker done with the folder about to go
        fs::remove_all(rt.data);
        fs::create_directories(rt.data);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// Files are saved and restored as hard links: the program replaces every file it changes (a new inode), so
// the saved copy stays as it was, and a restored note keeps the identity its index entry recorded. The
// index is the exception: SQLite changes it in place, so it is copied.
void link_tree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& e : fs::recursive_directory_iterator(from)) {
        const fs::path target = to / fs::relative(e.path(), from);
        if (e.is_directory()) {
            fs::create_directories(target);
        } else if (e.path().filename().string().find(".sqlite3") != std::string::npos) {
            fs::copy_file(e.path(), target);
        } else {
            fs::create_hard_link(e.path(), target);
        }
    }
}

// The data folder after `prior` requests (0: a fresh installation that has started once), saved aside.
fs::path state_after(int prior) {
    Setup& s = setup();
    const fs::path snap = s.rt.root / ("snapshot_" + std::to_string(prior));
    if (fs::exists(snap)) return snap;
    s.clear_data();
    if (prior > 0) {
        const std::string command = "python3 '" + std::string(DOZUDE_BENCH_DIR) +
                                    "/make_history.py' --requests " + std::to_string(prior) + " --data '" +
                                    s.rt.data.string() + "'";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("history generator failed: " + command);
    }
    // The notes' index built (once, from the notes) and settled: notes count as unchanged only once their
    // modification time lies beyond the file system's timestamp granularity.
    dz::memory::search_notes(dz::memory::workspace_memory_dir(), "sea", 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    dz::memory::search_notes(dz::memory::workspace_memory_dir(), "sea", 4);
    dz::memory::settle_note_index();
    link_tree(s.rt.data, snap);
    return snap;
}

void restore(const fs::path& snap) {
    Setup& s = setup();
    dz::memory::settle_note_index();
    fs::remove_all(s.rt.data);
    link_tree(snap, s.rt.data);
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

// The processor time of the calling thread: the request's own work (the mock model answers on threads of
// its own), which a busy or shared machine changes far less than the wall time.
double thread_cpu_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Args: requests already handled (0 or 10000); 0 for the simple path, 1 for the planning path. `pause`:
// the time between one answer and the next request, outside the measured time.
void prompt_requests(benchmark::State& state, std::chrono::milliseconds pause) {
    const fs::path snap = state_after(static_cast<int>(state.range(0)));
    const char* text = state.range(1) == 0 ? kSimple : kPlanned;
    Setup& s = setup();
    std::vector<double> ms, cpu_ms;
    std::size_t calls = 0;
    restore(snap);
    for (auto _ : state) {
        if (state.range(0) == 0) restore(snap);
        s.mock.clear_requests();
        std::this_thread::sleep_for(pause);
        const double cpu0 = thread_cpu_ms();
        const auto t0 = std::chrono::steady_clock::now();
        dz::Json doc = dz::pipeline::process_remote_chat_message(text, "cli", "cli_chat", true);
        const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu_ms.push_back(thread_cpu_ms() - cpu0);
        benchmark::DoNotOptimize(doc);
        state.SetIterationTime(sec);
        ms.push_back(sec * 1000.0);
        calls += s.mock.chat_requests().size();
    }
    state.counters["median_ms"] = percentile(ms, 0.5);
    state.counters["p95_ms"] = percentile(ms, 0.95);
    state.counters["cpu_median_ms"] = percentile(cpu_ms, 0.5);
    state.counters["cpu_p95_ms"] = percentile(cpu_ms, 0.95);
    state.counters["model_calls"] = static_cast<double>(calls) / static_cast<double>(ms.size());
}

// Requests back to back: the next one starts while the work the previous one left to the process's
// background (the notes index takes in its note) may still run, on the same processors.
void BM_PromptRequest(benchmark::State& state) {
    prompt_requests(state, std::chrono::milliseconds(0));
}
// Requests as a user sends them: the next one comes after the answer was read, when that background work
// (a few milliseconds) is long done. 50 ms is far below any real model's own time between two requests.
void BM_PromptRequestAfterPause(benchmark::State& state) {
    prompt_requests(state, std::chrono::milliseconds(50));
}
// Without and with history, on the simple and the planning path.
void prompt_cases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"prior", "planning"})
        ->Args({0, 0})
        ->Args({10000, 0})
        ->Args({0, 1})
        ->Args({10000, 1})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(100);
}
BENCHMARK(BM_PromptRequest)->Apply(prompt_cases);
BENCHMARK(BM_PromptRequestAfterPause)->Apply(prompt_cases);

void BM_GreetingRequest(benchmark::State& state) {
    const fs::path snap = state_after(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        restore(snap);
        const auto t0 = std::chrono::steady_clock::now();
        dz::Json doc = dz::pipeline::process_remote_chat_message("你好", "cli", "cli_chat", true);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        benchmark::DoNotOptimize(doc);
    }
}
BENCHMARK(BM_GreetingRequest)
    ->Arg(0)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

} // namespace
