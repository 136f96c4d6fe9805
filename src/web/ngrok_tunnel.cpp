/*
 * Checks whether an ngrok client with an account is available, reads its auth token from
 * configuration text and its public address from log lines, and starts it as a child program
 * through `TunnelClient`. Each log line that announces a tunnel is passed to the address callback,
 * and each exit of the child to the drop callback, together with whether it is being restarted.
 */
#include "web/ngrok_tunnel.hpp"

#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace dz::web {

namespace {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Where the client keeps its configuration on Linux: the current layout first, then the older one.
std::vector<std::filesystem::path> ngrok_config_files() {
    std::vector<std::filesystem::path> out;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // The XDG location is listed only when the variable is set and non-empty; both home locations
    // are always listed.
    if (xdg && *xdg) out.push_back(std::filesystem::path(xdg) / "ngrok" / "ngrok.yml");
    out.push_back(home_dir() / ".config" / "ngrok" / "ngrok.yml");
    out.push_back(home_dir() / ".ngrok2" / "ngrok.yml");
    return out;
}

} // namespace

std::string ngrok_config_authtoken(std::string_view config_text) {
    for (const auto& raw : split(config_text, '\n')) {
        std::string line = trim(raw);
        if (line.rfind("authtoken:", 0) != 0) continue;
        // The 10 skipped characters are "authtoken:"; quotes are stripped only in a matching pair,
        // so `authtoken: "abc"` gives abc, and the first non-empty value wins.
        std::string value = trim(line.substr(10));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = trim(value.substr(1, value.size() - 2));
        if (!value.empty()) return value;
    }
    return "";
}

bool can_use_ngrok_account() {
    if (platform::program_path("ngrok").empty()) return false;
    const char* env = std::getenv("NGROK_AUTHTOKEN");
    // The environment variable is checked first; a value made only of whitespace counts as no
    // token.
    if (env && !trim(env).empty()) return true;
    try {
        for (const auto& file : ngrok_config_files())
            if (!ngrok_config_authtoken(read_text(file)).empty()) return true;
    } catch (...) {
    }
    return false;
}

std::string ngrok_public_url(std::string_view line) {
    if (line.find("started tunnel") == std::string_view::npos) return "";
    std::size_t at = line.find("url=");
    if (at == std::string_view::npos) return "";
    std::string_view rest = line.substr(at + 4);
    std::string url(rest.substr(0, rest.find_first_of(" \t\"")));
    return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0 ? url : "";
}

std::unique_ptr<TunnelClient> start_ngrok_tunnel(int local_port,
                                                 std::function<void(const std::string&)> on_address,
                                                 std::function<void(bool restarting)> on_drop,
                                                 std::string& error) {
    std::string ngrok = platform::program_path("ngrok");
    if (ngrok.empty()) {
        error = "no ngrok program on the search path";
        return nullptr;
    }
    TunnelClientOptions opts;
    opts.label = "ngrok";
    // The logfmt log on stdout gives the key=value lines that `ngrok_public_url` reads.
    opts.argv = {ngrok, "http", "127.0.0.1:" + std::to_string(local_port), "--log=stdout",
                 "--log-format=logfmt"};
    opts.on_line = [on_address](const std::string& line) {
        std::string url = ngrok_public_url(line);
        if (!url.empty() && on_address) on_address(url);
        // Every line gets `keep_going`, whether or not it carried an address.
        return LineVerdict::keep_going;
    };
    // The exit code is ignored; only the restarting flag is passed on.
    opts.on_exit = [on_drop](int, bool restarting) {
        if (on_drop) on_drop(restarting);
    };
    auto client = std::make_unique<TunnelClient>(std::move(opts));
    // When starting fails, `start` has filled `error` and the caller gets null.
    if (!client->start(error)) return nullptr;
    return client;
}

} // namespace dz::web
