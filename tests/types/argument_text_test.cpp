// The strict reader keeps a number only when the tool gets the number written, to the text's
// own precision.
#include "types/argument_text.hpp"

#include <gtest/gtest.h>

TEST(ArgumentText, ANumberIsKeptOnlyWhenItIsTheNumberWritten) {
    struct Case {
        const char* text;
        bool kept;
    } cases[] = {
        {"1.50", true},
        {"0.1", true},
        {"-0.0", true},
        {"0e-999", true},
        {"2.5e-320", true},
        {"1e300", true},
        {"0.30000000000000004", true},
        {"9007199254740992.0", true},
        {"9007199254740993.0", false},
        {"1.0000000000000000000000001e2", false},
        {"1e-400", false},
        {"-4.2E-500", false},
    };
    for (const auto& c : cases) {
        const std::string text = std::string("{\"n\":[") + c.text + "]}";
        auto r = zv::types::read_argument_text(text);
        EXPECT_EQ(r.fault.empty(), c.kept) << c.text << ": " << r.fault;
    }
}
