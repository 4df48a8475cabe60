// Text primitives of the interface state (see state_text.hpp).
#include "app_state/state_text.hpp"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "runtime/unicode_class.hpp"

namespace zv::app_state::text {
namespace {

// Steps through, edits, folds and splits UTF-8 text held in byte strings, and reads numbers from
// it. Positions are byte offsets. prev_boundary and next_boundary find character edges from the
// byte pattern alone, and the editing functions build on them; decode_at gives the code point,
// which the white space and case functions use. Malformed bytes do not stop the work: they decode
// as U+FFFD, one byte at a time.
bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Decodes the character at `pos`; returns its code point and length (1 for a bad byte).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t pos) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                              static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
    // utf8proc_iterate gives a negative code for malformed bytes and 0 when none are left. Both
    // become length 1, so a loop that advances by the length is sure to end.
    if (n <= 0) return {0xFFFD, 1};
    return {static_cast<char32_t>(cp), static_cast<std::size_t>(n)};
}

}  // namespace

// Steps back one byte, then over continuation bytes: in "aé" (3 bytes) offset 3 goes to 2, a
// continuation byte, and then to 1. An offset past the end counts as the end.
std::size_t prev_boundary(std::string_view s, std::size_t pos) {
    if (pos > s.size()) pos = s.size();
    if (pos == 0) return 0;
    --pos;
    while (pos > 0 && is_continuation(static_cast<unsigned char>(s[pos]))) --pos;
    return pos;
}

// In "aé", offset 1 moves to 2, a continuation byte, and then to 3. From inside a character it
// goes to that character's end.
std::size_t next_boundary(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return s.size();
    ++pos;
    while (pos < s.size() && is_continuation(static_cast<unsigned char>(s[pos]))) ++pos;
    return pos;
}

// The cursor is clamped because std::string::insert throws past the end. It is not moved to a
// character edge; the caller must pass one.
std::size_t insert_at(std::string& s, std::size_t cursor, std::string_view piece) {
    if (cursor > s.size()) cursor = s.size();
    s.insert(cursor, piece);
    return cursor + piece.size();
}

// At cursor 0 the start equals the cursor, so nothing is erased and 0 comes back.
std::size_t erase_before(std::string& s, std::size_t cursor) {
    if (cursor > s.size()) cursor = s.size();
    auto start = prev_boundary(s, cursor);
    s.erase(start, cursor - start);
    return start;
}

void erase_at(std::string& s, std::size_t cursor) {
    if (cursor >= s.size()) return;
    s.erase(cursor, next_boundary(s, cursor) - cursor);
}

void pop_char(std::string& s) {
    s.erase(prev_boundary(s, s.size()));
}

// The buffer holds the four bytes a UTF-8 character can need. A code point utf8proc cannot encode
// comes out as the bytes of U+FFFD.
std::string encode(char32_t c) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    if (n <= 0) return "\xEF\xBF\xBD";
    return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // The run of typographic spaces. U+200B, the zero width space, lies just outside it
            // and does not count as white space.
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Also gives 0 for an offset past the end. expand_agent_mentions relies on it to look at the
// character it has just stepped over.
char32_t char_before(std::string_view s, std::size_t pos) {
    if (pos == 0 || pos > s.size()) return 0;
    return decode_at(s, prev_boundary(s, pos)).first;
}

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto [c, n] = decode_at(s, i);
        if (!is_white_space(c)) break;
        i += n;
    }
    return s.substr(i);
}

// Returns a view into the same text, cut at the front first and then backwards by whole
// characters. A text of white space alone is already empty after the first step.
std::string_view trim(std::string_view s) {
    s = trim_start(s);
    std::size_t end = s.size();
    while (end > 0) {
        auto start = prev_boundary(s, end);
        if (!is_white_space(decode_at(s, start).first)) break;
        end = start;
    }
    return s.substr(0, end);
}

// Maps one code point at a time, with ASCII handled directly. The result can differ in length from
// the source, so an offset found in it is not valid in the original; the transcript search uses it
// just for a yes or no.
std::string lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto [c, n] = decode_at(s, i);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        } else {
            out +=
                encode(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
        }
        i += n;
    }
    return out;
}

bool is_alnum(char32_t c) {
    return is_letter_or_digit(c);
}

void wipe(std::string& s) {
    // Growing to the capacity brings the spare room within reach without a new allocation, which
    // would leave the old bytes behind in the freed buffer.
    s.resize(s.capacity());
    // Writes through a volatile pointer may not be dropped by the compiler, though nothing reads
    // the bytes afterwards.
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

std::vector<std::string_view> split_n(std::string_view s, std::size_t n) {
    std::vector<std::string_view> parts;
    // "a b c" with n = 2 gives "a" and "b c". Both 0 and 1 give the whole text as one part, and an
    // empty text gives one empty part. Two spaces in a row make an empty part between them.
    while (parts.size() + 1 < n) {
        auto sp = s.find(' ');
        if (sp == std::string_view::npos) break;
        parts.push_back(s.substr(0, sp));
        s.remove_prefix(sp + 1);
    }
    parts.push_back(s);
    return parts;
}

std::string_view part(const std::vector<std::string_view>& parts, std::size_t i) {
    return i < parts.size() ? parts[i] : std::string_view{};
}

std::vector<std::string> split_spaces(std::string_view s) {
    std::vector<std::string> out;
    // The largest size_t sets no practical limit on the parts. The pieces are copied, so the
    // result does not depend on the source text.
    for (auto p : split_n(s, static_cast<std::size_t>(-1))) out.emplace_back(p);
    return out;
}

std::vector<std::string> split_white_space(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    for (std::size_t i = 0; i < s.size();) {
        auto [c, n] = decode_at(s, i);
        if (is_white_space(c)) {
            if (!cur.empty()) out.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is cleared before the next word.
            cur.clear();
        } else {
            cur.append(s.substr(i, n));
        }
        i += n;
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

std::optional<double> parse_number(std::string_view s) {
    // Only the plain decimal form: no "inf", "nan" or hexadecimal.
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, digits = true;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, digits = true;
    }
    // At least one digit is needed on either side of the point: "5." and ".5" pass, "." and "-" do
    // not.
    if (!digits) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        bool exp = false;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, exp = true;
        if (!exp) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // from_chars does not take a leading "+", so it is dropped. The copy also gives strtod the
    // terminating zero it needs.
    std::string copy(s.starts_with('+') ? s.substr(1) : s);
    double value = 0;
    auto [ptr, ec] = std::from_chars(copy.data(), copy.data() + copy.size(), value);
    if (ptr != copy.data() + copy.size()) return std::nullopt;
    // On a range error from_chars leaves the value at 0. strtod gives infinity for "1e999" and a
    // value at or near zero for a tiny number.
    if (ec == std::errc::result_out_of_range) value = std::strtod(copy.c_str(), nullptr);
    return value;
}

// The whole text must be digits: "12x" stops early, "-1" is refused for an unsigned type, and
// 18446744073709551616 overflows. All three give nothing.
std::optional<std::uint64_t> parse_count(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
    return value;
}

std::string fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

}  // namespace zv::app_state::text
