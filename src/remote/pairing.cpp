/*
 * Keeps the pending pairing codes of chats in a list guarded by one mutex. code_for issues a code
 * or reuses a chat's existing one, and redeem consumes a matching code. Before their work,
 * code_for, redeem and pending drop codes that expired or whose issue time lies ahead of the
 * clock. Codes are six digits drawn from the system random source.
 */
#include "remote/pairing.hpp"

#include "core/crypto.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <chrono>

namespace dz::remote {

namespace {

double system_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

} // namespace

std::string random_pairing_code() {
    // Rejection sampling keeps every digit equally likely.
    std::string code;
    while (code.size() < 6) {
        unsigned char bytes[16];
        if (!random_bytes(bytes, sizeof bytes)) return "";
        for (unsigned char b : bytes)
            if (b < 250 && code.size() < 6) code.push_back(static_cast<char>('0' + b % 10));
    }
    return code;
}

PairingBook::PairingBook(Clock clock) : clock_(clock ? std::move(clock) : Clock(system_seconds)) {}

void PairingBook::drop_expired() {
    const double now = clock_();
    std::erase_if(pending_, [&](const PendingPairing& p) {
        return now - p.issued_at >= kPairingCodeLifetimeSec || now < p.issued_at;
    });
}

std::string PairingBook::code_for(const std::string& chat_id) {
    std::lock_guard lock(mu_);
    drop_expired();
    for (const auto& p : pending_)
        if (p.chat_id == chat_id) return p.code;
    std::string code;
    // A fresh code never equals another pending one, so a redeemed code names exactly one chat.
    for (int attempt = 0; attempt < 8 && code.empty(); ++attempt) {
        code = random_pairing_code();
        if (code.empty()) return "";
        for (const auto& p : pending_)
            if (p.code == code) code.clear();
    }
    if (code.empty()) return "";
    // Entries are appended in issue order, so with eight pending the first, oldest one is dropped.
    if (pending_.size() >= kPairingMaxPending) pending_.erase(pending_.begin());
    pending_.push_back({chat_id, code, clock_()});
    return code;
}

std::optional<std::string> PairingBook::redeem(const std::string& code_in) {
    const std::string code = trim(code_in);
    std::lock_guard lock(mu_);
    drop_expired();
    if (code.empty()) return std::nullopt;
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        // Each comparison uses constant_time_equal.
        if (!constant_time_equal(it->code, code)) continue;
        std::string chat_id = it->chat_id;
        pending_.erase(it);
        return chat_id;
    }
    return std::nullopt;
}

std::vector<PendingPairing> PairingBook::pending() {
    std::lock_guard lock(mu_);
    drop_expired();
    return pending_;
}

void PairingBook::clear() {
    std::lock_guard lock(mu_);
    pending_.clear();
}

} // namespace dz::remote
