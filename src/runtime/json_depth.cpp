// The JSON nesting check: a bracket count outside strings.
#include "runtime/json_depth.hpp"

#include <vector>

namespace zv {

bool json_nests_too_deep(std::string_view text, int limit) {
    int depth = 0;
    bool deep = false;
    walk_json_text(
        text, [](std::size_t, std::size_t) { return true; },
        [&](std::size_t, char c) {
            if (c == '[' || c == '{') {
                deep = ++depth > limit;
            } else if ((c == ']' || c == '}') && depth > 0) {
                --depth;
            }
            return !deep;
        });
    return deep;
}

std::string json_too_deep_message(std::string_view what, int limit) {
    return std::string(what) + " nests deeper than " + std::to_string(limit) + " levels";
}

bool json_values_exceed(std::string_view text, std::size_t limit) {
    // A value begins the text, follows a colon, follows a comma inside an array, or opens a
    // non-empty array; keys are not values.
    std::size_t values = 1;
    std::vector<bool> in_array;  // one entry for each open container
    bool opened_array = false;   // the last byte seen opened an array
    bool over = false;
    auto count = [&] { over = ++values > limit; };
    walk_json_text(
        text,
        [&](std::size_t, std::size_t) {
            if (opened_array) count();
            opened_array = false;
            return !over;
        },
        [&](std::size_t, char c) {
            if (c == ' ' || c == '\n' || c == '\r' || c == '\t') return true;
            if (opened_array && c != ']') count();
            opened_array = c == '[';
            if (c == '[' || c == '{') {
                in_array.push_back(c == '[');
            } else if (c == ']' || c == '}') {
                if (!in_array.empty()) in_array.pop_back();
            } else if (c == ':' || (c == ',' && !in_array.empty() && in_array.back())) {
                count();
            }
            return !over;
        });
    return over;
}

}  // namespace zv
