// UTF-8 encoding at each length boundary, the strict check of outside text, its repair and
// trimming, and JSON string literals.
#include "runtime/utf8.hpp"

#include <gtest/gtest.h>

#include "runtime/json_string.hpp"

namespace {

TEST(AppendUtf8, EachLength) {
    struct Case {
        char32_t cp;
        std::string_view bytes;
    } cases[] = {
        {U'A', "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0xE9, "\xC3\xA9"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0x20AC, "\xE2\x82\xAC"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        zv::append_utf8(out, c.cp);
        EXPECT_EQ(out, "x" + std::string(c.bytes)) << std::hex << static_cast<std::uint32_t>(c.cp);
    }
}

TEST(IsValidUtf8, StrictForms) {
    struct Case {
        std::string_view bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong in three bytes
        {"\xED\xA0\x80", false},      // a surrogate
        {"\x80", false},              // a lone continuation byte
        {"\xC3", false},              // cut short
        {"\xE2\x82x", false},         // a continuation byte missing
        {"\xF8\x88\x80\x80\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(zv::is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(IsUnicodeWhiteSpace, PropertyEdges) {
    for (char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                       0x205F, 0x3000})
        EXPECT_TRUE(zv::is_unicode_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    for (char32_t c : {0x08, 0x0E, 0x1F, 0x21, 0x200B, 0x200C, 0xFEFF, 0xFFFD})
        EXPECT_FALSE(zv::is_unicode_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(ToValidUtf8, EachInvalidSequenceBecomesOneReplacement) {
    struct Case {
        std::string in, out;
    };
    const std::string R = "\xEF\xBF\xBD";
    for (const auto& c : std::vector<Case>{{"plain", "plain"},
                                           {"\xE2\x82\xAC", "\xE2\x82\xAC"},          // euro sign
                                           {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // emoji
                                           {"a\xE2\x82", "a" + R},  // truncated: one replacement
                                           {"\xC0\xAF", R + R},     // overlong
                                           {"\xED\xA0\x80", R + R + R},          // surrogate
                                           {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
                                           {"x\xFFy", "x" + R + "y"}}) {
        EXPECT_EQ(zv::to_valid_utf8(c.in), c.out);
    }
}

TEST(TrimUnicode, WhiteSpaceOfAnyKindAtBothEndsOnly) {
    EXPECT_EQ(zv::trim_unicode("\xE3\x80\x80 a b\t\xC2\xA0"), "a b");  // ideographic, no-break
    EXPECT_EQ(zv::trim_unicode("\xFF "), "\xFF");  // an invalid byte is no white space
    EXPECT_EQ(zv::trim_unicode(" \n"), "");
}

TEST(JsonString, EscapesControlsQuotesAndBackslashesAndRefusesInvalidText) {
    std::string out;
    EXPECT_TRUE(zv::append_json_string(out, "a\"b\\c\n\x01\xC3\xA9"));
    EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\u0001\xC3\xA9\"");
    out.clear();
    EXPECT_FALSE(zv::append_json_string(out, "bad \xFF"));
}

}  // namespace
