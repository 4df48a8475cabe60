// Texts written as quoted literals: TOML basic strings for the file writers, and the quoted form
// that messages and diagnostics show a text in.
#pragma once

#include <string>
#include <string_view>

namespace zv {

// One byte of text inside a TOML basic string: a backslash and the control characters escaped
// (\b \t \n \f \r, otherwise \uXXXX), any other byte as it is. Double quotes are left to the
// caller, as is keeping line feeds in a multi-line string: both depend on the string's form.
void append_toml_escaped(std::string& out, char c);

// A one-line TOML basic string: double quotes around the text, its quotes escaped as well.
std::string toml_basic_string(std::string_view s);

// The text in double quotes as messages show it: quotes, backslashes, \n, \r and \t escaped,
// other control characters as \u{hex}, and invalid UTF-8 as the replacement character.
std::string debug_quoted(std::string_view s);

}  // namespace zv
