// Error-number text for the platform layer and the tools above it.
#include "platform/os_error.hpp"

#include <cstring>

namespace zv::platform {

std::string sys_error(int e) {
    return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")";
}

}  // namespace zv::platform
