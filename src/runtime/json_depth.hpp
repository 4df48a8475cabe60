// The nesting bound for JSON we did not write ourselves (model answers, MCP servers, notebooks,
// plans, configuration, event logs, relay messages). A reader checks the text before it builds a
// value, so no deep value is ever built, walked, printed or freed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zv {

inline constexpr int kMaxJsonDepth = 128;

// True when the text holds more than `limit` values, counted without building any: a value begins
// the text, follows a colon, follows a comma inside an array, or opens a non-empty array.
bool json_values_exceed(std::string_view text, std::size_t limit);

// Walks JSON text without building anything: `on_string(begin, end)` gets the bounds of each
// string's contents (its quotes left out, escapes as written), `on_byte(i, c)` every byte outside
// strings. Either returns false to stop the walk. The text need not be valid.
template <class OnString, class OnByte>
void walk_json_text(std::string_view text, OnString on_string, OnByte on_byte) {
    bool in_string = false, escaped = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
                if (!on_string(start, i)) return;
            }
        } else if (c == '"') {
            in_string = true;
            start = i + 1;
        } else if (!on_byte(i, c)) {
            return;
        }
    }
}

// True when `text` opens more than `limit` arrays or objects inside one another (brackets inside
// strings do not count). One pass over the bytes, nothing allocated; the text need not be valid.
bool json_nests_too_deep(std::string_view text, int limit = kMaxJsonDepth);

// "<what> nests deeper than 128 levels"
std::string json_too_deep_message(std::string_view what, int limit = kMaxJsonDepth);

}  // namespace zv
