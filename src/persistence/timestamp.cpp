// Clock texts and ids for the rows the store writes.
#include "persistence/timestamp.hpp"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include <chrono>

namespace zv::persistence {

std::string format_timestamp(std::int64_t unix_ms) {
    using namespace std::chrono;
    if (unix_ms < 0) unix_ms = 0;
    const sys_time<milliseconds> t{milliseconds(unix_ms)};
    // Splits the time at UTC midnight: 90061042 ms is day 1 plus 01:01:01.042, giving
    // 1970-01-02T01:01:01.042Z.
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    // Zero-padded fixed widths make the texts sort as the times do, through year 9999.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                       hms.subseconds().count());
}

std::int64_t now_unix_ms() {
    using namespace std::chrono;
    // The system clock can be set back, so a later call may return a smaller value.
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : ms;
}

std::string now_timestamp() {
    return format_timestamp(now_unix_ms());
}

std::string new_uuid() {
    uuid_t u;
    uuid_generate_random(u);
    // 36 characters of hyphenated UUID text and the terminating NUL that uuid_unparse_lower
    // writes.
    char text[37];
    uuid_unparse_lower(u, text);
    return text;
}

}  // namespace zv::persistence
