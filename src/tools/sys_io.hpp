// Internal to the tools: small system-call helpers the file and shell tools share, so their
// error texts and retry rules stay the same everywhere.
#pragma once

#include <string_view>

#include "platform/os_error.hpp"

namespace zv::tools {

using platform::sys_error;

// `s` without leading and trailing ASCII white space (space, \t, \n, \r, \f, \v).
std::string_view trim_ascii(std::string_view s);

}  // namespace zv::tools
