// A small glob compiler and a backtracking-free matcher (the classic two-pointer walk, since every
// wildcard here is the same "any run" kind once separators are not special).
#include "tools/search/glob_pattern.hpp"

namespace zv::tools {

// Turns a glob into a list of tokens and tests text against it. compile decodes the pattern to
// code points, so that "?" and sets count characters rather than bytes, and returns either the
// tokens or the first syntax error with its position. matches brings the text to the same form and
// walks both side by side, asking match_token about single characters and handling runs itself.
std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start a
        // character, such as a stray continuation byte.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) {
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        // The lead byte gives its low bits and each further byte six more: C3 A9 starts as 3, and
        // (3 << 6) | 0x29 makes E9.
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Only one byte is given up, so a valid character that begins inside the broken sequence
        // is still decoded.
        if (!ok) {
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

namespace {
constexpr const char* ERR_WILDCARDS = "wildcards are either regular `*` or recursive `**`";
constexpr const char* ERR_RECURSIVE = "recursive wildcards must form a single path component";
constexpr const char* ERR_RANGE = "invalid range pattern";

std::string syntax_error(size_t pos, const char* why) {
    return "Pattern syntax error near position " + std::to_string(pos) + ": " + why;
}
}  // namespace

Result<GlobPattern, std::string> GlobPattern::compile(std::string_view pattern) {
    auto chars = decode_utf8(pattern);
    GlobPattern g;
    size_t i = 0;
    auto parse_set = [&](size_t from, size_t to, Token& t) {  // chars[from, to)
        for (size_t k = from; k < to;) {
            // A range needs a character on both sides of the hyphen: "a-z0" gives (a,z) and (0,0),
            // while in "a-" the hyphen stands for itself.
            if (k + 3 <= to && chars[k + 1] == U'-') {
                t.ranges.emplace_back(chars[k], chars[k + 2]);
                k += 3;
            } else {
                t.ranges.emplace_back(chars[k], chars[k]);
                ++k;
            }
        }
    };
    while (i < chars.size()) {
        char32_t c = chars[i];
        if (c == U'?') {
            g.tokens_.push_back({Token::AnyChar});
            ++i;
        } else if (c == U'*') {
            size_t old = i;
            while (i < chars.size() && chars[i] == U'*') ++i;
            size_t count = i - old;
            if (count > 2) return err(syntax_error(old + 2, ERR_WILDCARDS));
            if (count == 2) {
                // A double star must fill a whole path component: "a**" fails here and "**b" fails
                // in the check after it.
                if (old == 0 || chars[old - 1] == U'/') {
                    if (i < chars.size() && chars[i] == U'/') {
                        ++i;  // "**/" may match no component at all
                    } else if (i != chars.size()) {
                        return err(syntax_error(i, ERR_RECURSIVE));
                    }
                } else {
                    return err(syntax_error(old - 1, ERR_RECURSIVE));
                }
            }
            if (g.tokens_.empty() || g.tokens_.back().kind != Token::AnySeq)
                g.tokens_.push_back({Token::AnySeq});
        } else if (c == U'[') {
            bool done = false;
            if (i + 4 <= chars.size() && chars[i + 1] == U'!') {
                // The search for "]" starts after the first member, so a "]" in that place is
                // literal and a set is never empty. The plain form below does the same: "[]a]"
                // holds "]" and "a".
                for (size_t j = i + 3; j < chars.size(); ++j) {
                    if (chars[j] == U']') {
                        Token t{Token::Set};
                        t.negated = true;
                        parse_set(i + 2, j, t);
                        g.tokens_.push_back(std::move(t));
                        i = j + 1;
                        done = true;
                        break;
                    }
                }
            } else if (i + 3 <= chars.size() && chars[i + 1] != U'!') {
                for (size_t j = i + 2; j < chars.size(); ++j) {
                    if (chars[j] == U']') {
                        Token t{Token::Set};
                        parse_set(i + 1, j, t);
                        g.tokens_.push_back(std::move(t));
                        i = j + 1;
                        done = true;
                        break;
                    }
                }
            }
            if (!done) return err(syntax_error(i, ERR_RANGE));
        } else {
            Token t{Token::Char};
            t.ch = c;
            g.tokens_.push_back(std::move(t));
            ++i;
        }
    }
    return g;
}

bool GlobPattern::match_token(const Token& t, char32_t c) const {
    switch (t.kind) {
        case Token::Char:
            return t.ch == c;
        case Token::AnyChar:
            return true;
        case Token::Set: {
            bool in = false;
            for (auto [lo, hi] : t.ranges) in |= (c >= lo && c <= hi);
            // Negation flips the answer: for "[!abc]", "b" is in a range and fails, "x" is in none
            // and passes.
            return in != t.negated;
        }
        // matches handles runs before it asks about a single character, so this case only
        // completes the switch.
        case Token::AnySeq:
            return false;
    }
    return false;
}

bool GlobPattern::matches(std::string_view text) const {
    std::u32string s;
    bool ascii = true;
    for (char ch : text) ascii &= static_cast<unsigned char>(ch) < 0x80;
    // In pure ASCII each byte is its own code point, so the text can be copied without decoding.
    if (ascii)
        s.assign(text.begin(), text.end());
    else
        s = decode_utf8(text);
    size_t p = 0, t = 0;
    size_t star_p = std::u32string::npos, star_t = 0;
    while (t < s.size()) {
        if (p < tokens_.size() && tokens_[p].kind == Token::AnySeq) {
            star_p = p++;
            star_t = t;
        } else if (p < tokens_.size() && match_token(tokens_[p], s[t])) {
            ++p;
            ++t;
        } else if (star_p != std::u32string::npos) {
            // On a mismatch the latest run takes one more character and matching restarts just
            // after it. With "*.rs" on "a.b.rs", the first "." fits but "b" is not "r", so the run
            // grows until it covers "a.b". Earlier runs need no second try, since the latest one
            // can take up whatever they would have.
            p = star_p + 1;
            t = ++star_t;
        } else {
            return false;
        }
    }
    while (p < tokens_.size() && tokens_[p].kind == Token::AnySeq) ++p;
    // With the text used up, only runs may be left over, as they match nothing too. Empty text
    // therefore matches an empty pattern or one made of runs alone.
    return p == tokens_.size();
}

}  // namespace zv::tools
