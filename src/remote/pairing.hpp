#pragma once
// Pairing codes of an unbound Telegram bot. A chat that writes to a bot with no bound chat gets a short
// random code; the user binds that chat by entering the code on this machine. Codes are single use and
// expire after ten minutes, and only a few chats are remembered at once.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dz::remote {

inline constexpr double kPairingCodeLifetimeSec = 600.0;
inline constexpr std::size_t kPairingMaxPending = 8;

struct PendingPairing {
    std::string chat_id;
    std::string code;
    double issued_at = 0; // seconds since the epoch
};

class PairingBook {
  public:
    using Clock = std::function<double()>;
    explicit PairingBook(Clock clock = {});

    // The code for `chat_id`: its pending code while that is valid, else a new one (the oldest pending
    // chat is forgotten when too many wait). Empty when no random source answered.
    std::string code_for(const std::string& chat_id);
    // The chat whose valid code this is; the code is used up. Nothing for unknown or expired codes.
    std::optional<std::string> redeem(const std::string& code);
    std::vector<PendingPairing> pending();
    void clear();

  private:
    void drop_expired();
    Clock clock_;
    std::mutex mu_;
    std::vector<PendingPairing> pending_;
};

// Six random decimal digits, or "" when the system's random source failed.
std::string random_pairing_code();

} // namespace dz::remote
