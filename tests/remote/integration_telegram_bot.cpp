// The bot against the emulated Telegram Bot API (telegram-test-api from npm): pairing, commands, chat
// requests, a refused chat, long replies, and a token change.
#include "core/json_store.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "remote/telegram_api.hpp"
#include "remote/telegram_bot.hpp"
#include "remote/telegram_settings.hpp"
#include "support/http_server.hpp"
#include "support/telegram_emulator.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>
#include <mutex>

using dz::Json;
using dz::testing::TelegramEmulator;
using dz::testing::TempRuntime;
namespace remote = dz::remote;

namespace {

// kOwner is the chat bound in most tests, and kStranger is a second chat that should never get
// through.
const std::string kToken = "5550001:AAH-test_token_one";
const long long kOwner = 1001, kStranger = 2002;

// Wraps a TelegramBot in recording services. chat stores each prompt with its execute flag and
// answers "answer: prompt", or an empty text when answer is empty. provider_model and web_url
// supply the values that /status, /provider and /web print.
struct Bot {
    // Held while chat appends to prompts.
    std::mutex mu;
    std::vector<std::pair<std::string, bool>> prompts; // what reached the pipeline
    std::string answer = "pipeline answer";
    // Declared after mu, prompts and answer, so the lambdas capturing this only ever use members
    // that are already constructed.
    remote::TelegramBot bot{remote::TelegramBotServices{
        .chat =
            [this](const std::string& prompt, bool execute) {
                std::lock_guard lock(mu);
                prompts.emplace_back(prompt, execute);
                return Json{{"ok", true}, {"text", answer.empty() ? "" : answer + ": " + prompt}};
            },
        .provider_model =
            [] {
                return std::pair<std::string, std::string>{"groq", "llama-3.3"};
            },
        .web_url = [] { return std::string("http://127.0.0.1:5050"); },
    }};
};

// Dumps the web log records to one string, so tests can search it for a line or check that the
// token is absent.
std::string logs_text() {
    return dz::get_web_logs(1200).dump();
}

class TelegramBotTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp skips the test body too. The saved config enables the bot and points
        // it at the emulator.
        if (!emu.ok()) GTEST_SKIP() << emu.error();
        remote::save_telegram_remote_config(
            Json{{"enabled", true}, {"bot_token", kToken}, {"api_base", emu.api_base()}});
    }
    // The user writes, the bot runs one round, and the user reads what came back.
    std::vector<std::string> exchange(long long chat, const std::string& text, std::size_t expected = 1) {
        EXPECT_TRUE(emu.user_says(kToken, chat, text));
        // One poll_once call must handle at least the one update just sent. Negative returns mean
        // a failed or disabled poll, as TelegramBotErrors shows.
        EXPECT_GE(b.bot.poll_once(), 1) << logs_text();
        return emu.wait_bot_texts(kToken, chat, expected, 10);
    }
    TempRuntime rt;
    TelegramEmulator emu;
    Bot b;
};

// Before binding, every chat gets only a pairing code and nothing reaches the pipeline.
// confirm_pairing binds the chat in both settings files, greets it, and consumes the code.
TEST_F(TelegramBotTest, UnboundBotOnlyHandsOutAPairingCodeUntilTheUserEntersItHere) {
    auto texts = exchange(kOwner, "/start");
    ASSERT_EQ(texts.size(), 1u);
    Json pending = b.bot.pairing_view();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]["chat_id"], std::to_string(kOwner));
    const std::string code = pending[0]["code"];
    EXPECT_NE(texts[0].find("Pairing code: " + code), std::string::npos) << texts[0];
    // Shown on this machine's log too; nothing was bound and nothing ran.
    EXPECT_NE(logs_text().find("[TELEGRAM] pairing code " + code + " for chat_id=1001"), std::string::npos);
    // Nothing is bound until the code is entered on this machine.
    EXPECT_EQ(remote::ensure_telegram_remote_file()["allowed_chat_id"], "");

    // A task sent before binding is not run; a second chat gets a code of its own.
    texts = exchange(kOwner, "delete everything in my home folder");
    ASSERT_EQ(texts.size(), 1u);
    // The same chat gets the same code again.
    EXPECT_NE(texts[0].find("Pairing code: " + code), std::string::npos);
    texts = exchange(kStranger, "hello");
    ASSERT_EQ(texts.size(), 1u);
    // The second chat's reply carries a different code.
    EXPECT_EQ(texts[0].find(code), std::string::npos);
    EXPECT_TRUE(b.prompts.empty());

    EXPECT_FALSE(b.bot.confirm_pairing("not-it").ok);
    dz::OpResult bound = b.bot.confirm_pairing(code);
    ASSERT_TRUE(bound.ok) << bound.result;
    EXPECT_EQ(bound.result, "Telegram chat bound: chat_id=1001");
    EXPECT_EQ(emu.wait_bot_texts(kToken, kOwner, 1, 10),
              std::vector<std::string>{
                  "DozuDE is now connected to this Telegram chat. Send /help to see commands."});
    EXPECT_FALSE(b.bot.confirm_pairing(code).ok); // single use
    Json settings = dz::load_json(rt.data / "telegram_remote.json");
    EXPECT_EQ(settings["allowed_chat_id"], "1001");
    EXPECT_EQ(dz::load_json(rt.data / "remote_channels.json")["channels"]["telegram"]["allowed_chat_id"],
              "1001");
    EXPECT_TRUE(b.bot.pairing_view().empty());

    // The other chat is refused from now on and never reaches the pipeline.
    texts = exchange(kStranger, "/ask open the door");
    // Once bound, the other chat gets only the refusal text.
    EXPECT_EQ(texts, std::vector<std::string>{remote::kNotAllowedText});
    EXPECT_TRUE(b.prompts.empty());
}

// Commands match without regard to case and are answered without calling chat. /ask and /chat
// strip the command and the surrounding spaces. "/ask " with nothing after it goes to the pipeline
// as "/ask" itself. With execute_actions false, every prompt arrives with execute false, and
// /status reports "False".
TEST_F(TelegramBotTest, CommandsAndChatRequestsOfTheBoundChat) {
    remote::set_remote_control_config(
        Json{{"allowed_chat_id", std::to_string(kOwner)}, {"execute_actions", false}});
    struct Case {
        const char* text;
        std::string reply;
        const char* prompt; // what the pipeline got; nullptr: nothing
    } cases[] = {
        {"/HELP", remote::telegram_help_text(), nullptr},
        {"/start", remote::telegram_help_text(), nullptr},
        {"/status",
         "Provider: groq\nModel: llama-3.3\nWeb: http://127.0.0.1:5050\nTelegram execute: False\n"
         "Telegram bound chat: 1001",
         nullptr},
        {"/provider", "Provider: groq\nModel: llama-3.3", nullptr},
        {"/web", "http://127.0.0.1:5050", nullptr},
        {"/ask 開燈", "pipeline answer: 開燈", "開燈"},
        {"/ASK   what time is it ", "pipeline answer: what time is it", "what time is it"},
        {"/chat hi", "pipeline answer: hi", "hi"},
        {"/ask ", "pipeline answer: /ask", "/ask"},
        {"turn off the lights", "pipeline answer: turn off the lights", "turn off the lights"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        b.prompts.clear();
        EXPECT_EQ(exchange(kOwner, c.text), std::vector<std::string>{c.reply});
        if (c.prompt) {
            ASSERT_EQ(b.prompts.size(), 1u);
            EXPECT_EQ(b.prompts[0], (std::pair<std::string, bool>{c.prompt, false}));
        } else {
            EXPECT_TRUE(b.prompts.empty());
        }
    }
    // A reply without text goes back as the reply document's JSON.
    b.answer = "";
    // With an empty answer, the bot sends back the chat service's whole JSON document, dumped with
    // ", " and ": " separators.
    EXPECT_EQ(exchange(kOwner, "x"), std::vector<std::string>{R"({"ok": true, "text": ""})"});
    // Non-text messages are ignored (and still count as handled).
    const long long before = remote::ensure_telegram_remote_file()["last_update_id"];
    // An empty message gets no reply. poll_once still counts it, and the stored update id moves
    // past it.
    EXPECT_TRUE(emu.user_says(kToken, kOwner, ""));
    EXPECT_EQ(b.bot.poll_once(), 1);
    EXPECT_GT(remote::ensure_telegram_remote_file()["last_update_id"].get<long long>(), before);
}

// A reply is split by code points, not bytes. For n = 7001, pieces = (7001 + 3499) / 3500 = 3,
// sent as 3500 + 3500 + 1 code points.
TEST_F(TelegramBotTest, LongRepliesArriveInPiecesOf3500Characters) {
    remote::set_remote_control_config(Json{{"allowed_chat_id", std::to_string(kOwner)}});
    std::string answer;
    // Builds at least 20000 bytes of mostly multi-byte text, so byte and code-point counts differ.
    for (int i = 0; answer.size() < 20000; ++i)
        answer += "第" + std::to_string(i) + "行 ";
    const std::string expected_reply = dz::trim(answer + ": long");
    b.answer = answer;
    const std::size_t n = dz::cp_len(expected_reply);
    const std::size_t pieces = (n + 3499) / 3500;
    auto texts = exchange(kOwner, "long", pieces);
    ASSERT_EQ(texts.size(), pieces);
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(dz::cp_len(texts[i]), i + 1 < texts.size() ? 3500u : n - 3500 * (pieces - 1));
        joined += texts[i];
    }
    EXPECT_EQ(joined, expected_reply);
}

// The old bot's offset is at least 3. Changing the token and the API base resets the offset to 0,
// so update 1 from the new server is not skipped. The chat stays bound.
TEST_F(TelegramBotTest, ANewTokenStartsFromTheNewBotsFirstUpdate) {
    remote::set_remote_control_config(Json{{"allowed_chat_id", std::to_string(kOwner)}});
    for (const char* t : {"/help", "/web", "/provider"})
        exchange(kOwner, t);
    const long long offset = remote::ensure_telegram_remote_file()["last_update_id"];
    EXPECT_GE(offset, 3);

    // Another bot on a fresh server: its update ids start again at 1.
    TelegramEmulator second;
    ASSERT_TRUE(second.ok()) << second.error();
    const std::string new_token = "7770002:BBB-second_token";
    dz::OpResult r =
        remote::set_remote_control_config(Json{{"bot_token", new_token}, {"api_base", second.api_base()}});
    EXPECT_EQ(r.result, "Telegram remote enabled, chat_id=1001");
    EXPECT_EQ(remote::ensure_telegram_remote_file()["last_update_id"], 0);
    ASSERT_TRUE(second.user_says(new_token, kOwner, "/web"));
    EXPECT_EQ(b.bot.poll_once(), 1) << logs_text();
    EXPECT_EQ(second.wait_bot_texts(new_token, kOwner, 1, 10),
              std::vector<std::string>{"http://127.0.0.1:5050"});
    EXPECT_GE(remote::ensure_telegram_remote_file()["last_update_id"], 1);
}

TEST_F(TelegramBotTest, TheLoopThreadAnswersAndStops) {
    remote::set_remote_control_config(Json{{"allowed_chat_id", std::to_string(kOwner)}});
    // Only web_url is supplied, and the short timings let the loop answer within the wait below.
    remote::TelegramBot looping(
        remote::TelegramBotServices{.web_url = [] { return std::string("http://web"); }},
        remote::TelegramLoopTiming{.idle_sec = 0.05, .retry_sec = 0.05, .min_empty_round_sec = 0.05});
    looping.start();
    // A second start() on the same bot does not start another loop.
    looping.start(); // once per bot
    ASSERT_TRUE(emu.user_says(kToken, kOwner, "/web"));
    EXPECT_EQ(emu.wait_bot_texts(kToken, kOwner, 1, 20), std::vector<std::string>{"http://web"});
    // After stop() the bot reports that it is not running.
    looping.stop();
    EXPECT_FALSE(looping.running());
    auto logs = logs_text();
    EXPECT_NE(logs.find("Telegram remote loop started"), std::string::npos);
}

// Both a 401 answer and a closed port give a failed result, a poll_error log line, and poll_once
// returning -2, with the token absent from both. A disabled config returns -1 and sends nothing.
TEST(TelegramBotErrors, FailuresAreLoggedWithoutTheToken) {
    TempRuntime rt;
    dz::testing::HttpServer refusing;
    refusing.on(
        "*", "*",
        dz::testing::ScriptedAnswer{401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"});
    // Nothing listens on an unused loopback port, so requests there fail to connect.
    const std::string closed = "http://127.0.0.1:" + std::to_string(dz::testing::unused_loopback_port());
    for (const std::string& base : {refusing.url(), closed}) {
        SCOPED_TRACE(base);
        dz::OpResult r = remote::telegram_api_request(base, kToken, "getUpdates");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.result.get<std::string>().find("AAH-test_token_one"), std::string::npos) << r.result;
        remote::save_telegram_remote_config(
            Json{{"enabled", true}, {"bot_token", kToken}, {"api_base", base}});
        // Clearing the log makes each pass search only its own lines.
        dz::clear_web_logs();
        Bot b;
        EXPECT_EQ(b.bot.poll_once(), -2);
        const std::string logs = logs_text();
        EXPECT_NE(logs.find("[TELEGRAM][poll_error]"), std::string::npos) << logs;
        EXPECT_EQ(logs.find("AAH-test_token_one"), std::string::npos) << logs;
    }
    // The token appears only in the request path /bot<token>/getUpdates, never in the logged or
    // returned text.
    EXPECT_EQ(refusing.requests().at(0).path, "/bot" + kToken + "/getUpdates");
    // Disabled, or without a token: no request at all.
    refusing.clear_requests();
    remote::save_telegram_remote_config(
        Json{{"enabled", false}, {"bot_token", kToken}, {"api_base", refusing.url()}});
    Bot b;
    EXPECT_EQ(b.bot.poll_once(), -1);
    EXPECT_EQ(refusing.request_count(), 0u);
}

} // namespace
