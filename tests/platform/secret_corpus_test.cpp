// The secret check over a generated corpus: every record that holds a piece of a key in a form
// the check reads (16 characters or more, any disguise, encoding, nesting, wrap, UTF-16 or UTF-32
// with zero padding, fixed-width cells) is found, and its redaction leaves nothing the check finds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/known_secrets.hpp"
#include "support/encodings.hpp"
#include "support/secret_corpus.hpp"

namespace zv::platform {
namespace {

const std::vector<std::string> kKeys = {"sk-CANARY_ENVKEY_a1b2c3d4e5f6g7h8",
                                        "sk-ant-api03-Qw9xZr4TbN7mKp2VcL8sHd5Fj3Gy6Ue1",
                                        "Xk29Jd84Lm57Nq13Pv68Rt02Wz"};

class SecretCorpus : public ::testing::Test {
  protected:
    void SetUp() override { forget_secrets(); }
    void TearDown() override { forget_secrets(); }
};

TEST_F(SecretCorpus, EveryRecordHoldingAPieceIsFoundAndRedactedClean) {
    std::size_t keyed = 0, flagged = 0, unkeyed = 0;
    for (std::size_t k = 0; k < kKeys.size(); ++k) {
        forget_secrets();
        remember_secret(kKeys[k], "api_key");
        const auto records = zv::test::secret_corpus(kKeys[k], 1500, 99 + k);
        for (std::size_t n = 0; n < records.size(); ++n) {
            const auto& r = records[n];
            const bool found = holds_known_secret(r.text);
            if (!r.keyed) {
                ++unkeyed;
                flagged += found;
                continue;
            }
            ++keyed;
            ASSERT_TRUE(found) << "record " << n << " of key " << k << ": " << r.kind;
            const auto red = redact_known_secrets(r.text);
            ASSERT_TRUE(red) << "record " << n << " of key " << k << ": " << r.kind;
            ASSERT_FALSE(holds_known_secret(*red))
                << "record " << n << " of key " << k << ": " << r.kind;
        }
    }
    EXPECT_GT(keyed, 3000u);
    // A piece too short is seldom taken for a key (a few do hold more of it by chance: a
    // 15-character piece next to a prefix, a decoding that reads on into its neighbours).
    EXPECT_LT(flagged * 10, unkeyed) << flagged << " of " << unkeyed;
}

// UTF-32 behind zero padding, as a test fixture holds it: base64 of twelve zero bytes and the
// text, and the same text in fixed-width cells of a string array, raw, in base64 and in hex.
TEST_F(SecretCorpus, Utf32BehindPaddingAndInCellsIsFound) {
    const std::string key = kKeys[0];
    remember_secret(key, "api_key");
    using zv::test::corpus_detail::hex;
    using zv::test::corpus_detail::utf32;
    const std::string padded = std::string(12, '\0') + utf32("api_key = " + key, true);
    EXPECT_TRUE(holds_known_secret("fixture: " + zv::test::base64(padded)));
    for (bool big : {false, true}) {
        for (std::size_t width : {48u, 64u, 100u, 256u}) {
            std::string cells;
            for (const std::string& s : {std::string("alpha"), "api_key = " + key,
                                         std::string("omega")}) {
                std::string cell = utf32(s, !big);
                cell.resize(width * 4, '\0');
                cells += cell;
            }
            SCOPED_TRACE(std::to_string(width) + (big ? " big-endian" : " little-endian"));
            EXPECT_TRUE(holds_known_secret(cells));
            EXPECT_TRUE(holds_known_secret(zv::test::base64(cells)));
            EXPECT_TRUE(holds_known_secret(hex(cells)));
            const auto red = redact_known_secrets(cells);
            ASSERT_TRUE(red);
            EXPECT_FALSE(holds_known_secret(*red));
        }
    }
}

}  // namespace
}  // namespace zv::platform
