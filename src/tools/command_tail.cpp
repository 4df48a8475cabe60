// Tail trimming reads backwards from the end, one whole character at a time.
#include "tools/command_tail.hpp"

#include "runtime/utf8.hpp"

namespace zv::tools {
namespace {

// The last character of `s` and its length in bytes.
std::pair<char32_t, size_t> last_char(std::string_view s) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
        --start;
    auto lead = static_cast<unsigned char>(s[start]);
    size_t len = s.size() - start;
    size_t want = lead < 0x80         ? 1
                  : (lead >> 5) == 6  ? 2
                  : (lead >> 4) == 14 ? 3
                  : (lead >> 3) == 30 ? 4
                                      : 0;
    if (want != len) return {0xFFFD, 1};  // not a whole character: an ordinary byte
    char32_t cp = len == 1   ? lead
                  : len == 2 ? (lead & 0x1F)
                  : len == 3 ? (lead & 0x0F)
                             : (lead & 0x07);
    for (size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[start + k]) & 0x3F);
    return {cp, len};
}

}  // namespace

std::string_view trim_command_tail(std::string_view s) {
    while (!s.empty()) {
        auto [c, len] = last_char(s);
        if (c == ';') {
            size_t slashes = 0;
            while (slashes + 1 < s.size() && s[s.size() - 2 - slashes] == '\\') ++slashes;
            if (slashes % 2 == 1) break;  // an escaped semicolon is an argument, not a separator
        } else if (!is_unicode_white_space(c)) {
            break;
        }
        s.remove_suffix(len);
    }
    return s;
}

}  // namespace zv::tools
