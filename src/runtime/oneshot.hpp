// A one-shot reply: the asker keeps the receiver and bounds its wait with a time-out; the answerer
// sends at most once. A sender dropped without sending closes the reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zv {

template <class T>
class ReplyReceiver;

template <class T>
class ReplySender {
  public:
    ReplySender() = default;
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;
    ~ReplySender() { close(); }

    // False when the asker has gone or a value was already sent.
    bool send(T value) {
        if (!s_) return false;
        auto s = std::move(s_);
        bool taken = false;
        {
            // Whether the asker still waits is read under the lock its going away is written
            // under: read after, it may already have taken the value and gone.
            std::lock_guard lk(s->mu);
            if (s->done) return false;
            s->value.emplace(std::move(value));
            s->done = true;
            taken = !s->receiver_gone;
        }
        s->cv.notify_all();
        return taken;
    }
    bool valid() const { return s_ != nullptr; }

  private:
    template <class U>
    friend std::pair<ReplySender<U>, ReplyReceiver<U>> reply_channel();
    struct State {
        std::mutex mu;  // guards value, done, receiver_gone
        std::condition_variable cv;
        std::optional<T> value;
        bool done = false;
        bool receiver_gone = false;
    };
    friend class ReplyReceiver<T>;
    explicit ReplySender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void close() {
        if (!s_) return;
        {
            std::lock_guard lk(s_->mu);
            s_->done = true;
        }
        s_->cv.notify_all();
        s_.reset();
    }
    std::shared_ptr<State> s_;
};

template <class T>
class ReplyReceiver {
  public:
    ReplyReceiver() = default;
    ReplyReceiver(ReplyReceiver&&) noexcept = default;
    ReplyReceiver& operator=(ReplyReceiver&& o) noexcept {
        if (this != &o) {
            leave();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~ReplyReceiver() { leave(); }

    // nullopt when the sender went away without answering.
    std::optional<T> recv() {
        std::unique_lock lk(s_->mu);
        s_->cv.wait(lk, [&] { return s_->done; });
        return take();
    }
    // nullopt on time-out or when the sender went away.
    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lk(s_->mu);
        if (!s_->cv.wait_for(lk, timeout, [&] { return s_->done; })) return std::nullopt;
        return take();
    }

    // True once the answer came or the sender went away without one.
    bool settled() const {
        std::lock_guard lk(s_->mu);
        return s_->done;
    }

  private:
    using State = typename ReplySender<T>::State;
    void leave() {
        if (!s_) return;
        std::lock_guard lk(s_->mu);
        s_->receiver_gone = true;
    }
    template <class U>
    friend std::pair<ReplySender<U>, ReplyReceiver<U>> reply_channel();
    explicit ReplyReceiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::optional<T> take() {
        std::optional<T> v = std::move(s_->value);
        s_->value.reset();
        return v;
    }
    std::shared_ptr<State> s_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel() {
    auto s = std::make_shared<typename ReplySender<T>::State>();
    return {ReplySender<T>(s), ReplyReceiver<T>(s)};
}

}  // namespace zv
