#pragma once
// Masking of secrets in texts that leave the process (log lines, results shown to models and users).
#include <string>
#include <string_view>

namespace dz::security {

// The masking rule: trimmed; empty stays empty; up to max(4, head + tail) characters become one "*" each;
// otherwise the first max(1, head) characters, max(4, length - head - tail) "*" and the last `tail`.
std::string mask_secret_text(std::string_view value, std::size_t head = 4, std::size_t tail = 2);

// Masks the values of secret-looking fields inside free text: Authorization headers, token / key /
// password / secret assignments and options, passwords in URLs, and well-known key shapes.
std::string mask_secrets_in_text(std::string_view text);

} // namespace dz::security
