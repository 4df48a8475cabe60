// UTF-8 encoding at each length boundary.
#include "runtime/utf8.hpp"

#include <gtest/gtest.h>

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

}  // namespace
