// The agent name rule.
#include "types/agent_name.hpp"

#include "runtime/unicode_class.hpp"
#include "runtime/utf8.hpp"

namespace zv::types {

bool is_valid_agent_name(std::string_view name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size();) {
        char32_t cp = 0;
        auto len = decode_utf8(name, i, cp);
        if (len == 0) return false;
        if (!(cp == '-' || cp == '_' || is_letter_or_digit(cp))) return false;
        // Advancing by the decoded length judges a two-byte letter once, as a whole code point,
        // and never looks at its second byte alone.
        i += len;
    }
    return true;
}

}  // namespace zv::types
