// Small text helpers shared by the configuration readers and writers.
#pragma once

#include <string>
#include <string_view>

#include "runtime/quoted_text.hpp"
#include "runtime/utf8.hpp"

namespace zv::config::detail {

using zv::is_valid_utf8;
using zv::trim_unicode;
std::string ascii_lower(std::string_view s);
using zv::debug_quoted;
using zv::toml_basic_string;

}  // namespace zv::config::detail
