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

// `s` with A to Z lowered; every other byte as it is.
inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace zv
