// A waker that poll() can watch: an eventfd that becomes readable when woken. It lets a thread
// that waits on descriptors (a terminal, a child's pipes) sleep on channels and flags as well.
#pragma once

#include <memory>
#include <optional>

#include "runtime/cancel.hpp"
#include "runtime/waker.hpp"

namespace zv::platform {

class WakeFd final : public Waker {
  public:
    // Nothing when the system has no descriptor left; callers then wait as before.
    static std::shared_ptr<WakeFd> create();
    ~WakeFd() override;
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;

    void wake() noexcept override;
    // Readable from the first wake until drain().
    int fd() const { return fd_; }
    void drain() noexcept;

  private:
    explicit WakeFd(int fd) : fd_(fd) {}
    int fd_;
};

// Watches a cancellation flag through a descriptor for as long as it lives, so a poll() on a
// child's descriptors also ends when the flag is raised. Without a flag nothing is watched; when
// no descriptor could be made, poll_limit_ms() bounds each poll so the flag is still looked at.
class CancelWatch {
  public:
    explicit CancelWatch(const CancelFlag* flag);
    ~CancelWatch();
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;

    // -1 when nothing is watched through a descriptor.
    int fd() const { return wake_ ? wake_->fd() : -1; }
    // The longest one poll may sleep: -1 (no limit) unless the flag can only be looked at.
    int poll_limit_ms() const { return flag_ && !wake_ ? 50 : -1; }
    // Bounds a poll time-out (-1: none) by poll_limit_ms().
    int bound(int timeout_ms) const;

  private:
    const CancelFlag* flag_;
    std::shared_ptr<WakeFd> wake_;
};

}  // namespace zv::platform
