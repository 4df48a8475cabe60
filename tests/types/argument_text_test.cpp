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

// A whole number written with a zero fraction or an exponent is that integer, as JSON Schema
// counts it; a fraction, or a whole number past what a double keeps exactly, stays a double.
TEST(ArgumentText, AWholeNumberWithAZeroFractionIsThatInteger) {
    struct Case {
        const char* text;
        bool integer;
        double value;
    } cases[] = {
        {"30000.0", true, 30000}, {"50.00", true, 50},   {"5e1", true, 50},
        {"-3.0", true, -3},       {"0.0", true, 0},      {"2.5", false, 2.5},
        {"1e300", false, 1e300},  {"-1.5e1", true, -15},
    };
    for (const auto& c : cases) {
        auto r = zv::types::read_argument_text(std::string("{\"n\":") + c.text + "}");
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.fault;
        const auto& n = r.value["n"];
        EXPECT_EQ(n.is_number_integer(), c.integer) << c.text;
        EXPECT_EQ(n.get<double>(), c.value) << c.text;
    }
}
