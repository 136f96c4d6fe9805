#pragma once
// Digests, random bytes and constant-time comparison from OpenSSL's libcrypto, which is loaded on first
// use: a command-line run that hashes nothing does not map it at all.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace dz {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view data);
// The first `hex_chars` lower-case hexadecimal characters of the SHA-256 digest (all 64 by default).
std::string sha256_hex(std::string_view data, std::size_t hex_chars = 64);
// MD5, for names other programs derive with it (never for security).
using Md5Digest = std::array<unsigned char, 16>;
Md5Digest md5(std::string_view data);
// Fills `out` from the system's secure random source; false when none answered.
bool random_bytes(unsigned char* out, std::size_t size);
// Equality of two secrets whose timing shows neither the position of the first difference nor the length.
bool constant_time_equal(std::string_view a, std::string_view b);
// Standard base64 (with padding) of `data`.
std::string base64_encode(std::string_view data);

} // namespace dz
