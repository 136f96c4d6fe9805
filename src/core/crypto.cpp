#include "core/crypto.hpp"
#include "core/content_hash.hpp"
#include "core/lazy_library.hpp"

// The one-call digest functions go through OpenSSL's provider machinery, whose first use reads the
// configuration file and sets up every algorithm (about a millisecond and a half); the plain SHA-256
// functions need none of it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace dz {

namespace {

struct CryptoApi {
    int (*sha256_init)(SHA256_CTX*);
    int (*sha256_update)(SHA256_CTX*, const void*, std::size_t);
    int (*sha256_final)(unsigned char*, SHA256_CTX*);
    unsigned char* (*sha1)(const unsigned char*, std::size_t, unsigned char*);
    unsigned char* (*md5)(const unsigned char*, std::size_t, unsigned char*);
    int (*rand_bytes)(unsigned char*, int);
    int (*memcmp)(const void*, const void*, std::size_t);
    int (*encode_block)(unsigned char*, const unsigned char*, int);
};

const CryptoApi& crypto_api() {
    static const CryptoApi api = [] {
        static LazyLibrary lib("libcrypto.so.3");
        CryptoApi a{};
        // A function the library lacks stays null; the operations that need it report it.
        lib.bind(a.sha256_init, "SHA256_Init");
        lib.bind(a.sha256_update, "SHA256_Update");
        lib.bind(a.sha256_final, "SHA256_Final");
        lib.bind(a.sha1, "SHA1");
        lib.bind(a.md5, "MD5");
        lib.bind(a.rand_bytes, "RAND_bytes");
        lib.bind(a.memcmp, "CRYPTO_memcmp");
        lib.bind(a.encode_block, "EVP_EncodeBlock");
        return a;
    }();
    return api;
}

[[noreturn]] void missing(const char* what) {
    throw std::runtime_error(std::string("libcrypto.so.3 is not available: ") + what);
}

} // namespace

Sha256Digest sha256(std::string_view data) {
    const CryptoApi& api = crypto_api();
    if (!api.sha256_init || !api.sha256_update || !api.sha256_final) missing("SHA-256");
    SHA256_CTX ctx;
    Sha256Digest out{};
    api.sha256_init(&ctx);
    api.sha256_update(&ctx, data.data(), data.size());
    api.sha256_final(out.data(), &ctx);
    return out;
}

std::string sha256_hex(std::string_view data, std::size_t hex_chars) {
    static constexpr char kHex[] = "0123456789abcdef";
    const Sha256Digest digest = sha256(data);
    std::string out;
    for (unsigned char byte : digest) {
        if (out.size() >= hex_chars) break;
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 15]);
    }
    if (out.size() > hex_chars) out.resize(hex_chars);
    return out;
}

std::string sha1_hex(std::string_view data, std::size_t hex_chars) {
    static constexpr char kHex[] = "0123456789abcdef";
    const CryptoApi& api = crypto_api();
    if (!api.sha1) missing("SHA-1");
    unsigned char digest[20];
    api.sha1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    std::string out;
    for (unsigned char byte : digest) {
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 15]);
    }
    if (out.size() > hex_chars) out.resize(hex_chars);
    return out;
}

Md5Digest md5(std::string_view data) {
    const CryptoApi& api = crypto_api();
    if (!api.md5) missing("MD5");
    Md5Digest out{};
    api.md5(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
    return out;
}

bool random_bytes(unsigned char* out, std::size_t size) {
    const CryptoApi& api = crypto_api();
    if (api.rand_bytes && size <= 0x7fffffff && api.rand_bytes(out, static_cast<int>(size)) == 1) return true;
    // The kernel's source is what OpenSSL seeds from; it serves when the library is missing.
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = getrandom(out + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Digests of equal size are compared, so the secret's length does not show in the timing either.
    const Sha256Digest da = sha256(a);
    const Sha256Digest db = sha256(b);
    const CryptoApi& api = crypto_api();
    if (api.memcmp) return api.memcmp(da.data(), db.data(), da.size()) == 0;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < da.size(); ++i)
        diff |= static_cast<unsigned char>(da[i] ^ db[i]);
    return diff == 0;
}

std::string base64_encode(std::string_view data) {
    const CryptoApi& api = crypto_api();
    if (!api.encode_block) missing("base64");
    std::string out;
    // EVP_EncodeBlock takes an int length: large inputs go in chunks of whole 3-byte groups.
    constexpr std::size_t kChunk = 3 * (1 << 20);
    for (std::size_t pos = 0; pos < data.size(); pos += kChunk) {
        std::string_view part = data.substr(pos, kChunk);
        std::size_t start = out.size();
        out.resize(start + 4 * ((part.size() + 2) / 3) + 1);
        int n = api.encode_block(reinterpret_cast<unsigned char*>(out.data() + start),
                                 reinterpret_cast<const unsigned char*>(part.data()),
                                 static_cast<int>(part.size()));
        out.resize(start + static_cast<std::size_t>(n));
    }
    return out;
}

} // namespace dz
