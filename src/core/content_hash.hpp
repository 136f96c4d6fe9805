#pragma once
// Short content ids from SHA-1 (not for security): lower-case hex cut to `hex_chars`.
#include <string>
#include <string_view>

namespace dz {

std::string sha1_hex(std::string_view data, std::size_t hex_chars = 40);

} // namespace dz
