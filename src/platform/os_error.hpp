// The one wording for an operating-system error number in messages that reach the user.
#pragma once

#include <string>

namespace zv::platform {

// "<strerror text> (os error N)".
std::string sys_error(int e);

}  // namespace zv::platform
