#pragma once
// The emulated Telegram Bot API from npm (telegram-test-api) on an ephemeral loopback port, with the
// user's side of a chat: messages a user writes to a bot, and what the bot sent to a chat.
#include "core/json.hpp"
#include "platform/process.hpp"

#include <string>

namespace dz::testing {

class TelegramEmulator {
  public:
    TelegramEmulator(); // running when constructed (check `error()` when it is not)
    ~TelegramEmulator();
    TelegramEmulator(const TelegramEmulator&) = delete;
    TelegramEmulator& operator=(const TelegramEmulator&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    std::string api_base() const; // "http://127.0.0.1:{port}"

    // A user of chat `chat_id` writes `text` to the bot with `token`.
    bool user_says(const std::string& token, long long chat_id, const std::string& text);
    // The texts the bot sent to `chat_id` that the user has not read yet (they count as read now).
    std::vector<std::string> bot_texts(const std::string& token, long long chat_id);
    // Reads until `count` texts arrived or `timeout_sec` passed; answers what arrived.
    std::vector<std::string> wait_bot_texts(const std::string& token, long long chat_id, std::size_t count,
                                            double timeout_sec = 20.0);

  private:
    platform::Child child_;
    int port_ = 0;
    bool ok_ = false;
    std::string error_;
};

} // namespace dz::testing
