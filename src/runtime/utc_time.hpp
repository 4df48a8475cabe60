// Clock text in UTC for the places that show or store a moment to the second.
#pragma once

#include <cstdint>
#include <string>

namespace zv {

// A moment in UTC, broken into its calendar fields.
struct UtcTime {
    std::int64_t year;
    unsigned month, day, hour, minute, second;  // month and day count from 1
};

// The UTC calendar fields of seconds since 1970 in the proleptic Gregorian calendar; times
// before 1970 give the epoch.
UtcTime utc_time(std::int64_t unix_seconds);

// "YYYY-MM-DDTHH:MM:SSZ" for seconds since 1970 in the proleptic Gregorian calendar; times
// before 1970 give the epoch.
std::string utc_iso_timestamp(std::int64_t unix_seconds);

// The same text for the system clock's present second.
std::string utc_iso_timestamp_now();

}  // namespace zv
