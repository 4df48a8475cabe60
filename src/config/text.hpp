// Small text helpers shared by the configuration readers and writers.
#pragma once

#include <string>
#include <string_view>

#include "runtime/utf8.hpp"

namespace zv::config::detail {

using zv::is_valid_utf8;
using zv::trim_unicode;
std::string ascii_lower(std::string_view s);
// The text in double quotes, with backslashes, quotes and control characters escaped.
std::string quoted(std::string_view s);
// A TOML basic string: double quotes, escaped quotes, backslashes and control characters.
std::string toml_basic_string(std::string_view s);

}  // namespace zv::config::detail
