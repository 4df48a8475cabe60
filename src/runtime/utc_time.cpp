// Civil-date arithmetic for UTC clock text, without the time-zone database.
#include "runtime/utc_time.hpp"

#include <fmt/format.h>

#include <chrono>

namespace zv {

UtcTime utc_time(std::int64_t unix_seconds) {
    // With negative input gone, the divisions below round down and secs stays within 0 to 86399.
    if (unix_seconds < 0) unix_seconds = 0;
    std::int64_t days = unix_seconds / 86400, secs = unix_seconds % 86400;
    // Days to a civil date in the proleptic Gregorian calendar.
    std::int64_t z = days + 719468;
    std::int64_t era = z / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Years are counted from March here, so the leap day comes last and mp 0 is March. For
    // 1970-01-01, doy is 306, which gives mp 10, d 1 and m 1.
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year before, so y goes from 1969 to 1970 in the
    // same example.
    if (m <= 2) ++y;
    return UtcTime{y,
                   static_cast<unsigned>(m),
                   static_cast<unsigned>(d),
                   static_cast<unsigned>(secs / 3600),
                   static_cast<unsigned>(secs % 3600 / 60),
                   static_cast<unsigned>(secs % 60)};
}

std::string utc_iso_timestamp(std::int64_t unix_seconds) {
    auto t = utc_time(unix_seconds);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.year, t.month, t.day, t.hour,
                       t.minute, t.second);
}

std::string utc_iso_timestamp_now() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    return utc_iso_timestamp(s);
}

}  // namespace zv
