// A Telegram chat message answered through an instantly answering model, against the emulated Bot API:
// one poll round (getUpdates, the conversation pipeline, sendMessage) beside the bare HTTP round trips it
// contains, so that the agent's own share is the difference.
#include "app/registration.hpp"
#include "core/http.hpp"
#include "pipeline/conversation.hpp"
#include "remote/telegram_api.hpp"
#include "remote/telegram_bot.hpp"
#include "remote/telegram_settings.hpp"
#include "support/mock_chat_provider.hpp"
#include "support/provider_env.hpp"
#include "support/telegram_emulator.hpp"
#include "support/temp_runtime.hpp"

#include <benchmark/benchmark.h>

namespace {

using dz::Json;

// The same token and chat id go into the bot's config and into every emulated user message, so all
// messages come from the one allowed chat.
const std::string kToken = "9990001:BENCH-token";
const long long kChat = 4242;

// The constructor body runs after all three members exist, so the mock's key entry and the
// emulator's API base can be written into the runtime's config files.
struct Setup {
    dz::testing::TempRuntime rt;
    dz::testing::MockChatProvider mock;
    dz::testing::TelegramEmulator emu;
    Setup() {
        // The static flag makes module registration run once per process, although each benchmark
        // builds its own Setup.
        static bool registered = false;
        dz::testing::isolate_providers();
        if (!registered) dz::app::register_all_modules();
        registered = true;
        // The mock's reply text is itself a JSON message action, so the pipeline reads the model's
        // answer as a message carrying "the sea is wide".
        mock.set_default_text(Json{{"type", "message"}, {"message", "the sea is wide"}}.dump());
        // Groq is the active provider with one key whose entry comes from the mock, so provider
        // calls go to the loopback mock.
        rt.write(rt.base / "apikey.json",
                 Json{{"active_provider", "groq"},
                      {"providers", {{"groq", mock.apikey_entry("groq", {"gsk-bench-0001"})}}}}
                     .dump(2));
        // The allowed chat id is stored as a string, and `api_base` points the bot's Bot API
        // requests at the emulator.
        dz::remote::save_telegram_remote_config(Json{{"enabled", true},
                                                     {"bot_token", kToken},
                                                     {"allowed_chat_id", std::to_string(kChat)},
                                                     {"api_base", emu.api_base()}});
    }
};

// Only `poll_once` is timed. Queuing the user's message and waiting for the reply both run with
// timing paused, so each iteration's time is one poll round.
void BM_TelegramChatRound(benchmark::State& state) {
    Setup s;
    if (!s.emu.ok()) return state.SkipWithError(s.emu.error().c_str());
    // `chat` sends each prompt through the real conversation pipeline, while the provider/model
    // pair and the web URL are fixed values.
    dz::remote::TelegramBot bot(dz::remote::TelegramBotServices{
        .chat =
            [](const std::string& prompt, bool execute) {
                return dz::pipeline::process_remote_chat_message(prompt, "telegram", "telegram_chat",
                                                                 execute);
            },
        .provider_model =
            [] {
                return std::pair<std::string, std::string>{"groq", "m"};
            },
        .web_url = [] { return std::string("http://127.0.0.1:5050"); },
    });
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        s.emu.user_says(kToken, kChat,
                        "write a short poem about the sea for my sister, take " + std::to_string(++n));
        state.ResumeTiming();
        if (bot.poll_once() != 1) return state.SkipWithError("the round did not handle the message");
        state.PauseTiming();
        // Confirms, outside timing, that the round left one bot reply for the chat. A round whose
        // reply never arrives stops the benchmark instead of being counted.
        if (s.emu.wait_bot_texts(kToken, kChat, 1, 10).size() != 1) return state.SkipWithError("no reply");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TelegramChatRound)->Unit(benchmark::kMillisecond)->Iterations(40);

// The same round with a pipeline that answers at once: the bot's own share of a round.
void BM_TelegramRoundInstantPipeline(benchmark::State& state) {
    Setup s;
    if (!s.emu.ok()) return state.SkipWithError(s.emu.error().c_str());
    // Only `chat` is given, and it returns a fixed successful reply at once. The time left is the
    // bot's polling, handling and sending, which can be set against BM_TelegramChatRound.
    dz::remote::TelegramBot bot(dz::remote::TelegramBotServices{.chat = [](const std::string&, bool) {
        return Json{{"ok", true}, {"text", "the sea is wide"}};
    }});
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        s.emu.user_says(kToken, kChat, "take " + std::to_string(++n));
        state.ResumeTiming();
        if (bot.poll_once() != 1) return state.SkipWithError("the round did not handle the message");
        state.PauseTiming();
        if (s.emu.wait_bot_texts(kToken, kChat, 1, 10).size() != 1) return state.SkipWithError("no reply");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TelegramRoundInstantPipeline)->Unit(benchmark::kMillisecond)->Iterations(40);

// The conversation pipeline alone, with the same instant model.
void BM_PipelineOnly(benchmark::State& state) {
    // No Bot API call is made here, so the emulator's state is not checked. The take number keeps
    // every prompt different.
    Setup s;
    int n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(dz::pipeline::process_remote_chat_message(
            "write a short poem about the sea for my sister, take " + std::to_string(++n), "telegram",
            "telegram_chat", true));
}
BENCHMARK(BM_PipelineOnly)->Unit(benchmark::kMillisecond)->Iterations(40);

// The two round trips of a round: an empty getUpdates and one sendMessage.
void BM_TwoBotApiRoundTrips(benchmark::State& state) {
    Setup s;
    if (!s.emu.ok()) return state.SkipWithError(s.emu.error().c_str());
    // The offset and the zero timeout make getUpdates answer at once instead of long-polling.
    const std::string base = s.emu.api_base();
    for (auto _ : state) {
        auto a =
            dz::remote::telegram_api_request(base, kToken, "getUpdates", Json{{"offset", 1}, {"timeout", 0}});
        auto b = dz::remote::telegram_api_request(base, kToken, "sendMessage",
                                                  Json{{"chat_id", kChat}, {"text", "the sea is wide"}});
        if (!a.ok || !b.ok) return state.SkipWithError("emulator refused");
    }
}
BENCHMARK(BM_TwoBotApiRoundTrips)->Unit(benchmark::kMillisecond)->Iterations(40);

// The model's answer alone: one chat completion from the instantly answering mock.
void BM_ModelRoundTrip(benchmark::State& state) {
    Setup s;
    // One untimed probe with an empty body checks that the mock answers 200. The timed requests
    // then send a fixed minimal chat body with the key configured in Setup.
    const std::string url = s.mock.base_for("groq") + "/chat/completions";
    if (dz::http::post_json(url, "{}", {{"Authorization", "Bearer gsk-bench-0001"}}).status != 200)
        return state.SkipWithError("the mock did not answer");
    const std::string body =
        Json{{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "poem"}}}}}.dump();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            dz::http::post_json(url, body, {{"Authorization", "Bearer gsk-bench-0001"}}));
}
BENCHMARK(BM_ModelRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(40);

} // namespace
