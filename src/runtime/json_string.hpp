// A text written as a JSON string literal, for the writers that build JSON by hand.
#pragma once

#include <string>
#include <string_view>

namespace zv {

// Appends `s` as a JSON string literal (control characters, quotes and backslashes escaped, the
// rest as it is); false when `s` is not valid UTF-8, and what was appended is then no JSON.
bool append_json_string(std::string& out, std::string_view s);

// The same for a text that may come with any bytes (a folder's or a host's name, a file's text):
// every invalid sequence becomes U+FFFD, so what is appended is always JSON.
void append_json_text(std::string& out, std::string_view s);

}  // namespace zv
