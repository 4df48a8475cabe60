// A cancellation flag shared between the one who cancels and the work that polls or waits on it.
// Attached wakers hear of the cancel, so work that sleeps on other things too wakes for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "runtime/waker.hpp"

namespace zv {

class CancelFlag {
  public:
    CancelFlag() : s_(std::make_shared<State>()) {}

    void cancel() const {
        {
            std::lock_guard lk(s_->mu);
            s_->cancelled.store(true, std::memory_order_release);
            s_->wakers.wake_all();
        }
        s_->cv.notify_all();
    }
    bool is_cancelled() const { return s_->cancelled.load(std::memory_order_acquire); }

    // Waits until cancelled or the time-out passes; returns whether it was cancelled.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
        std::unique_lock lk(s_->mu);
        return s_->cv.wait_for(lk, timeout, [&] { return is_cancelled(); });
    }
    void wait() const {
        std::unique_lock lk(s_->mu);
        s_->cv.wait(lk, [&] { return is_cancelled(); });
    }

    bool same_as(const CancelFlag& o) const { return s_ == o.s_; }

    // Poked on cancel; poked at once when the flag is already raised.
    void add_waker(std::shared_ptr<Waker> w) const {
        std::lock_guard lk(s_->mu);
        if (is_cancelled()) w->wake();
        s_->wakers.add(std::move(w));
    }
    void remove_waker(const Waker* w) const {
        std::lock_guard lk(s_->mu);
        s_->wakers.remove(w);
    }

  private:
    struct State {
        std::atomic<bool> cancelled{false};
        std::mutex mu;  // guards the wait on cv and wakers
        std::condition_variable cv;
        WakerList wakers;
    };
    std::shared_ptr<State> s_;
};

}  // namespace zv
