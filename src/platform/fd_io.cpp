// The write loop shared by the platform layer and the folders above it.
#include "platform/fd_io.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace zv::platform {

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t w = ::write(fd, bytes.data(), bytes.size());
        if (w < 0 && errno == EINTR) continue;
        // On failure the caller is not told how many bytes already went out.
        if (w < 0) return errno;
        // No error number comes with a zero count, and trying again could loop forever.
        if (w == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    return 0;
}

long write_some_no_sigpipe(int fd, const char* data, std::size_t n) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    // The signal a broken pipe raises goes to the writing thread, so blocking it here leaves it
    // pending.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    ssize_t r = ::write(fd, data, n);
    int saved = errno;
    if (r < 0 && saved == EPIPE) {
        timespec zero{0, 0};
        // Must come before the old mask returns, or the signal would be delivered then; the zero
        // timeout keeps this from waiting.
        sigtimedwait(&block, nullptr, &zero);  // drop the pending SIGPIPE
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return r;
}

int read_all(int fd, std::string& out) {
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Bytes read before the failure stay in `out`.
        if (n < 0) return errno;
        if (n == 0) return 0;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace zv::platform
