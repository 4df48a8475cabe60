// Clock text in UTC for the places that show or store a moment to the second.
#pragma once

#include <cstdint>
#include <string>

namespace zv {

// "YYYY-MM-DDTHH:MM:SSZ" for seconds since 1970 in the proleptic Gregorian calendar; times
// before 1970 give the epoch.
std::string utc_iso_timestamp(std::int64_t unix_seconds);

// The same text for the system clock's present second.
std::string utc_iso_timestamp_now();

}  // namespace zv
