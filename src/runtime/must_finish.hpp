// Work that must run to its end once begun, even after a cancel: a checkpoint restore's undo. The
// thread that supervises a run gives it a flag; the work raises it for as long as it must not be
// given up on, and whoever cancels the run waits (with a bound) for its result while it is up.
#pragma once

#include <atomic>
#include <memory>

namespace zv {

using MustFinishFlag = std::shared_ptr<std::atomic<bool>>;

namespace detail {
inline thread_local std::atomic<bool>* must_finish_slot = nullptr;
}

// Gives the work run on this thread, for the scope's life, the flag it raises.
class MustFinishSlot {
  public:
    explicit MustFinishSlot(const MustFinishFlag& flag)
        : before_(detail::must_finish_slot), flag_(flag) {
        detail::must_finish_slot = flag_.get();
    }
    ~MustFinishSlot() { detail::must_finish_slot = before_; }
    MustFinishSlot(const MustFinishSlot&) = delete;
    MustFinishSlot& operator=(const MustFinishSlot&) = delete;

  private:
    std::atomic<bool>* before_;
    MustFinishFlag flag_;
};

// Raises this thread's flag for the scope's life; nothing when no one supervises the thread.
// Raise it before looking at the cancel once more: either the one who cancels sees it raised
// and waits, or the work sees the cancel and does not begin.
class MustFinish {
  public:
    MustFinish() : flag_(detail::must_finish_slot) {
        if (flag_) flag_->store(true, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    ~MustFinish() {
        if (flag_) flag_->store(false, std::memory_order_seq_cst);
    }
    MustFinish(const MustFinish&) = delete;
    MustFinish& operator=(const MustFinish&) = delete;

  private:
    std::atomic<bool>* flag_;
};

}  // namespace zv
