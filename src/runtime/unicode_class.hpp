// Unicode character classes shared by the interface's text editing and the search tool.
#pragma once

namespace zv {

// Letters (Lu, Ll, Lt, Lm, Lo) and numbers (Nd, Nl, No).
bool is_letter_or_digit(char32_t c);

}  // namespace zv
