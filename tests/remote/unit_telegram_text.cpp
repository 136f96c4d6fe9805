// Reply pieces, token scrubbing and pairing codes of the Telegram bot.
#include "core/text.hpp"
#include "remote/pairing.hpp"
#include "remote/telegram_api.hpp"
#include "remote/telegram_bot.hpp"
#include "remote/telegram_settings.hpp"

#include <gtest/gtest.h>
#include <set>

namespace remote = dz::remote;

namespace {

// Pieces are measured in code points with cp_len: the mixed string alternates one-byte 'a' with a
// three-byte character, yet it splits into 3500, 3500 and 200 characters. Exactly 3500 characters
// stays one piece. Blank text becomes the 7-character "(empty)", and otherwise the joined pieces
// must equal the input, so the split neither drops nor adds characters.
TEST(TelegramText, RepliesAreCutEvery3500Characters) {
    std::string cjk;
    for (int i = 0; i < 7200; ++i)
        cjk += i % 2 ? "測" : "a";
    struct Case {
        std::string text;
        std::vector<std::size_t> sizes;
    } cases[] = {
        {std::string(7200, 'x'), {3500, 3500, 200}},
        {cjk, {3500, 3500, 200}}, // characters, not bytes
        {"  \n ", {7}},           // "(empty)"
        {std::string(3500, 'y'), {3500}},
    };
    for (const auto& c : cases) {
        auto pieces = remote::split_telegram_text(c.text);
        std::vector<std::size_t> sizes;
        std::string joined;
        for (const auto& p : pieces) {
            sizes.push_back(dz::cp_len(p));
            joined += p;
        }
        EXPECT_EQ(sizes, c.sizes);
        if (dz::trim(c.text).empty())
            EXPECT_EQ(joined, "(empty)");
        else
            EXPECT_EQ(joined, c.text);
    }
}

// The known token is replaced by *** wherever it appears, and any other token in a /bot<token>/
// address segment is also masked.
TEST(TelegramText, TokenNeverStaysInErrorTexts) {
    const std::string token = "123456:AAF-secret_token";
    EXPECT_EQ(remote::scrub_telegram_token("POST https://api.telegram.org/bot" + token + "/getUpdates failed",
                                           token),
              "POST https://api.telegram.org/bot***/getUpdates failed");
    // A token the caller did not know of (an older one) is still cut out of the address.
    EXPECT_EQ(remote::scrub_telegram_token("url http://127.0.0.1:9/bot999:old-token/sendMessage", token),
              "url http://127.0.0.1:9/bot***/sendMessage");
    // The 23-character token keeps its first 4 and last 2 characters, with 17 asterisks in
    // between, so its length is preserved.
    EXPECT_EQ(remote::mask_token(token), "1234*****************en");
}

TEST(TelegramText, MalformedTokensAreRefusedBeforeAnyRequest) {
    // Tokens containing '/', '?', '#' or a space are refused; port 9 on the loopback is only the
    // address the request would have gone to.
    for (const char* token : {"123/../x", "1:a?b", "1:a#b", "1:a b"}) {
        dz::OpResult r = remote::telegram_api_request("http://127.0.0.1:9", token, "getMe");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.result, "telegram bot token is malformed") << token;
    }
    // A well-formed token still fails when api_base is plain http to a non-loopback host, and a
    // blank token is reported as empty.
    dz::OpResult r = remote::telegram_api_request("http://203.0.113.5", "1:abc", "getMe");
    EXPECT_EQ(r.result, "telegram api_base must be an https address (or http on this machine)");
    EXPECT_EQ(remote::telegram_api_request("https://api.telegram.org", "  ", "getMe").result,
              "telegram bot token is empty");
}

TEST(TelegramText, HelpAndStatus) {
    // The help text is checked only by its line count of 7.
    EXPECT_EQ(dz::split(remote::telegram_help_text(), '\n').size(), 7u);
    dz::Json settings = {{"execute_actions", false}, {"allowed_chat_id", ""}};
    // The status shows execute as "False" with a capital F and an empty allowed_chat_id as
    // "unbound".
    EXPECT_EQ(remote::telegram_status_text(settings, {"groq", "llama"}, "http://127.0.0.1:5050"),
              "Provider: groq\nModel: llama\nWeb: http://127.0.0.1:5050\nTelegram execute: False\n"
              "Telegram bound chat: unbound");
}

TEST(PairingCodes, SingleUseExpiringAndDistinct) {
    double now = 1000;
    // The clock is a lambda that captures now by reference, so moving now forward ages the book's
    // codes without waiting.
    remote::PairingBook book([&] { return now; });
    std::string a = book.code_for("111");
    ASSERT_EQ(a.size(), 6u);
    EXPECT_EQ(a.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(book.code_for("111"), a); // the same chat asking again gets the same code
    std::string b = book.code_for("222");
    EXPECT_NE(a, b);
    // Redeeming needs the exact six digits after trimming: empty input or an extra digit fail, and
    // a code works only once.
    EXPECT_FALSE(book.redeem("").has_value());
    EXPECT_FALSE(book.redeem(a + "0").has_value());
    EXPECT_EQ(book.redeem(" " + a + " "), "111");
    EXPECT_FALSE(book.redeem(a).has_value()); // used up
    // A code expires exactly at the lifetime and is still valid at the lifetime minus one second.
    now += remote::kPairingCodeLifetimeSec;   // b expires
    EXPECT_FALSE(book.redeem(b).has_value());
    EXPECT_TRUE(book.pending().empty());
    std::string c = book.code_for("222");
    now += remote::kPairingCodeLifetimeSec - 1;
    EXPECT_EQ(book.redeem(c), "222");

    // Only a few chats wait at once: the oldest is forgotten.
    std::set<std::string> codes;
    for (int i = 0; i < 20; ++i)
        codes.insert(book.code_for("chat" + std::to_string(i)));
    EXPECT_EQ(codes.size(), 20u);
    auto pending = book.pending();
    ASSERT_EQ(pending.size(), remote::kPairingMaxPending);
    // After 20 new chats, pending is capped at kPairingMaxPending and the oldest are dropped
    // first. With a cap of N, the front entry is chat(20 - N).
    EXPECT_EQ(pending.front().chat_id, "chat" + std::to_string(20 - remote::kPairingMaxPending));
}

} // namespace
