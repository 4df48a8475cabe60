// SHA-256 against published vectors and against OpenSSL on random texts fed in random pieces; the
// plain and the processor-instruction block functions against each other; base64 both ways.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <random>
#include <string>

#include "runtime/base64.hpp"
#include "runtime/sha256.hpp"

namespace {

std::string openssl_hex(const std::string& text) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
    zv::Sha256::Digest d;
    std::copy(md, md + 32, d.begin());
    return zv::hex(d);
}

TEST(Sha256, PublishedVectors) {
    struct Case {
        std::string text, digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(zv::hex(zv::sha256(c.text)), c.digest) << c.text.size();
    EXPECT_EQ(zv::hex(zv::sha256("abc"), 8), "ba7816bf8f01cfea");
}

TEST(Sha256, MatchesOpenSslWhateverThePieces) {
    std::mt19937 rng(5);
    for (int round = 0; round < 300; ++round) {
        // Every length around the block and padding edges, then longer texts.
        std::size_t len = round < 200 ? round : rng() % 20'000;
        std::string text(len, '\0');
        for (auto& ch : text) ch = static_cast<char>(rng());
        zv::Sha256 h;
        for (std::size_t at = 0; at < len;) {
            std::size_t piece = std::min<std::size_t>(len - at, rng() % 150);
            h.update(text.data() + at, piece);
            at += piece;
        }
        EXPECT_EQ(zv::hex(h.finish()), openssl_hex(text)) << "length " << len;
    }
}

TEST(Sha256, BlockFunctionsAgree) {
    std::mt19937 rng(9);
    std::string data(64 * 40, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    std::uint32_t plain[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::uint32_t hard[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    zv::detail::sha256_blocks_portable(plain, bytes, 40);
    if (!zv::detail::sha256_blocks_hardware(hard, bytes, 40))
        GTEST_SKIP() << "this processor has no SHA instructions";
    EXPECT_TRUE(std::equal(plain, plain + 8, hard));
}

TEST(Base64, RoundTripsAndRefusesMalformedText) {
    EXPECT_EQ(zv::base64_encode(""), "");
    EXPECT_EQ(zv::base64_encode("f"), "Zg==");
    EXPECT_EQ(zv::base64_encode("fooba"), "Zm9vYmE=");
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(zv::base64_decode(zv::base64_encode(all)), all);
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9v!A==", "=Zm9"})
        EXPECT_FALSE(zv::base64_decode(bad)) << bad;
}

}  // namespace
