// The one clock text of the database (UTC with milliseconds, e.g. 2026-03-07T09:05:03.042Z), the
// millisecond clock of the event log, and the random ids of new rows.
#pragma once

#include <cstdint>
#include <string>

namespace zv::persistence {

// Milliseconds since 1970-01-01T00:00:00Z as "YYYY-MM-DDTHH:MM:SS.mmmZ"; negative counts as 0.
std::string format_timestamp(std::int64_t unix_ms);
std::string now_timestamp();
// Wall-clock milliseconds since 1970, 0 before it.
std::int64_t now_unix_ms();
// A random UUID (version 4), lower-case and hyphenated.
std::string new_uuid();

}  // namespace zv::persistence
