// A cancellation flag shared between the one who cancels and the work that polls or waits on it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace zv {

class CancelFlag {
  public:
    CancelFlag() : s_(std::make_shared<State>()) {}

    void cancel() const {
        {
            std::lock_guard lk(s_->mu);
            s_->cancelled.store(true, std::memory_order_release);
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

  private:
    struct State {
        std::atomic<bool> cancelled{false};
        std::mutex mu;  // guards the wait on cv
        std::condition_variable cv;
    };
    std::shared_ptr<State> s_;
};

}  // namespace zv
