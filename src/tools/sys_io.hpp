// Internal to the tools: the system-error wording every file and shell tool reports, under the
// short name the tools use.
#pragma once

#include "platform/os_error.hpp"

namespace zv::tools {

using platform::sys_error;

}  // namespace zv::tools
