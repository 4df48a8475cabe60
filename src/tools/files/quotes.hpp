// Quote folding for the edit tools: typographic quotation marks compare equal to ASCII ones.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zv::tools {

// U+2018, U+2019, U+201A become "'" and U+201C, U+201D, U+201E become '"'; nothing else changes,
// so the n-th character of the result comes from the n-th character of the input.
std::string normalize_quotes(std::string_view text);

// normalize_quotes plus, for every byte of the result (and one past its end), the byte offset in
// `text` it comes from; a match [a, b) in the result stands for [map[a], map[b]) in `text`.
std::string normalize_quotes_mapped(std::string_view text, std::vector<std::size_t>& map);

}  // namespace zv::tools
