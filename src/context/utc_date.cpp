// The UTC date text, on top of the runtime's civil-date arithmetic.
#include "context/utc_date.hpp"

#include <fmt/format.h>

#include <chrono>

#include "runtime/utc_time.hpp"

namespace zv::context {

std::string utc_date_text(std::int64_t unix_seconds) {
    auto t = utc_time(unix_seconds);
    return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
}

std::int64_t system_unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string utc_today() {
    return utc_date_text(system_unix_seconds());
}

}  // namespace zv::context
