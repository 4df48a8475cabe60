// UTF-8 decoding, Unicode trimming and the repair of text that is not valid UTF-8.
#include "runtime/utf8.hpp"

namespace zv {
namespace {

// Length of the character that ends at s[end-1], 0 when no whole character ends there.
std::size_t last_char(std::string_view s, std::size_t end, char32_t& cp) {
    // Tries the shortest length first and accepts a start only when decoding uses up exactly the
    // bytes to `end`; a lone continuation byte decodes to 0, so the search steps further back.
    for (std::size_t len = 1; len <= 4 && len <= end; ++len)
        if (decode_utf8(s, end - len, cp) == len) return len;
    return 0;
}

}  // namespace

// `i` must lie inside `s`. A failed decode may leave partial bits in `cp`, so `cp` means something
// only when the length is not 0.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t len;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // The smallest code point each length may carry, indexed by `len`: C0 80 decodes to 0, which
    // is below 0x80, and is refused as overlong.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

std::string_view trim_unicode(std::string_view s) {
    char32_t cp;
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t n = decode_utf8(s, begin, cp);
        if (n == 0 || !is_unicode_white_space(cp)) break;
        begin += n;
    }
    std::size_t end = s.size();
    // Text that is all white space was used up by the first loop, so `end` equals `begin` and the
    // result is empty.
    while (end > begin) {
        std::size_t n = last_char(s, end, cp);
        if (n == 0 || !is_unicode_white_space(cp)) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

std::string to_valid_utf8(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < n) {
        unsigned char c = byte(i);
        if (c < 0x80) {
            // Copy a run of ASCII at once.
            std::size_t j = i + 1;
            while (j < n && byte(j) < 0x80) ++j;
            out.append(s.substr(i, j - i));
            i = j;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            // Narrowing the second byte rules out overlong forms (E0, F0), surrogates (ED) and
            // values above U+10FFFF (F4) without decoding the character.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out.append(kReplacement);
            ++i;
            continue;
        }
        // `k` ends as the number of bytes that fit, the lead byte included. E2 82 41 stops at 2,
        // gives one replacement and goes on at 41, which is then read as ASCII.
        std::size_t k = 1;
        for (; k <= need; ++k) {
            if (i + k >= n) break;
            unsigned char b = byte(i + k);
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (b < l || b > h) break;
        }
        if (k == need + 1) {
            out.append(s.substr(i, need + 1));
            i += need + 1;
        } else {
            // The maximal valid prefix becomes one replacement character.
            out.append(kReplacement);
            i += k;
        }
    }
    return out;
}

std::string terminal_safe(std::string_view text, bool keep_lines) {
    // Repair comes first, so that every decode below finds a whole character and a stray byte 9B
    // has become U+FFFD.
    std::string valid = to_valid_utf8(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        char32_t cp = 0;
        std::size_t len = decode_utf8(valid, i, cp);
        std::size_t next = i + (len == 0 ? 1 : len);
        // Tested on the code point, not on bytes: U+009B arrives as C2 9B, and 9B is also an
        // ordinary continuation byte in other characters.
        bool control = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
        if (control && !(keep_lines && (cp == '\n' || cp == '\t')))
            out += ' ';
        else
            out.append(valid, i, next - i);
        i = next;
    }
    return out;
}

}  // namespace zv
