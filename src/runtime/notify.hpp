// Notify: wakes the threads waiting at the moment of notify_waiters() and keeps no permit, so a
// later waiter is not woken by an earlier notification. Take a ticket before checking the
// condition, then wait on that ticket, and no notification in between is missed. As a Waker it
// lets one thread sleep on several channels: attach it to each, take a ticket, look at each, wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "runtime/waker.hpp"

namespace zv {

class Notify final : public Waker {
  public:
    using Ticket = std::uint64_t;

    Ticket ticket() const {
        std::lock_guard lk(mu_);
        return generation_;
    }
    void notify_waiters() {
        {
            std::lock_guard lk(mu_);
            ++generation_;
        }
        cv_.notify_all();
    }
    void wait(Ticket t) const {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return generation_ != t; });
    }
    void wake() noexcept override { notify_waiters(); }
    void wait() const { wait(ticket()); }
    // True when notified, false on time-out.
    template <class Rep, class Period>
    bool wait_for(Ticket t, std::chrono::duration<Rep, Period> timeout) const {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, timeout, [&] { return generation_ != t; });
    }
    template <class Clock, class Duration>
    bool wait_until(Ticket t, std::chrono::time_point<Clock, Duration> deadline) const {
        std::unique_lock lk(mu_);
        return cv_.wait_until(lk, deadline, [&] { return generation_ != t; });
    }

  private:
    mutable std::mutex mu_;  // guards generation_
    mutable std::condition_variable cv_;
    std::uint64_t generation_ = 0;
};

}  // namespace zv
