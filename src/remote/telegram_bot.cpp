/*
 * Runs the Telegram remote on a background thread that repeatedly calls poll_once. Each round
 * reloads the settings file, long-polls getUpdates from the stored offset, hands each message to
 * handle_message and then stores the highest update id. Only the bound chat is served; while none
 * is bound, every chat gets a code from the PairingBook, and confirm_pairing turns a redeemed code
 * into the bound chat id through set_remote_control_config. start, stop and loop share mu_, cv_,
 * stop_requested_ and running_. stop waits up to 2 s for the loop to end before it joins or
 * detaches the thread.
 */
#include "remote/telegram_bot.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "remote/telegram_api.hpp"
#include "remote/telegram_settings.hpp"

#include <chrono>
#include <pthread.h>
#include <stdexcept>

namespace dz::remote {

namespace {

// The steady clock keeps the empty-round pause unaffected by wall-clock changes.
double seconds_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// An integer id and a string id both end up as the same text that allowed_chat_id is compared
// with. A missing chat or id gives "", which handle_message drops without replying.
std::string chat_id_of(const Json& message) {
    const Json* chat = json_get(message, "chat");
    const Json* id = chat ? json_get(*chat, "id") : nullptr;
    if (!id || id->is_null()) return "";
    if (id->is_number_integer()) return std::to_string(id->get<long long>());
    if (id->is_string()) return trim(id->get<std::string>());
    return trim(text_form(*id));
}

std::string pairing_text(const std::string& code) {
    return "DozuDE is not connected to a chat yet. Pairing code: " + code +
           "\nEnter this code on the computer running DozuDE to connect this chat. It expires in 10 minutes.";
}

} // namespace

std::string telegram_help_text() {
    return "DozuDE Telegram Remote\n"
           "/help - show commands\n"
           "/status - show current status\n"
           "/web - show web control URL\n"
           "/provider - show current AI provider and model\n"
           "/ask <message> - send a task to DozuDE\n"
           "You can also send plain natural-language instructions.";
}

std::string telegram_status_text(const Json& settings,
                                 const std::pair<std::string, std::string>& provider_model,
                                 const std::string& web_url) {
    std::string bound = json_str(settings, "allowed_chat_id");
    return "Provider: " + provider_model.first + "\nModel: " + provider_model.second + "\nWeb: " + web_url +
           "\nTelegram execute: " + (json_bool(settings, "execute_actions", true) ? "True" : "False") +
           "\nTelegram bound chat: " + (bound.empty() ? "unbound" : bound);
}

TelegramBot::TelegramBot(TelegramBotServices services, TelegramLoopTiming timing, PairingBook::Clock clock)
    : services_(std::move(services)), timing_(timing), pairing_(std::move(clock)) {}

TelegramBot::~TelegramBot() {
    stop();
}

// A failed send throws. Inside poll_once the per-message catch logs it and the round continues;
// confirm_pairing logs it as a warning instead.
void TelegramBot::reply(const Json& settings, const std::string& chat_id, const std::string& text) {
    OpResult r =
        send_telegram_message(json_str(settings, "api_base"), json_str(settings, "bot_token"), chat_id, text);
    if (!r.ok) throw std::runtime_error(text_form(r.result));
}

void TelegramBot::handle_message(const Json& message, const Json& settings) {
    const std::string chat_id = chat_id_of(message);
    const Json* raw_text = json_get(message, "text");
    // A message without string text, or with text that trims to nothing, gets no reply at all.
    const std::string text = raw_text && raw_text->is_string() ? trim(raw_text->get<std::string>()) : "";
    if (chat_id.empty() || text.empty()) return;

    const std::string bound = json_str(settings, "allowed_chat_id");
    // While no chat is bound, every incoming chat, whatever it sends, gets only a pairing code.
    // The code is also logged so that someone at this machine can read it and confirm it.
    if (bound.empty()) {
        std::string code = pairing_.code_for(chat_id);
        if (code.empty()) throw std::runtime_error("no pairing code could be made (random source failed)");
        log_info("[TELEGRAM] pairing code " + code + " for chat_id=" + chat_id +
                     " (enter it on this machine to connect that chat)",
                 "remote");
        reply(settings, chat_id, pairing_text(code));
        return;
    }
    // The comparison is exact text, so allowed_chat_id must be written the same way chat_id_of
    // renders the id, for example "-100123".
    if (bound != chat_id) {
        reply(settings, chat_id, kNotAllowedText);
        return;
    }

    // Commands match case-insensitively and only as the whole trimmed text, so "/status now" goes
    // to the conversation pipeline.
    const std::string lower = to_lower(text);
    if (lower == "/start" || lower == "/help") return reply(settings, chat_id, telegram_help_text());
    // A service that was not provided yields empty strings instead of failing.
    auto provider_model = [&] {
        return services_.provider_model ? services_.provider_model() : std::pair<std::string, std::string>{};
    };
    auto web_url = [&] { return services_.web_url ? services_.web_url() : std::string(); };
    if (lower == "/status")
        return reply(settings, chat_id, telegram_status_text(settings, provider_model(), web_url()));
    if (lower == "/provider") {
        auto [provider, model] = provider_model();
        return reply(settings, chat_id, "Provider: " + provider + "\nModel: " + model);
    }
    if (lower == "/web") return reply(settings, chat_id, web_url());

    // The prefix test uses the lowered text but the cut uses the original, so the prompt keeps its
    // case: "/ASK Hello World" sends "Hello World". rfind(x, 0) == 0 is a starts-with test.
    std::string prompt = text;
    if (lower.rfind("/ask ", 0) == 0)
        prompt = text.substr(5);
    else if (lower.rfind("/chat ", 0) == 0)
        prompt = text.substr(6);
    prompt = trim(prompt);
    if (prompt.empty()) return reply(settings, chat_id, telegram_help_text());
    if (!services_.chat) return reply(settings, chat_id, "conversation pipeline is not available");

    // Whether actions are executed follows this round's settings; the flag defaults to true when
    // it is absent.
    Json answer = services_.chat(prompt, json_bool(settings, "execute_actions", true));
    const Json* reply_text = json_get(answer, "text");
    std::string out = reply_text && reply_text->is_string() ? reply_text->get<std::string>() : "";
    // When the answer has no usable text, the answer document itself is sent, compacted and cut to
    // kReplyJsonLimit (1200) code points.
    if (trim(out).empty()) out = cp_prefix(compact_json(answer), kReplyJsonLimit);
    reply(settings, chat_id, out);
}

int TelegramBot::poll_once() {
    std::string token;
    try {
        // The settings are reloaded every round, so a token, chat or enable change made on this
        // machine takes effect on the next poll.
        Json settings = ensure_telegram_remote_file();
        token = json_str(settings, "bot_token");
        if (!json_bool(settings, "enabled") || token.empty()) return -1;
        // Normalisation guarantees that last_update_id is a non-negative integer, so this get
        // cannot meet a wrong type.
        const long long last = settings["last_update_id"].get<long long>();
        // An offset of last + 1 acknowledges every update up to last, and allowed_updates limits
        // the server to messages.
        Json payload = {{"offset", last + 1},
                        {"timeout", timing_.long_poll_sec},
                        {"allowed_updates", Json::array({"message"})}};
        // The HTTP time-out is the long poll plus 15 s, so the server ends its hold before the
        // client gives up. With the default of 20 s this gives 35 s.
        OpResult r = telegram_api_request(json_str(settings, "api_base"), token, "getUpdates", payload,
                                          timing_.long_poll_sec + 15.0);
        if (!r.ok) throw std::runtime_error(text_form(r.result));
        const Json* updates = json_get(r.result, "result");
        if (!updates || !updates->is_array()) return 0;
        long long highest = last;
        int handled = 0;
        for (const Json& update : *updates) {
            if (!update.is_object()) continue;
            const Json* id = json_get(update, "update_id");
            // An update without an integer id counts as 0: it is handled, but it cannot raise
            // highest.
            const long long update_id = id && id->is_number_integer() ? id->get<long long>() : 0;
            // A server that ignores the offset may send handled updates again.
            if (last > 0 && update_id > 0 && update_id <= last) continue;
            highest = std::max(highest, update_id);
            // The count includes updates that carry no message object, so such a round skips the
            // empty-round pause.
            ++handled;
            const Json* message = json_get(update, "message");
            if (!message || !message->is_object()) continue;
            // A failure here is caught per message, so the rest of the round continues and the
            // offset still moves past the failed message; that message is not retried.
            try {
                handle_message(*message, settings);
            } catch (const std::exception& e) {
                log_error("[TELEGRAM][message_error] " + scrub_telegram_token(e.what(), token), "remote");
            }
        }
        // The round's token goes along, so if the token changed meanwhile the offset is not
        // written into the new bot's settings.
        if (highest > last) store_telegram_update_offset(token, highest);
        return handled;
    } catch (const std::exception& e) {
        log_error("[TELEGRAM][poll_error] " + scrub_telegram_token(e.what(), token), "remote");
        return -2;
    }
}

// With 0 seconds this only reads the flag under the lock.
bool TelegramBot::wait_for(double seconds) {
    std::unique_lock lock(mu_);
    if (seconds > 0)
        cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stop_requested_; });
    return !stop_requested_;
}

void TelegramBot::loop() {
    pthread_setname_np(pthread_self(), "telegram-remote"); // the OS keeps 15 bytes of the name
    while (wait_for(0)) {
        const double started = seconds_now();
        const int handled = poll_once();
        double pause = 0;
        // A positive count leaves the pause at 0, so the next long poll starts at once. For an
        // empty round that returned after 0.3 s, the pause is 0.7 s. After a full 20 s poll the
        // value is negative and wait_for does not wait.
        if (handled == -1)
            pause = timing_.idle_sec;
        else if (handled == -2)
            pause = timing_.retry_sec;
        else if (handled == 0)
            pause = timing_.min_empty_round_sec - (seconds_now() - started);
        if (!wait_for(pause)) break;
    }
    // running_ is cleared and announced under the lock so that stop's timed wait sees the loop has
    // ended and joins the thread.
    std::lock_guard lock(mu_);
    running_ = false;
    cv_.notify_all();
}

void TelegramBot::start() {
    std::lock_guard lock(mu_);
    // A detached thread that is still in its last poll keeps running_ true, so a restart is
    // refused until that thread has left the loop.
    if (running_ || thread_.joinable()) return;
    stop_requested_ = false;
    running_ = true;
    // The thread starts while mu_ is held; its first wait_for blocks until start returns.
    thread_ = std::thread([this] { loop(); });
    log_info("Telegram remote loop started", "remote");
}

void TelegramBot::stop() {
    {
        std::unique_lock lock(mu_);
        if (!thread_.joinable()) return;
        stop_requested_ = true;
        cv_.notify_all();
        // A long poll in flight holds the thread for up to its time-out: the process may end before that.
        cv_.wait_for(lock, std::chrono::seconds(2), [&] { return !running_.load(); });
    }
    // If the loop has not ended within the 2 s, the thread is detached. It still leaves the loop
    // at its next wait_for, because stop_requested_ stays true.
    if (!running_)
        thread_.join();
    else
        thread_.detach();
}

Json TelegramBot::pairing_view() {
    Json out = Json::array();
    for (const auto& p : pairing_.pending())
        out.push_back(Json{{"chat_id", p.chat_id}, {"code", p.code}});
    return out;
}

OpResult TelegramBot::confirm_pairing(const std::string& code) {
    std::optional<std::string> chat_id = pairing_.redeem(code);
    if (!chat_id) return OpResult::failure("pairing code is invalid or expired");
    // Once one chat is bound, the codes still pending for other chats are dropped.
    pairing_.clear();
    // Only allowed_chat_id changes; the other settings stay, and the channels file's Telegram
    // entry follows.
    set_remote_control_config(Json{{"allowed_chat_id", *chat_id}});
    log_info("[TELEGRAM] bound chat_id=" + *chat_id + " by pairing code", "remote");
    // The settings are read again after binding, so the confirmation goes out with the current
    // token and base.
    Json settings = ensure_telegram_remote_file();
    try {
        reply(settings, *chat_id,
              "DozuDE is now connected to this Telegram chat. Send /help to see commands.");
    } catch (const std::exception& e) {
        log_warn("[TELEGRAM][message_error] " +
                     scrub_telegram_token(e.what(), json_str(settings, "bot_token")),
                 "remote");
    }
    return OpResult::success("Telegram chat bound: chat_id=" + *chat_id);
}

} // namespace dz::remote
