// ASCII text helpers for protocol words, command output and model replies, where only the six
// C white-space characters count (Unicode-aware trimming lives with the text that needs it).
#pragma once

#include <string>
#include <string_view>

namespace zv {

// `s` without leading and trailing space, \t, \n, \v, \f and \r.
inline std::string_view trim_ascii(std::string_view s) {
    constexpr std::string_view ws = " \t\n\v\f\r";
    auto a = s.find_first_not_of(ws);
    if (a == std::string_view::npos) return {};
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// trim_ascii as a string of its own.
inline std::string trimmed_ascii(std::string_view s) {
    return std::string(trim_ascii(s));
}

// `s` with A to Z lowered; every other byte as it is.
inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The value of a hexadecimal digit, -1 for any other byte.
inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `s` with each "%XX" of two hexadecimal digits replaced by that byte (and "+" by a blank with
// `plus_is_space`); a "%" without two digits after it stays as it is.
inline std::string percent_decoded(std::string_view s, bool plus_is_space = false) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        int hi = -1, lo = -1;
        if (s[i] == '%' && i + 2 < s.size()) {
            hi = hex_digit_value(s[i + 1]);
            lo = hex_digit_value(s[i + 2]);
        }
        if (hi >= 0 && lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (plus_is_space && s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace zv
