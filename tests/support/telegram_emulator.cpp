/*
 * Runs the emulator script under node on a port from unused_loopback_port() and drives it over
 * HTTP as the chat's user. The constructor never throws: failures go to error_ with ok_ left
 * false, and it waits up to 30 s for "ready" on the child's output. The bot's messages are read
 * through /getUpdates, which wait_bot_texts() polls every 50 ms.
 */
#include "support/telegram_emulator.hpp"

#include "core/http.hpp"
#include "support/http_server.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace dz::testing {

namespace {

std::string source_dir() {
    const char* dir = std::getenv("DOZUDE_SOURCE_DIR");
    // An empty DOZUDE_SOURCE_DIR counts as unset; the fallback is two folders above the
    // compiled-in support folder.
    return dir && *dir ? dir : DOZUDE_SUPPORT_SOURCE_DIR "/../..";
}

} // namespace

TelegramEmulator::TelegramEmulator() {
    const std::string node = platform::program_path("node");
    const std::filesystem::path root = source_dir();
    // Without node or the npm package nothing is spawned, and port_ stays 0 with ok_ false.
    if (node.empty() || !std::filesystem::exists(root / "node_modules/telegram-test-api")) {
        error_ = "node or telegram-test-api is missing: run scripts/setup";
        return;
    }
    port_ = unused_loopback_port();
    platform::SpawnOptions opts;
    opts.argv = {node, (root / "tests/support/telegram_emulator.js").string(), std::to_string(port_)};
    opts.cwd = root;
    opts.pipe_stdin = true;
    // stderr is merged into stdout, so the "ready" scan below also sees error output, which goes
    // into error_ when startup fails.
    opts.merge_stderr = true;
    if (!child_.spawn(opts, error_)) return;
    // Wait for "ready" on its output.
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && out.find("ready") == std::string::npos) {
        pollfd p{child_.stdout_fd(), POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[512];
        ssize_t n = read(child_.stdout_fd(), buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ok_ = out.find("ready") != std::string::npos;
    if (!ok_) error_ = "the emulator did not start: " + out;
}

TelegramEmulator::~TelegramEmulator() {
    if (child_.pid() > 0) child_.kill_group(2.0);
}

std::string TelegramEmulator::api_base() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

bool TelegramEmulator::user_says(const std::string& token, long long chat_id, const std::string& text) {
    // date is the current Unix time in seconds. The chat id also serves as the sender's user id,
    // as in a private chat.
    Json message = {{"botToken", token},
                    {"date", static_cast<long long>(std::time(nullptr))},
                    {"text", text},
                    {"from", {{"id", chat_id}, {"first_name", "Tester"}, {"is_bot", false}}},
                    {"chat", {{"id", chat_id}, {"first_name", "Tester"}, {"type", "private"}}}};
    http::Response r = http::post_json(api_base() + "/sendMessage", message.dump(), {}, 10);
    return r.ok && r.status == 200;
}

std::vector<std::string> TelegramEmulator::bot_texts(const std::string& token, long long chat_id) {
    http::Response r = http::post_json(api_base() + "/getUpdates",
                                       Json{{"token", token}, {"chatId", chat_id}}.dump(), {}, 10);
    std::vector<std::string> texts;
    std::optional<Json> doc = parse_json(r.body);
    if (!doc || !doc->contains("result") || !(*doc)["result"].is_array()) return texts;
    for (const auto& update : (*doc)["result"])
        texts.push_back(update.value("message", Json::object()).value("text", ""));
    return texts;
}

std::vector<std::string> TelegramEmulator::wait_bot_texts(const std::string& token, long long chat_id,
                                                          std::size_t count, double timeout_sec) {
    std::vector<std::string> all;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
    while (all.size() < count && std::chrono::steady_clock::now() < deadline) {
        // Texts from each round are appended, so the result can exceed count when several arrive
        // in one round, and falls short when the deadline passes.
        for (auto& t : bot_texts(token, chat_id))
            all.push_back(std::move(t));
        if (all.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return all;
}

} // namespace dz::testing
