#pragma once
// The Telegram bot: a long-poll loop over `getUpdates`, one bound chat, a few slash commands answered
// here, every other text passed to the conversation pipeline as a `telegram_chat` request.
//
// A bot without a bound chat binds none by itself: it answers every chat with a pairing code and does
// nothing else, and the user binds a chat on this machine (`confirm_pairing`) or by setting
// `allowed_chat_id`.
#include "core/json.hpp"
#include "remote/pairing.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace dz::remote {

inline constexpr const char* kNotAllowedText = "This chat_id is not allowed for remote control.";
inline constexpr std::size_t kReplyJsonLimit = 1200;

// What the bot needs from the layers above it; the app builds it.
struct TelegramBotServices {
    // The conversation pipeline: (prompt, execute actions) -> the reply document.
    std::function<Json(const std::string& prompt, bool execute)> chat;
    // (active provider, its model).
    std::function<std::pair<std::string, std::string>()> provider_model;
    // The public web address, else the local one.
    std::function<std::string()> web_url;
};

struct TelegramLoopTiming {
    double idle_sec = 3.0;  // disabled or no token
    double retry_sec = 8.0; // after a failed round
    // A round without updates that came back sooner than this waits for the rest: a server that does not
    // hold the long poll would otherwise be asked again and again at full speed.
    double min_empty_round_sec = 1.0;
    int long_poll_sec = 20;
};

std::string telegram_help_text();
std::string telegram_status_text(const Json& settings,
                                 const std::pair<std::string, std::string>& provider_model,
                                 const std::string& web_url);

class TelegramBot {
  public:
    explicit TelegramBot(TelegramBotServices services, TelegramLoopTiming timing = {},
                         PairingBook::Clock clock = {});
    ~TelegramBot();
    TelegramBot(const TelegramBot&) = delete;
    TelegramBot& operator=(const TelegramBot&) = delete;

    // One round of the loop: load the settings, fetch the updates, handle them, store the offset.
    // Answers how many updates the round handled; -1 when it did not poll (disabled or no token), -2
    // when it failed (the error is logged).
    int poll_once();
    // Answers one incoming message (command, pairing or chat request) with the settings of the round.
    void handle_message(const Json& message, const Json& settings);

    // Starts the loop on its own thread, once; a second call while it runs does nothing.
    void start();
    void stop(); // ends the loop at its next wait (a long poll in flight finishes first)
    bool running() const { return running_; }

    // The chats waiting for a binding, with their codes (for this machine's eyes only).
    Json pairing_view();
    // Binds the chat whose pairing code this is: (true, message) or (false, reason).
    OpResult confirm_pairing(const std::string& code);

  private:
    void loop();
    bool wait_for(double seconds); // false when stopped
    void reply(const Json& settings, const std::string& chat_id, const std::string& text);

    TelegramBotServices services_;
    TelegramLoopTiming timing_;
    PairingBook pairing_;
    std::mutex mu_; // guards the thread, stop_requested_ and running_
    std::condition_variable cv_;
    bool stop_requested_ = false;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

} // namespace dz::remote
