// The JSON nesting check: a bracket count outside strings.
#include "runtime/json_depth.hpp"

namespace zv {

bool json_nests_too_deep(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > limit) return true;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return false;
}

std::string json_too_deep_message(std::string_view what, int limit) {
    return std::string(what) + " nests deeper than " + std::to_string(limit) + " levels";
}

}  // namespace zv
