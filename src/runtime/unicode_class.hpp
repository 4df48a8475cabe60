// Unicode character classes shared by the interface's text editing and the search tool.
#pragma once

#include <string>
#include <string_view>

namespace zv {

// Letters (Lu, Ll, Lt, Lm, Lo) and numbers (Nd, Nl, No).
bool is_letter_or_digit(char32_t c);

// Full lower-case mapping of UTF-8 text (invalid bytes are kept as they are).
std::string to_lower_full(std::string_view text);
// Full upper-case mapping of one character, which may be several characters (ß gives SS).
std::string upper_full(char32_t c);

}  // namespace zv
