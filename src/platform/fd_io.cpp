// The write loop shared by the platform layer and the folders above it.
#include "platform/fd_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace zv::platform {

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t w = ::write(fd, bytes.data(), bytes.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        if (w == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    return 0;
}

}  // namespace zv::platform
