// Today's date in UTC as "YYYY-MM-DD": the daily synthesis marker and the profile refresh of a
// turn compare whole texts of this form.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zv::context {

// The UTC date of seconds since 1970; a moment before 1970 gives 1970-01-01. A year past 9999 is
// written in full.
std::string utc_date_text(std::int64_t unix_seconds);

// The system clock's UTC date.
std::string utc_today();

// Seconds since 1970 from the system clock; what the scheduler reads unless a test hands it
// another clock.
std::int64_t system_unix_seconds();
using UnixClock = std::function<std::int64_t()>;

}  // namespace zv::context
