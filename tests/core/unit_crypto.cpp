/*
 * Checks the hashing, random, comparison and encoding helpers against fixed expected values. These
 * cover hex digests with optional truncation, random buffers that must all differ, equality over
 * strings of mixed length, and base64 output including padding and a multi-megabyte input.
 */
#include "core/crypto.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(Crypto, Sha256MatchesKnownDigests) {
    const struct {
        std::string input;
        const char* hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Two blocks: the padding spills into a second block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // Embedded NUL bytes are hashed, not taken as the end of the text.
        {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dz::sha256_hex(c.input), c.hex) << c.input;
    // The second argument counts hex characters, not bytes: 7 yields an odd-length prefix of the
    // full digest.
    EXPECT_EQ(dz::sha256_hex("abc", 16), "ba7816bf8f01cfea");
    EXPECT_EQ(dz::sha256_hex("abc", 7), "ba7816b");
}

TEST(Crypto, RandomBytesDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        // The buffer starts zeroed, so a call that filled nothing would leave equal strings and
        // shrink the set below 8.
        std::string buf(16, '\0');
        ASSERT_TRUE(dz::random_bytes(reinterpret_cast<unsigned char*>(buf.data()), buf.size()));
        seen.insert(buf);
    }
    EXPECT_EQ(seen.size(), 8u);
}

TEST(Crypto, ConstantTimeEqual) {
    const struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {{"same", "same", true}, {"same", "sane", false}, {"same", "same-but-longer", false},
                 {"", "", true},         {"", "x", false},        {"token\n", "token", false}};
    // Lengths that differ, even by a trailing newline, must compare unequal.
    for (const auto& c : cases)
        EXPECT_EQ(dz::constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Crypto, Base64MatchesTheStandardAlphabetAndPadding) {
    const struct {
        std::string input;
        const char* encoded;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\xfe>?", 5), "AP/+Pj8="}, // both non-alphanumeric characters of the alphabet
    };
    for (const auto& c : cases)
        EXPECT_EQ(dz::base64_encode(c.input), c.encoded) << c.input;
    // Longer than one chunk handed to the library: no line breaks, no padding inside.
    std::string big(3 * (1 << 20) + 4, 'a');
    std::string enc = dz::base64_encode(big);
    // Here big.size() is 3145732, so the expected length is 4 * 1048578 = 4194312. 3145732 leaves
    // a remainder of 1 byte mod 3, which produces exactly two '=' at the very end.
    EXPECT_EQ(enc.size(), 4 * ((big.size() + 2) / 3));
    EXPECT_EQ(enc.find('\n'), std::string::npos);
    EXPECT_EQ(enc.find('='), enc.size() - 2);
}

} // namespace
