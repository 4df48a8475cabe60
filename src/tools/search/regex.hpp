// Regular expressions: PCRE2 in UTF and Unicode-property mode with JIT. Patterns that come from
// the model are compiled as untrusted and run under a match limit, so a pathological pattern
// fails with an error instead of hanging the call.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"

namespace zv::tools {

class Regex {
  public:
    struct Options {
        bool case_insensitive = false;
        bool multiline = false;  // ^ and $ at line ends
        bool dot_all = false;    // . matches a line feed
        bool untrusted = false;  // from the model: match and depth limits apply
    };

    // One match: byte offsets of the whole match and of each numbered group (none when the
    // group did not take part).
    struct Match {
        std::size_t start = 0, end = 0;
        std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups;
    };

    // The error is "{message} at offset {n}".
    static Result<Regex, std::string> compile(std::string_view pattern, Options opts);
    static Result<Regex, std::string> compile(std::string_view pattern) {
        return compile(pattern, Options{});
    }

    // The first match at or after `from`; the error names a hit limit or another match failure.
    Result<std::optional<Match>, std::string> find(std::string_view subject,
                                                   std::size_t from = 0) const;
    // Every non-overlapping match, left to right.
    Result<std::vector<Match>, std::string> find_all(std::string_view subject) const;
    bool is_match(std::string_view subject) const;

  private:
    struct Code;
    std::shared_ptr<const Code> code_;
    bool untrusted_ = false;
};

// Limits for untrusted patterns.
inline constexpr unsigned REGEX_MATCH_LIMIT = 1000000;
inline constexpr unsigned REGEX_DEPTH_LIMIT = 10000;

}  // namespace zv::tools
