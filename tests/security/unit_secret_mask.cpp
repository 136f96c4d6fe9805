// The masking rule and the masking of secrets inside free text.
#include "security/secret_mask.hpp"

#include <gtest/gtest.h>

namespace sec = dz::security;

TEST(SecretMask, MaskingRule) {
    struct {
        std::string value, masked;
    } cases[] = {
        {"", ""},
        {"  abc ", "***"},
        {"abcdef", "******"},
        {"abcdefg", "abcd****fg"},
        {"abcdefgh", "abcd****gh"},
        {"0123456789abcdef", "0123**********ef"},
        {"密碼密碼密碼密碼", "密碼密碼****密碼"}, // characters, not bytes
    };
    for (const auto& c : cases)
        EXPECT_EQ(sec::mask_secret_text(c.value), c.masked) << c.value;
}

TEST(SecretMask, SecretsInsideText) {
    struct {
        std::string text;
        std::string hidden; // must not survive
        std::string kept;   // must survive
    } cases[] = {
        {"curl -H 'Authorization: Bearer abcdefghijklmnop' http://127.0.0.1", "abcdefghijklmnop", "curl -H"},
        {"export API_KEY=supersecretvalue; run", "supersecretvalue", "; run"},
        {R"({"bot_token": "123456:ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef"})", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef",
         "bot_token"},
        {"mysql --password=hunter2hunter2 db", "hunter2hunter2", "mysql"},
        {"git clone https://me:tok3nvalue99@127.0.0.1/repo.git", "tok3nvalue99", "https://me:"},
        {"key sk-proj-0123456789abcdefghij in text", "0123456789abcdefghij", "in text"},
        {"http://127.0.0.1/api?token=qwertyuiop123&x=1", "qwertyuiop123", "&x=1"},
    };
    for (const auto& c : cases) {
        std::string masked = sec::mask_secrets_in_text(c.text);
        EXPECT_EQ(masked.find(c.hidden), std::string::npos) << masked;
        EXPECT_NE(masked.find(c.kept), std::string::npos) << masked;
    }
    EXPECT_EQ(sec::mask_secrets_in_text("ls -la /tmp"), "ls -la /tmp");
}
