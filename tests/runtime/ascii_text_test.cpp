// ASCII trimming: only the six C white-space characters go, whatever else stands at the ends.
#include "runtime/ascii_text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TrimAscii, Ends) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"  yes\r\n", "yes"},
        {"a b", "a b"},
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // a no-break space is not ASCII white space
    };
    for (const auto& c : cases) EXPECT_EQ(zv::trim_ascii(c.in), c.out) << c.in;
}

}  // namespace
