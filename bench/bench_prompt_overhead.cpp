// The agent's own cost of one prompt request: conversation pipeline, router, context bundle, prompt,
// parsing, execution of the answer, reply, reflection and outcome memory, with a mock model on loopback
// that answers at once. Process start is not included; the loopback round trip to the mock is.
#include "app/registration.hpp"
#include "core/log.hpp"
#include "pipeline/conversation.hpp"
#include "providers/local_detection.hpp"
#include "providers/provider_config.hpp"
#include "support/http_server.hpp"
#include "support/mock_chat_provider.hpp"
#include "support/provider_env.hpp"
#include "support/temp_runtime.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace {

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
        mock.set_default_text("```json\n{\"type\": \"message\", \"message\": \"done\"}\n```");
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

constexpr const char* kPrompt = "write a short poem about the sea for my sister";

// The data directory after `prior` requests, kept aside so every measured request starts from the same
// state: the stores (task history, context events, memories, notes) grow with use and their size is part
// of the cost.
std::filesystem::path state_after(int prior) {
    Setup& s = setup();
    const std::filesystem::path snap = s.rt.root / ("snapshot_" + std::to_string(prior));
    if (std::filesystem::exists(snap)) return snap;
    std::filesystem::remove_all(s.rt.data / "workspace_memory");
    for (const char* f : {"agent_task_state.json", "context_memory.json", "long_term_memory.json"})
        std::filesystem::remove(s.rt.data / f);
    for (int i = 0; i < prior; ++i)
        dz::pipeline::process_remote_chat_message(kPrompt, "cli", "cli_chat", true);
    std::filesystem::copy(s.rt.data, snap, std::filesystem::copy_options::recursive);
    return snap;
}

void restore(const std::filesystem::path& snap) {
    Setup& s = setup();
    std::filesystem::remove_all(s.rt.data);
    std::filesystem::copy(snap, s.rt.data, std::filesystem::copy_options::recursive);
}

void run_requests(benchmark::State& state, const char* text) {
    const std::filesystem::path snap = state_after(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        restore(snap);
        state.ResumeTiming();
        dz::Json doc = dz::pipeline::process_remote_chat_message(text, "cli", "cli_chat", true);
        benchmark::DoNotOptimize(doc);
    }
}

// Arg: requests already handled by this runtime.
void BM_PromptRequest(benchmark::State& state) {
    run_requests(state, kPrompt);
}
BENCHMARK(BM_PromptRequest)
    ->Arg(0)
    ->Arg(20)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30)
    ->Repetitions(5);

void BM_GreetingRequest(benchmark::State& state) {
    run_requests(state, "你好");
}
BENCHMARK(BM_GreetingRequest)->Arg(0)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(30)->Repetitions(5);

} // namespace
