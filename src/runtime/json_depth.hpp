// The nesting bound for JSON we did not write ourselves (model answers, MCP servers, notebooks,
// plans, configuration, event logs, relay messages). A reader checks the text before it builds a
// value, so no deep value is ever built, walked, printed or freed.
#pragma once

#include <string>
#include <string_view>

namespace zv {

inline constexpr int kMaxJsonDepth = 128;

// True when `text` opens more than `limit` arrays or objects inside one another (brackets inside
// strings do not count). One pass over the bytes, nothing allocated; the text need not be valid.
bool json_nests_too_deep(std::string_view text, int limit = kMaxJsonDepth);

// "<what> nests deeper than 128 levels"
std::string json_too_deep_message(std::string_view what, int limit = kMaxJsonDepth);

}  // namespace zv
