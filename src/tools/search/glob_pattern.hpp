// Glob patterns as glob and ls read them: "?" one character, "*" any run (separators included),
// "**" whole path components, "[a-z]" and "[!abc]" sets; case-sensitive, and a leading dot needs no
// literal dot.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace zv::tools {

class GlobPattern {
  public:
    // The error is "Pattern syntax error near position {}: {}".
    static Result<GlobPattern, std::string> compile(std::string_view pattern);
    bool matches(std::string_view text) const;

  private:
    struct Token {
        enum Kind { Char, AnyChar, AnySeq, Set } kind;
        Token(Kind k) : kind(k) {}
        char32_t ch = 0;
        bool negated = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
    };
    bool match_token(const Token& t, char32_t c) const;
    std::vector<Token> tokens_;
};

// UTF-8 to code points; an invalid byte becomes U+FFFD.
std::u32string decode_utf8(std::string_view s);

}  // namespace zv::tools
