// The shared text forms: TOML basic strings, the quoted form of messages, and SipHash.
#include <gtest/gtest.h>

#include "runtime/quoted_text.hpp"
#include "runtime/siphash.hpp"

namespace zv {
namespace {

TEST(QuotedText, TomlBasicStringEscapesWhatTomlRequires) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"t\tn\nr\rb\bf\f", R"("t\tn\nr\rb\bf\f")"},
        {"esc\x1B del\x7F", R"("esc\u001B del\u007F")"},
        {std::string_view("nul\0", 4), R"("nul\u0000")"},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
    };
    for (const auto& c : cases) EXPECT_EQ(toml_basic_string(c.in), c.out) << c.in;
}

TEST(QuotedText, DebugQuotedShowsControlsAndBadBytes) {
    EXPECT_EQ(debug_quoted("a\"b\\c\n\t\r"), R"("a\"b\\c\n\t\r")");
    EXPECT_EQ(debug_quoted("bell\a del\x7F"), R"("bell\u{7} del\u{7f}")");
    EXPECT_EQ(debug_quoted("bad \xFF end"), "\"bad \xEF\xBF\xBD end\"");
    EXPECT_EQ(debug_quoted("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
}

TEST(SipHash, MatchesTheReferenceVector) {
    // The reference SipHash-2-4 vector: key 00..0f, message 00..0e.
    std::string msg;
    for (int i = 0; i < 15; ++i) msg.push_back(static_cast<char>(i));
    EXPECT_EQ(siphash(msg, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 2, 4),
              0xa129ca6149be45e5ULL);
}

}  // namespace
}  // namespace zv
