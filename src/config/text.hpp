// Small text helpers shared by the configuration readers and writers.
#pragma once

#include <string>
#include <string_view>

#include "runtime/ascii_text.hpp"
#include "runtime/quoted_text.hpp"
#include "runtime/utf8.hpp"

namespace zv::config::detail {

using zv::ascii_lower;
using zv::debug_quoted;
using zv::is_valid_utf8;
using zv::toml_basic_string;
using zv::trim_unicode;

}  // namespace zv::config::detail
