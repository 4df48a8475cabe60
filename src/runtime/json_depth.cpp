// The JSON nesting check: a bracket count outside strings.
#include "runtime/json_depth.hpp"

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

}  // namespace zv
