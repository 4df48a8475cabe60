// Text primitives of the interface state: UTF-8 cursor steps, Unicode white space and case,
// the word split of slash commands and the number readers of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::app_state::text {

// Byte offset of the start of the character before `pos` (0 stays 0).
std::size_t prev_boundary(std::string_view s, std::size_t pos);
// Byte offset just past the character at `pos` (the end stays the end).
std::size_t next_boundary(std::string_view s, std::size_t pos);
// Inserts at `cursor` and returns the cursor moved past the insertion.
std::size_t insert_at(std::string& s, std::size_t cursor, std::string_view piece);
// Removes the character ending at `cursor`; returns the new cursor.
std::size_t erase_before(std::string& s, std::size_t cursor);
// Removes the character starting at `cursor`.
void erase_at(std::string& s, std::size_t cursor);
// Removes the last character, if any.
void pop_char(std::string& s);
std::string encode(char32_t c);

bool is_white_space(char32_t c);
// The character that ends at `pos`, or 0 when `pos` is 0.
char32_t char_before(std::string_view s, std::size_t pos);
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string lower(std::string_view s);
// Unicode letters and digits.
bool is_alnum(char32_t c);
// Overwrites a secret's bytes, the unused room of its buffer included, then empties it.
void wipe(std::string& s);

// Splits at single spaces into at most `n` parts; the last part keeps the rest of the line.
std::vector<std::string_view> split_n(std::string_view s, std::size_t n);
// Part `i`, or an empty text when there is none.
std::string_view part(const std::vector<std::string_view>& parts, std::size_t i);
// Splits at single spaces, keeping empty pieces.
std::vector<std::string> split_spaces(std::string_view s);
// Splits at runs of Unicode white space, dropping empty pieces.
std::vector<std::string> split_white_space(std::string_view s);

// A decimal floating-point text: optional sign, digits, optional point and exponent.
std::optional<double> parse_number(std::string_view s);
// Decimal digits with an optional leading "+", fitting in 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view s);

std::string fixed(double value, int decimals);

}  // namespace zv::app_state::text
