// Search terms of a prompt: lower-case words of letters and digits (English and Chinese), stop
// words removed, sorted and de-duplicated.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv::context {

// At most 10 distinct lower-case keywords of two or more characters, in byte order.
std::vector<std::string> extract_keywords(std::string_view text);

// Full lower-case form of UTF-8 text (invalid bytes kept as they are).
std::string to_lower_utf8(std::string_view text);

// Number of Unicode scalar values in UTF-8 text.
std::size_t char_count(std::string_view text);

// The longest prefix of at most `n` characters, never cutting a character.
std::string truncate_chars(std::string_view text, std::size_t n);

}  // namespace zv::context
