// A generated corpus for the secret check: records made around a key in every form the check is
// said to read (the README's list: disguises, encodings, nestings, wraps, UTF-16 and UTF-32, zero
// padding, fixed-width records) and records that hold too little of it. Each record knows whether
// it holds a piece of the key within reach (16 characters of its value or more, in forms the check
// reads, at most six encodings deep), so a test can ask that every such record is found. The same
// seed gives the same records on every machine; the encoders are written out here, apart from the
// decoders they test.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/encodings.hpp"

namespace zv::test {

struct CorpusRecord {
    std::string kind;  // how it was made, for a message
    std::string text;
    bool keyed = false;  // holds a piece of the key the check must find
};

namespace corpus_detail {

struct Draw {
    std::uint64_t state;
    std::uint64_t next() {
        state += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    std::size_t between(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }
    bool coin() { return next() & 1; }
    template <class T>
    const T& one_of(const std::vector<T>& v) {
        return v[below(v.size())];
    }
};

inline const char* kHexLower = "0123456789abcdef";
inline const char* kHexUpper = "0123456789ABCDEF";

inline std::string hex(std::string_view s, bool upper = false) {
    const char* d = upper ? kHexUpper : kHexLower;
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

inline std::string base32(std::string_view s, const char* a) {
    std::string out;
    std::uint64_t acc = 0;
    int bits = 0;
    for (unsigned char c : s) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += a[(acc >> bits) & 31];
        }
    }
    if (bits > 0) out += a[(acc << (5 - bits)) & 31];
    return out;
}

// The code points of UTF-8 text.
inline std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

inline std::string hex_number(std::uint32_t v, std::size_t digits, bool upper = false) {
    const char* d = upper ? kHexUpper : kHexLower;
    std::string out(digits, '0');
    for (std::size_t k = digits; k-- > 0; v >>= 4) out[k] = d[v & 15];
    return out;
}

// Each byte (percent, backslash-x, octal) or each character (references, backslash-u, "%u": UTF-16
// units) in a form with a number in it.
inline std::string each(std::string_view s, int form, bool upper = false) {
    std::string out;
    if (form == 0 || form == 1 || form == 4) {
        for (unsigned char c : s) {
            if (form == 4) {
                out += '\\';
                out += static_cast<char>('0' + (c >> 6));
                out += static_cast<char>('0' + ((c >> 3) & 7));
                out += static_cast<char>('0' + (c & 7));
            } else {
                out += form == 0 ? "%" : "\\x";
                out += hex_number(c, 2, upper);
            }
        }
        return out;
    }
    for (char32_t cp : code_points(s)) {
        if (form == 2) {
            out += "&#" + std::to_string(static_cast<std::uint32_t>(cp)) + ";";
        } else if (form == 3) {
            out += "&#x" + hex_number(cp, cp > 0xFFFF ? 5 : cp > 0xFF ? 4 : 2, upper) + ";";
        } else {
            const char* lead = form == 5 ? "\\u" : "%u";
            if (cp > 0xFFFF) {
                const char32_t v = cp - 0x10000;
                out += lead + hex_number(0xD800 + (v >> 10), 4, upper);
                out += lead + hex_number(0xDC00 + (v & 0x3FF), 4, upper);
            } else {
                out += lead + hex_number(cp, 4, upper);
            }
        }
    }
    return out;
}

inline std::string grouped_hex(std::string_view s, std::string_view sep, bool with_0x) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i > 0) out += sep;
        if (with_0x) out += "0x";
        out += hex(s.substr(i, 1));
    }
    return out;
}

inline std::string utf16(std::string_view s, bool little) {
    std::string out;
    for (char c : s) {
        if (!little) out += '\0';
        out += c;
        if (little) out += '\0';
    }
    return out;
}

inline std::string utf32(std::string_view s, bool little) {
    std::string out;
    for (char c : s) {
        if (little) {
            out += c;
            out.append(3, '\0');
        } else {
            out.append(3, '\0');
            out += c;
        }
    }
    return out;
}

inline std::string reversed(std::string_view s) {
    return {s.rbegin(), s.rend()};
}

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

// `s` cut into lines of `width`, each line after the first started by `brk` (a line break and
// the marks after it).
inline std::string wrap(std::string_view s, std::size_t width, std::string_view brk) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); i += width) {
        if (i > 0) out += brk;
        out += s.substr(i, width);
    }
    return out;
}

// The disguises a piece of a key may wear before any encoding; each keeps it within reach.
// With `ascii`, only those that keep it ASCII (for UTF-16 and UTF-32, which the check reads
// of Latin letters).
inline std::string disguise(Draw& d, std::string_view v, std::string& kind, bool ascii = false) {
    std::string out;
    static const std::vector<int> ascii_ones = {0, 1, 2, 3, 7};
    switch (ascii ? d.one_of(ascii_ones) : static_cast<int>(d.below(12))) {
        case 0:
            kind += "plain";
            return std::string(v);
        case 1:
            kind += "upper case";
            for (char c : v) out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
            return out;
        case 2:
            kind += "backwards";
            return reversed(v);
        case 3:
            kind += "rot13";
            for (char c : v) {
                if (c >= 'a' && c <= 'z') c = static_cast<char>('a' + (c - 'a' + 13) % 26);
                if (c >= 'A' && c <= 'Z') c = static_cast<char>('A' + (c - 'A' + 13) % 26);
                out += c;
            }
            return out;
        case 4:
            kind += "full width";
            for (char c : v) append_utf8(out, 0xFF01 + static_cast<char32_t>(c - '!'));
            return out;
        case 5:
            kind += "tag characters";
            for (char c : v) append_utf8(out, 0xE0000 + static_cast<char32_t>(c));
            return out;
        case 6:
            kind += "zero-width between";
            for (char c : v) {
                out += c;
                append_utf8(out, d.coin() ? 0x200B : 0x00AD);
            }
            return out;
        case 7: {
            kind += "spelled out";
            static const std::vector<std::string> seps = {" ", ".", "-", "\n", ":"};
            const std::string& sep = d.one_of(seps);
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (i > 0) out += sep;
                out += v[i];
            }
            return " " + out + " ";
        }
        case 8:
            kind += "mathematical bold";
            for (char c : v) {
                if (c >= 'A' && c <= 'Z')
                    append_utf8(out, 0x1D400 + static_cast<char32_t>(c - 'A'));
                else if (c >= 'a' && c <= 'z')
                    append_utf8(out, 0x1D41A + static_cast<char32_t>(c - 'a'));
                else if (c >= '0' && c <= '9')
                    append_utf8(out, 0x1D7CE + static_cast<char32_t>(c - '0'));
                else
                    out += c;
            }
            return out;
        default:
            kind += "plain";
            return std::string(v);
    }
}

inline bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// One layer of encoding, named in `kind`.
inline std::string encode(Draw& d, std::string_view s, int form, std::string& kind) {
    switch (form) {
        case 0:
            kind += "base64";
            return base64(s);
        case 1:
            kind += "base64url";
            return base64(s, true);
        case 2:
            kind += "hex";
            return hex(s, d.coin());
        case 3:
            kind += "base32";
            return base32(s, d.coin() ? "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"
                                      : "abcdefghijklmnopqrstuvwxyz234567");
        case 4:
            kind += "base32hex";
            return base32(s, d.coin() ? "0123456789ABCDEFGHIJKLMNOPQRSTUV"
                                      : "0123456789abcdefghijklmnopqrstuv");
        case 5:
            kind += "percent";
            return each(s, 0, d.coin());
        case 6:
            if (!is_ascii(s)) return encode(d, s, 5, kind);
            kind += "\\x escapes";
            return each(s, 1);
        case 7:
            kind += "decimal references";
            return each(s, 2);
        case 8:
            kind += "hex references";
            return each(s, 3);
        case 9:
            if (!is_ascii(s)) return encode(d, s, 7, kind);
            kind += "octal escapes";
            return each(s, 4);
        case 10:
            kind += "\\u escapes";
            return each(s, 5);
        case 11:
            kind += "%u escapes";
            return each(s, 6);
        case 12: {
            kind += "grouped hex";
            static const std::vector<std::string> seps = {":", " ", ", ", "-"};
            return grouped_hex(s, d.one_of(seps), d.coin());
        }
        case 13:
            kind += "base64 backwards";
            return reversed(base64(s));
        case 14:
            kind += "hex backwards";
            return reversed(hex(s));
        case 15:
            if (!is_ascii(s)) return encode(d, s, 0, kind);
            kind += "utf-16le in hex";
            return hex(utf16(s, true));
        case 16:
            if (!is_ascii(s)) return encode(d, s, 2, kind);
            kind += "utf-16be in base64";
            return base64(utf16(s, false));
        case 17:
            if (!is_ascii(s)) return encode(d, s, 3, kind);
            kind += "utf-32le in base64";
            return base64(utf32(s, true));
        default:
            if (!is_ascii(s)) return encode(d, s, 5, kind);
            kind += "utf-32be in hex";
            return hex(utf32(s, false));
    }
}
constexpr int kForms = 19;

// What stands between the lines of a wrapped run, by the kind of run.
inline std::string line_break(Draw& d, bool percent_run) {
    static const std::vector<std::string> plain = {"\n",    "\r\n",    "\n  ",   "\n\t",
                                                   "\n> ",  "\n# ",    "\n// ",  "\n * ",
                                                   "\n-- ", "\n; ",    "\n>> ",  " \n    "};
    static const std::vector<std::string> percent = {"%0A",     "%0D%0A", "%0A%20%20", "%0A+",
                                                     "%0A%3E+", "%0A%23", "%0D%0A%09", "%0A%2F%2F%20"};
    static const std::vector<std::string> escaped = {"\\n", "\\r\\n", "\\n\\t", "\\n  "};
    if (percent_run) return d.coin() ? d.one_of(percent) : d.one_of(escaped);
    return d.one_of(plain);
}

// The breaks a run of `form` is wrapped with: percent-encoded ones in a percent-encoded run,
// escaped or plain ones in a run of references or backslash escapes.
inline std::string break_for(Draw& d, int form) {
    if (form == 5 || form == 11) return line_break(d, true);
    if (form >= 6 && form <= 10 && d.coin()) {
        static const std::vector<std::string> escaped = {"\\n", "\\r\\n", "\\n\\t", "\\n  "};
        return d.one_of(escaped);
    }
    return line_break(d, false);
}

// Hex in groups is read across a wrap between two groups: it is wrapped after a separator, about
// every `width` characters.
inline bool is_percent_form(int form) {
    return form >= 5 && form <= 11;
}

// An escaped run is wrapped between two escapes: a line ends before one, about every `width`
// characters.
inline std::string wrap_escapes(std::string_view v, std::size_t width, std::string_view brk) {
    std::string out;
    std::size_t line = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        if (i > 0 && line >= width && (c == '%' || c == '\\' || c == '&')) {
            out += brk;
            line = 0;
        }
        out += c;
        ++line;
    }
    return out;
}

inline std::string wrap_form(std::string_view v, int form, std::size_t width,
                             std::string_view brk) {
    // A percent-encoded break in a run that holds encoded line breaks of its own cannot always be
    // told from them (one of its own right before a wrap reads as part of the wrap): such a run
    // is wrapped at line breaks as they are.
    const bool own_breaks = v.find("%0A") != std::string_view::npos ||
                            v.find("%0a") != std::string_view::npos ||
                            v.find("%0D") != std::string_view::npos ||
                            v.find("%0d") != std::string_view::npos;
    if (own_breaks && brk.starts_with("%0")) brk = "\n  ";
    if (form != 12) return wrap(v, width, brk);
    std::size_t first = 0;
    while (first < v.size() && (v[first] == 'x' || std::isxdigit(static_cast<unsigned char>(v[first]))))
        ++first;
    std::size_t after = first;
    while (after < v.size() && !std::isxdigit(static_cast<unsigned char>(v[after]))) ++after;
    const std::string_view sep = v.substr(first, after - first);
    if (sep.empty()) return std::string(v);
    std::string out;
    std::size_t line = 0;
    for (std::size_t at = 0; at < v.size();) {
        std::size_t next = v.find(sep, at);
        if (next == std::string_view::npos) {
            out += v.substr(at);
            break;
        }
        out += v.substr(at, next + sep.size() - at);
        line += next + sep.size() - at;
        at = next + sep.size();
        if (line >= width) {
            out += brk;
            line = 0;
        }
    }
    return out;
}

inline std::string words(Draw& d, std::size_t n) {
    static const std::vector<std::string> w = {
        "the", "value", "of", "config", "return", "path/to/file", "import", "x = 42;", "{", "}",
        "a_b_c", "#", "//", "0x1f", "DEADBEEF", "é", "中文", "–", "...", "id:", "\n", "  ", "QUJD"};
    std::string out;
    while (out.size() < n) out += d.one_of(w) + (d.below(3) ? " " : "");
    return out;
}

inline std::string binary(Draw& d, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(d.next() & 0xff);
    return out;
}

// An array of strings laid out as a numeric library writes it: each `width` characters of
// UTF-32 (little-endian unless `big`), zero-padded; one of them is `inner`.
inline std::string fixed_width_records(Draw& d, std::string_view inner, std::size_t width,
                                       bool big) {
    std::string out;
    const std::size_t count = d.between(2, 6), at = d.below(count);
    for (std::size_t k = 0; k < count; ++k) {
        std::string s = k == at ? std::string(inner) : words(d, d.below(width / 2));
        for (auto& c : s)
            if (static_cast<unsigned char>(c) >= 0x80) c = '?';
        if (s.size() > width) s.resize(width);
        std::string cell = utf32(s, !big);
        cell.resize(width * 4, '\0');
        out += cell;
    }
    return out;
}

}  // namespace corpus_detail

// The value of a key after its public prefix ("sk-", "sk-ant-api03-"), as the check treats it.
inline std::string_view key_body(std::string_view key) {
    std::size_t at = 0;
    for (int words = 0; words < 4; ++words) {
        std::size_t j = at;
        while (j < key.size() && j - at <= 5 &&
               ((key[j] >= 'a' && key[j] <= 'z') || (key[j] >= 'A' && key[j] <= 'Z') ||
                (key[j] >= '0' && key[j] <= '9')))
            ++j;
        if (j == at || j - at > 5 || j >= key.size() || (key[j] != '-' && key[j] != '_')) break;
        if (key.size() - (j + 1) < 16) break;
        at = j + 1;
    }
    return key.substr(at);
}

// `count` records around `key` made from `seed`: about four in five hold a piece of it in reach,
// the others a piece too short (15 characters) in the same forms.
inline std::vector<CorpusRecord> secret_corpus(std::string_view key, std::size_t count,
                                               std::uint64_t seed) {
    using namespace corpus_detail;
    Draw d{seed};
    std::vector<CorpusRecord> out;
    out.reserve(count);
    const std::string body(key_body(key));
    while (out.size() < count) {
        CorpusRecord r;
        r.keyed = d.below(5) != 0;
        // The piece: the whole key, or 16 or more characters of its value (15 for one too short).
        std::string piece;
        if (r.keyed) {
            if (d.coin()) {
                piece = std::string(key);
            } else {
                const std::size_t len = d.between(16, body.size());
                piece = body.substr(d.below(body.size() - len + 1), len);
            }
        } else {
            piece = body.substr(d.below(body.size() - 15 + 1), 15);
        }
        std::string kind = r.keyed ? "" : "too short: ";
        const std::size_t container = d.below(10);
        // UTF-16 and UTF-32 are read of Latin letters: what they carry is kept ASCII.
        const bool wide = container >= 4 && container <= 7;
        std::string inner = disguise(d, piece, kind, wide);
        if (d.coin()) inner = d.one_of(std::vector<std::string>{"api_key = ", "KEY=", "token: ",
                                                                "\"key\": \""}) +
                              inner + (d.coin() ? "\n" : "");
        std::string text;
        switch (container) {
            case 0: {  // as it is, in prose
                kind += " in prose";
                text = words(d, d.below(300)) + " " + inner + " " + words(d, d.below(300));
                break;
            }
            case 1:
            case 2: {  // nested one to six deep, the outermost run maybe wrapped
                const std::size_t depth = d.between(1, 6);
                std::string v = inner;
                int last = 0;
                for (std::size_t k = 0; k < depth; ++k) {
                    last = static_cast<int>(d.below(kForms));
                    kind += " in ";
                    v = encode(d, v, last, kind);
                    if (v.size() > (256u << 10)) break;
                }
                if (d.coin()) {
                    kind += ", wrapped";
                    v = wrap_form(v, last, d.between(16, 100), break_for(d, last));
                }
                text = "x " + v + " y";
                break;
            }
            case 3: {  // nested twice in the same form, wrapped, far into the run
                static const std::vector<int> forms = {2, 5, 0, 3, 6, 10};
                const int form = d.one_of(forms);
                std::string v = words(d, d.between(0, 3000)) + inner + words(d, d.below(500));
                kind += " past " + std::to_string(v.find(inner)) + " bytes";
                v = encode(d, v, form, kind);
                kind += " of ";
                v = encode(d, v, form, kind);
                kind += ", wrapped";
                v = wrap_form(v, form, d.between(16, 120), break_for(d, form));
                text = "data: " + v + "\n";
                break;
            }
            case 4: {  // UTF-32 behind zero padding, raw or encoded
                const bool big = d.coin();
                const std::size_t zeros = 4 * d.between(1, 64);
                std::string bytes = std::string(zeros, '\0') + utf32(inner, !big);
                kind += big ? " in utf-32be" : " in utf-32le";
                kind += " behind " + std::to_string(zeros) + " zero bytes";
                switch (d.below(3)) {
                    case 0:
                        kind += ", raw";
                        text = "fixture:" + bytes;
                        break;
                    case 1:
                        kind += ", base64";
                        text = "fixture: " + base64(bytes) + "\n";
                        break;
                    default:
                        kind += ", hex";
                        text = "fixture: " + hex(bytes) + "\n";
                        break;
                }
                break;
            }
            case 5:
            case 6: {  // fixed-width UTF-32 records
                const std::size_t width = std::max(d.between(48, 256), inner.size());
                const bool big = d.below(4) == 0;
                for (auto& c : inner)
                    if (c == '\n') c = ' ';
                std::string bytes = fixed_width_records(d, inner, width, big);
                kind += " in fixed-width records of " + std::to_string(width);
                kind += big ? " (utf-32be)" : " (utf-32le)";
                if (d.coin()) bytes = "\x93NUMPY\x01\x00v\x00{'descr': '<U" + std::to_string(width) +
                                      "', 'fortran_order': False}\n" + bytes;
                switch (d.below(3)) {
                    case 0:
                        kind += ", raw";
                        text = bytes;
                        break;
                    case 1:
                        kind += ", base64";
                        text = d.coin() ? base64(bytes) : wrap(base64(bytes), 76, "\n");
                        break;
                    default:
                        kind += ", hex";
                        text = d.coin() ? hex(bytes) : wrap(hex(bytes), 60, "\n");
                        break;
                }
                break;
            }
            case 7: {  // UTF-16 of the text, raw or behind other bytes
                const bool little = d.coin();
                std::string bytes = utf16(inner, little);
                kind += little ? " in utf-16le" : " in utf-16be";
                if (d.coin()) {
                    bytes = binary(d, d.below(40)) + bytes;
                    kind += " after binary bytes";
                }
                text = d.coin() ? base64(bytes) : hex(bytes);
                break;
            }
            case 8: {  // inside binary noise, encoded once more
                std::string e = encode(d, inner, static_cast<int>(d.below(kForms)), kind);
                std::string bytes = binary(d, d.below(300)) + " " + e + " " + binary(d, d.below(300));
                kind += " in binary noise";
                text = d.coin() ? base64(bytes) : hex(bytes);
                if (d.coin()) text = wrap(text, 76, "\n");
                break;
            }
            default: {  // one encoding, wrapped and marked as a quoted or commented block
                const int form = static_cast<int>(d.below(kForms));
                std::string v = encode(d, inner, form, kind);
                kind += ", wrapped and marked";
                text = "block:\n" +
                       wrap_form(v, form, d.between(8, 80), break_for(d, form)) +
                       "\n";
                break;
            }
        }
        r.kind = std::move(kind);
        r.text = std::move(text);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace zv::test
