#include "exec/secret_files.hpp"

#include "core/paths.hpp"
#include "platform/plugins.hpp"

#include <array>
#include <span>
#include <string_view>
#include <sys/stat.h>

namespace dz::exec {

namespace {

// Beside the executable: the provider file and the legacy single-key file.
constexpr std::array<std::string_view, 2> kBaseSecrets = {"apikey.json", "GroqAPIkey.txt"};
// In the data directory: every configuration file that holds a token, a secret or a security switch, and
// the one that moves the work root (written there, it would widen the writable area to anything).
constexpr std::array<std::string_view, 9> kDataSecrets = {
    "security_policy.json", "web_security.json", "telegram_remote.json",
    "remote_channels.json", "mcp_servers.json",  "esp_devices.json",
    "apikey.json",          "GroqAPIkey.txt",    "runtime_paths.json"};

// "apikey.json", "apikey.json.bak", "apikey.json.123.abc.tmp", "apikey.json.lock", ...
bool names_secret(const std::string& file_name, std::string_view secret) {
    if (file_name.size() < secret.size() || file_name.compare(0, secret.size(), secret) != 0) return false;
    return file_name.size() == secret.size() || file_name[secret.size()] == '.';
}

bool same_inode(const struct stat& a, const std::filesystem::path& p) {
    struct stat b {};
    return ::stat(p.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

std::optional<std::string> secret_file_name(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    const fs::path real = canonical_or_lexical(path);
    const fs::path parent = real.parent_path();
    const std::string name = real.filename().string();

    struct Group {
        fs::path dir;
        std::span<const std::string_view> names;
    };
    const std::array<Group, 2> groups = {{
        {canonical_or_lexical(base_dir()), kBaseSecrets},
        {canonical_or_lexical(data_dir()), kDataSecrets},
    }};

    for (const auto& g : groups)
        if (parent == g.dir)
            for (auto secret : g.names)
                if (names_secret(name, secret)) return std::string(secret);

    // A hard link elsewhere is the same file under another name.
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) return std::nullopt;
    for (const auto& g : groups)
        for (auto secret : g.names) {
            fs::path file = g.dir / std::string(secret);
            if (same_inode(st, file) || same_inode(st, fs::path(file.string() + ".bak")))
                return std::string(secret);
        }
    return std::nullopt;
}

std::optional<std::string> secret_refusal(const std::filesystem::path& path) {
    if (auto name = secret_file_name(path))
        return "access to " + *name +
               " is refused: it holds secrets or security settings; change it through settings";
    const auto real = canonical_or_lexical(path);
    for (const auto& dir : platform::plugin_search_dirs()) {
        const auto plugins = canonical_or_lexical(dir);
        if (path_within(real, plugins))
            return "access to " + plugins.string() + " is refused: it holds the program's own code";
    }
    return std::nullopt;
}

} // namespace dz::exec
