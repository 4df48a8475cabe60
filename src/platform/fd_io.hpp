// Writing a whole buffer to a descriptor, the loop every file, pipe and terminal writer needs.
#pragma once

#include <string_view>

namespace zv::platform {

// Writes all of `bytes` to `fd`, starting again after a signal interrupts write(). Returns 0,
// or the error number of the write that failed (EIO for one that wrote nothing).
int write_all(int fd, std::string_view bytes);

}  // namespace zv::platform
