// The per-call overhead of the chat call before any provider is reached: loading and normalising the
// provider file and building the ordered candidate list (key cool-downs and health read from disk), and one
// whole call against a loopback mock provider.
#include "providers/candidates.hpp"
#include "providers/chat.hpp"
#include "providers/local_detection.hpp"
#include "providers/provider_config.hpp"
#include "support/http_server.hpp"
#include "support/mock_chat_provider.hpp"
#include "support/provider_env.hpp"
#include "support/temp_runtime.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace dz::providers;

void configure(dz::testing::MockChatProvider& mock) {
    dz::testing::isolate_providers();
    dz::Json providers = dz::Json::object();
    int n = 0;
    for (const char* p : {"groq", "openai", "anthropic", "gemini", "openrouter", "deepseek"}) {
        dz::Json keys = dz::Json::array();
        for (int k = 0; k < 3; ++k)
            keys.push_back("bench-key-" + std::to_string(n++) + "-0000");
        providers[p] = dz::Json{{"base_url", mock.base_for(p)}, {"api_keys", keys}};
    }
    dz::testing::write_file(apikey_file_path(),
                            dz::Json{{"active_provider", "groq"}, {"providers", providers}}.dump(2));
}

void BM_CandidateList(benchmark::State& state) {
    dz::testing::TempRuntime rt;
    dz::testing::MockChatProvider mock;
    configure(mock);
    ai_chat("warm up");
    for (auto _ : state)
        benchmark::DoNotOptimize(iter_chat_provider_entries());
}
BENCHMARK(BM_CandidateList)->Unit(benchmark::kMillisecond);

void BM_ChatCallLoopback(benchmark::State& state) {
    dz::testing::TempRuntime rt;
    dz::testing::MockChatProvider mock;
    configure(mock);
    for (auto _ : state)
        benchmark::DoNotOptimize(ai_chat("ping"));
}
BENCHMARK(BM_ChatCallLoopback)->Unit(benchmark::kMillisecond);

} // namespace
