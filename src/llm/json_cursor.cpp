// The in-place JSON reader.
#include "llm/json_cursor.hpp"

#include <cstring>

#include "runtime/utf8.hpp"

namespace zv::llm::wire {
namespace {

// Checks and decodes JSON by moving one pointer forward through text it does not own, so that text
// must outlive the cursor. Skipped values go through skip_depth, which picks a reader by the first
// character and recurses through the object and array templates. Typed reads use string and uint,
// while count skips a value and then looks at the text it passed. Failures go through fail, which
// keeps the first message and returns false.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The length is tested before memcmp so that it cannot read past end_, and p_ stays put on a
// mismatch. Whatever follows the word is left for the caller's next check.
bool JsonCursor::literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
        return fail("expected value");
    p_ += word.size();
    return true;
}

// Appends plain text in whole runs, stopping at a quote, a backslash or a control character. With
// a null `out` the escapes are still checked. After a failure `out` may hold the part decoded so
// far.
bool JsonCursor::string(std::string* out) {
    if (peek() != '"') return fail("invalid type, expected a string");
    ++p_;
    if (out) out->clear();
    for (;;) {
        const char* run = p_;
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there
        // and pass for a control character.
        while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20)
            ++p_;
        if (out) out->append(run, static_cast<std::size_t>(p_ - run));
        if (p_ >= end_) return fail("EOF while parsing a string");
        char c = *p_++;
        if (c == '"') return true;
        if (c != '\\') return fail("control character in string");
        if (p_ >= end_) return fail("EOF while parsing a string");
        char e = *p_++;
        char simple = 0;
        switch (e) {
            case '"':
                simple = '"';
                break;
            case '\\':
                simple = '\\';
                break;
            case '/':
                simple = '/';
                break;
            case 'b':
                simple = '\b';
                break;
            case 'f':
                simple = '\f';
                break;
            case 'n':
                simple = '\n';
                break;
            case 'r':
                simple = '\r';
                break;
            case 't':
                simple = '\t';
                break;
            case 'u':
                break;
            default:
                return fail("invalid escape");
        }
        if (simple) {
            if (out) *out += simple;
            continue;
        }
        auto read4 = [&](std::uint32_t& v) {
            if (end_ - p_ < 4) return false;
            v = 0;
            for (int i = 0; i < 4; ++i) {
                int h = hex(p_[i]);
                if (h < 0) return false;
                v = v * 16 + static_cast<std::uint32_t>(h);
            }
            p_ += 4;
            return true;
        };
        std::uint32_t cp = 0;
        if (!read4(cp)) return fail("invalid \\u escape");
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                return fail("lone leading surrogate");
            p_ += 2;
            if (!read4(lo) || lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        if (out) append_utf8(*out, static_cast<char32_t>(cp));
    }
}

bool JsonCursor::uint(std::uint64_t max, std::uint64_t& out) {
    const char c = peek();
    if (c == '-') return fail("invalid value: negative integer");
    if (c < '0' || c > '9') return fail("invalid type, expected an integer");
    const char* start = p_;
    std::uint64_t v = 0;
    bool overflow = false;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        std::uint64_t d = static_cast<std::uint64_t>(*p_ - '0');
        // Tested before the multiplication, which would wrap: with v at 1844674407370955161 a next
        // digit 5 still fits and 6 does not. The loop runs on after an overflow so that a fraction
        // or exponent behind the digits is reported first.
        if (v > (~0ull - d) / 10) overflow = true;
        v = v * 10 + d;
        ++p_;
    }
    if (p_ - start > 1 && *start == '0') return fail("invalid number");
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E'))
        return fail("invalid type: floating point, expected an integer");
    if (overflow || v > max) return fail("invalid value: integer out of range");
    out = v;
    return true;
}

bool JsonCursor::number() {
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
    if (*p_ == '0') {
        ++p_;
    } else {
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
        ++p_;
        if (p_ >= end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ >= end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    return true;
}

bool JsonCursor::skip() {
    return skip_depth(0);
}

bool JsonCursor::count(std::optional<std::uint64_t>& out) {
    out.reset();
    ws();
    const char* start = p_;
    if (!skip()) return false;
    const std::string_view text(start, static_cast<std::size_t>(p_ - start));
    // Nineteen digits cannot overflow the sum below, since 9999999999999999999 is less than 2^64.
    // Returning true with `out` empty means the value was valid JSON but not a count, as for 0.5,
    // "7" or null.
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return true;
    std::uint64_t v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return true;
        v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    out = v;
    return true;
}

bool JsonCursor::skip_depth(int depth) {
    // Bounds the recursion, and so the stack: the outermost value has depth 0, and a value at
    // depth 129 is refused.
    if (depth > 128) return fail("recursion limit exceeded");
    switch (peek()) {
        case '{':
            // The key is ignored here. It is a view of key_, one buffer for all levels, which a
            // nested object overwrites while this member's value is being skipped.
            return object("a value", [&](std::string_view) { return skip_depth(depth + 1); });
        case '[':
            return array([&] { return skip_depth(depth + 1); });
        case '"':
            return string(nullptr);
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return number();
    }
}

}  // namespace zv::llm::wire
