// Waker: what a source pokes when something a thread may be waiting for happens there (a channel
// got an item or closed, a flag was raised). One waker attached to several sources lets a thread
// sleep on all of them at once instead of looking at each in turn.
#pragma once

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace zv {

class Waker {
  public:
    virtual ~Waker() = default;
    // Called from any thread, possibly with the source's lock held: must not block or call back
    // into the source.
    virtual void wake() noexcept = 0;
};

// The wakers attached to one source; the source guards it with its own lock.
class WakerList {
  public:
    void add(std::shared_ptr<Waker> w) { list_.push_back(std::move(w)); }
    void remove(const Waker* w) {
        list_.erase(std::remove_if(list_.begin(), list_.end(),
                                   [w](const std::shared_ptr<Waker>& x) { return x.get() == w; }),
                    list_.end());
    }
    void wake_all() const noexcept {
        for (const auto& w : list_) w->wake();
    }

  private:
    std::vector<std::shared_ptr<Waker>> list_;
};

// Keeps a waker attached to a source (a Channel or a CancelFlag handle) for its own lifetime.
template <class Source>
class WakeOn {
  public:
    WakeOn(Source source, std::shared_ptr<Waker> waker)
        : source_(std::move(source)), waker_(std::move(waker)) {
        source_.add_waker(waker_);
    }
    ~WakeOn() { source_.remove_waker(waker_.get()); }
    WakeOn(const WakeOn&) = delete;
    WakeOn& operator=(const WakeOn&) = delete;

  private:
    Source source_;
    std::shared_ptr<Waker> waker_;
};

}  // namespace zv
