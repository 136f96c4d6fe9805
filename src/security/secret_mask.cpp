// Masking of secrets in texts.
#include "security/secret_mask.hpp"

#include "core/regex.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <vector>

namespace dz::security {

namespace {

// One masking rule: a case-insensitive regex and the capture group whose text is replaced, so key
// names, flags and URL prefixes stay readable.
struct SecretPattern {
    const char* regex;
    std::size_t group; // the group holding the secret (0: the whole match)
};

constexpr SecretPattern kSecretPatterns[] = {
    {R"((authorization\s*["']?\s*[:=]\s*["']?\s*(?:bearer\s+|basic\s+|token\s+|bot\s+)?)([^\s"'&,;}]+))", 2},
    {R"(((?:api[_-]?key|access[_-]?token|auth[_-]?token|bot[_-]?token|refresh[_-]?token|client[_-]?secret|)"
     R"(token|secret|password|passwd|pwd)["']?\s*[:=]\s*["']?)([^\s"'&,;}]+))",
     2},
    {R"((--?(?:token|password|passwd|api-key|apikey|secret|auth-token)(?:=|\s+)["']?)([^\s"'&,;]+))", 2},
    {R"((://[^/\s:@]+:)([^@\s/]+)(?=@))", 2},
    {R"(\b(?:sk-[A-Za-z0-9_-]{16,}|gsk_[A-Za-z0-9]{16,}|AIza[0-9A-Za-z_-]{20,}|xox[abpr]-[A-Za-z0-9-]{10,}|)"
     R"(gh[pousr]_[A-Za-z0-9]{20,}|\d{6,}:[A-Za-z0-9_-]{30,}))",
     0},
};

// Compiled once on first use and shared by every later call.
const std::vector<std::pair<Regex, std::size_t>>& secret_patterns() {
    static const auto compiled = [] {
        std::vector<std::pair<Regex, std::size_t>> out;
        for (const auto& p : kSecretPatterns)
            out.emplace_back(Regex(p.regex, Regex::icase), p.group);
        return out;
    }();
    return compiled;
}

} // namespace

// Lengths count code points after trimming; e.g. "abcdefgh" with head 1, tail 2 (8 > 4) gives
// "a*****gh", while a value no longer than max(4, head + tail) becomes all stars.
std::string mask_secret_text(std::string_view value, std::size_t head, std::size_t tail) {
    std::string text = trim(value);
    if (text.empty()) return "";
    std::size_t len = cp_len(text);
    if (len <= std::max<std::size_t>(4, head + tail)) return std::string(len, '*');
    // Even with head 0 one leading code point is shown, and the star count never falls below four.
    std::size_t keep_head = std::max<std::size_t>(1, head);
    std::size_t stars = std::max<std::size_t>(4, len - head - tail); // len > head + tail here
    return cp_prefix(text, keep_head) + std::string(stars, '*') +
           (tail ? cp_suffix(text, tail) : std::string());
}

std::string mask_secrets_in_text(std::string_view input) {
    std::string text(input);
    // Each pattern runs over the text the previous pattern produced, so later patterns see earlier
    // masks.
    for (const auto& [regex, group] : secret_patterns()) {
        auto matches = regex.find_all(text);
        if (matches.empty()) continue;
        std::string out;
        std::size_t pos = 0;
        for (const auto& m : matches) {
            // A match without the chosen group leaves its text as it was.
            if (!m.has(group)) continue;
            const auto& g = m.groups[group];
            // A group starting before the end of the last replaced one is skipped, so overlapping
            // matches never splice the same text twice.
            if (g.begin < pos) continue;
            out.append(text, pos, g.begin - pos);
            out += mask_secret_text(g.text);
            pos = g.end;
        }
        out.append(text, pos, std::string::npos);
        text = std::move(out);
    }
    return text;
}

} // namespace dz::security
