// UTF-8 checks, decoding and repair, Unicode trimming and the encoding of one code point, for the
// readers that take text from outside and those that decode escapes (TOML, JSON) by hand.
#pragma once

#include <string>
#include <string_view>

namespace zv {

// Appends the one-to-four-byte form of `cp`; the caller has checked that it is a code point.
inline void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The Unicode White_Space property.
inline bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Strict UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
inline bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        char32_t min;
        if ((b >> 5) == 6) {
            len = 2;
            min = 0x80;
        } else if ((b >> 4) == 14) {
            len = 3;
            min = 0x800;
        } else if ((b >> 3) == 30) {
            len = 4;
            min = 0x10000;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        char32_t cp = b & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Decodes the strict UTF-8 character at s[i] into `cp`; its length, 0 when no character starts
// there.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp);

// The length of the longest beginning of `s` of at most `max_bytes` bytes that does not end inside
// a UTF-8 sequence.
inline std::size_t utf8_prefix_len(std::string_view s, std::size_t max_bytes) {
    if (max_bytes >= s.size()) return s.size();
    std::size_t n = max_bytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

// `s` without Unicode white space (the White_Space property) at both ends.
std::string_view trim_unicode(std::string_view s);

// Every invalid sequence replaced by U+FFFD (its longest valid beginning counts as one).
std::string to_valid_utf8(std::string_view bytes);

// Mends `s` in place when it is not UTF-8 (bad bytes become U+FFFD); valid text is left as it is.
inline void make_valid_utf8(std::string& s) {
    if (!is_valid_utf8(s)) s = to_valid_utf8(s);
}

// Text from a file made safe to print on a terminal, as the screen draws it: invalid UTF-8
// replaced, and every control character (C0, DEL, C1: escape sequences, bells, title changes)
// a blank. Line feeds and tabs stay when `keep_lines`.
std::string terminal_safe(std::string_view text, bool keep_lines = false);

}  // namespace zv
