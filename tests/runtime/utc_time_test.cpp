// UTC clock text: calendar edges and the clamp before 1970.
#include "runtime/utc_time.hpp"

#include <gtest/gtest.h>

namespace {

TEST(UtcIsoTimestamp, CalendarDates) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-5, "1970-01-01T00:00:00Z"},
        {86399, "1970-01-01T23:59:59Z"},
        {68169600, "1972-02-29T00:00:00Z"},    // first leap day after the epoch
        {951782400, "2000-02-29T00:00:00Z"},   // leap day of a 400-year century
        {4107542399, "2100-02-28T23:59:59Z"},  // 2100 has no leap day
        {4107542400, "2100-03-01T00:00:00Z"},
        {1700000000, "2023-11-14T22:13:20Z"},
        {1738314300, "2025-01-31T09:05:00Z"},
        {1735689599, "2024-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(zv::utc_iso_timestamp(c.seconds), c.text) << c.seconds;
}

TEST(UtcIsoTimestamp, NowHasTheFixedShape) {
    auto t = zv::utc_iso_timestamp_now();
    ASSERT_EQ(t.size(), 20u) << t;
    EXPECT_EQ(t[10], 'T');
    EXPECT_EQ(t.back(), 'Z');
    EXPECT_GE(t.substr(0, 4), "2024");
}

}  // namespace
