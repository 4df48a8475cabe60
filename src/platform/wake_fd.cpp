// The eventfd behind WakeFd: a counter that is readable while non-zero.
#include "platform/wake_fd.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace zv::platform {

std::shared_ptr<WakeFd> WakeFd::create() {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::shared_ptr<WakeFd>(new WakeFd(fd));
}

WakeFd::~WakeFd() {
    ::close(fd_);
}

void WakeFd::wake() noexcept {
    std::uint64_t one = 1;
    // A full counter (never in practice) still leaves the descriptor readable.
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void WakeFd::drain() noexcept {
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);
}

CancelWatch::CancelWatch(const CancelFlag* flag) : flag_(flag) {
    if (!flag_) return;
    wake_ = WakeFd::create();
    if (wake_) flag_->add_waker(wake_);
}

CancelWatch::~CancelWatch() {
    if (flag_ && wake_) flag_->remove_waker(wake_.get());
}

int CancelWatch::bound(int timeout_ms) const {
    int limit = poll_limit_ms();
    if (limit < 0) return timeout_ms;
    return timeout_ms < 0 ? limit : std::min(timeout_ms, limit);
}

}  // namespace zv::platform
