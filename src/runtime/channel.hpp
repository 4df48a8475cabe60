// Channel<T>: the one queue every actor reads. Multi-producer, bounded or unbounded; a copy of a
// Channel is another handle to the same queue. After close, receivers drain what is left, then
// see closed; senders are refused. Attached wakers hear of every item and of the close, so a
// thread can sleep on several channels at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/cancel.hpp"
#include "runtime/waker.hpp"

namespace zv {

enum class TrySend { Ok, Full, Closed };
enum class RecvStatus { Ok, Timeout, Closed };

template <class T>
struct Received {
    RecvStatus status;
    std::optional<T> value;
    explicit operator bool() const { return value.has_value(); }
};

template <class T>
class Channel {
  public:
    // capacity 0 means unbounded.
    explicit Channel(std::size_t capacity = 0) : s_(std::make_shared<State>()) {
        s_->capacity = capacity;
    }

    // Waits for room; false when the channel is (or becomes) closed.
    bool send(T value) const {
        std::unique_lock lk(s_->mu);
        s_->not_full.wait(lk, [&] { return s_->closed || has_room(); });
        return push(lk, std::move(value));
    }

    // Waits for room, but gives up when `cancel` is raised; false when not delivered.
    bool send(T value, const CancelFlag& cancel) const {
        std::unique_lock lk(s_->mu);
        while (!s_->closed && !has_room()) {
            if (cancel.is_cancelled()) return false;
            s_->not_full.wait_for(lk, std::chrono::milliseconds(20));
        }
        return push(lk, std::move(value));
    }

    template <class Rep, class Period>
    bool send_for(T value, std::chrono::duration<Rep, Period> timeout) const {
        std::unique_lock lk(s_->mu);
        if (!s_->not_full.wait_for(lk, timeout, [&] { return s_->closed || has_room(); }))
            return false;
        return push(lk, std::move(value));
    }

    // Never waits.
    TrySend try_send(T value) const {
        std::unique_lock lk(s_->mu);
        if (s_->closed) return TrySend::Closed;
        if (!has_room()) return TrySend::Full;
        push(lk, std::move(value));
        return TrySend::Ok;
    }

    // try_send that takes `value` only when it is sent; otherwise it stays as it was.
    TrySend try_send_keep(T& value) const {
        std::unique_lock lk(s_->mu);
        if (s_->closed) return TrySend::Closed;
        if (!has_room()) return TrySend::Full;
        push(lk, std::move(value));
        return TrySend::Ok;
    }

    // Waits for an item; nullopt once closed and drained.
    std::optional<T> recv() const {
        std::unique_lock lk(s_->mu);
        s_->not_empty.wait(lk, [&] { return s_->closed || !s_->items.empty(); });
        return pop(lk);
    }

    template <class Rep, class Period>
    Received<T> recv_for(std::chrono::duration<Rep, Period> timeout) const {
        std::unique_lock lk(s_->mu);
        if (!s_->not_empty.wait_for(lk, timeout, [&] { return s_->closed || !s_->items.empty(); }))
            return {RecvStatus::Timeout, std::nullopt};
        auto v = pop(lk);
        return {v ? RecvStatus::Ok : RecvStatus::Closed, std::move(v)};
    }

    Received<T> try_recv() const {
        std::unique_lock lk(s_->mu);
        if (s_->items.empty())
            return {s_->closed ? RecvStatus::Closed : RecvStatus::Timeout, std::nullopt};
        return {RecvStatus::Ok, pop(lk)};
    }

    void close() const {
        {
            std::lock_guard lk(s_->mu);
            s_->closed = true;
            s_->wakers.wake_all();
        }
        s_->not_empty.notify_all();
        s_->not_full.notify_all();
    }

    bool is_closed() const {
        std::lock_guard lk(s_->mu);
        return s_->closed;
    }
    std::size_t size() const {
        std::lock_guard lk(s_->mu);
        return s_->items.size();
    }
    std::size_t capacity() const { return s_->capacity; }
    // Whether an item waiting in the channel answers `pred` (looked at, not taken: it stays in
    // its place for whoever reads next). `pred` runs under the channel's lock.
    template <class Pred>
    bool any_waiting(Pred pred) const {
        std::lock_guard lk(s_->mu);
        for (const auto& item : s_->items)
            if (pred(item)) return true;
        return false;
    }

    // The waker is poked after every item sent and when the channel closes; one attached to a
    // channel that already holds items or is closed is poked at once.
    void add_waker(std::shared_ptr<Waker> w) const {
        std::lock_guard lk(s_->mu);
        if (!s_->items.empty() || s_->closed) w->wake();
        s_->wakers.add(std::move(w));
    }
    void remove_waker(const Waker* w) const {
        std::lock_guard lk(s_->mu);
        s_->wakers.remove(w);
    }

  private:
    struct State {
        std::mutex mu;  // guards everything below
        std::condition_variable not_empty, not_full;
        std::deque<T> items;
        std::size_t capacity = 0;
        bool closed = false;
        WakerList wakers;
    };

    bool has_room() const { return s_->capacity == 0 || s_->items.size() < s_->capacity; }

    bool push(std::unique_lock<std::mutex>& lk, T&& value) const {
        if (s_->closed) return false;
        s_->items.push_back(std::move(value));
        s_->wakers.wake_all();
        lk.unlock();
        s_->not_empty.notify_one();
        return true;
    }

    std::optional<T> pop(std::unique_lock<std::mutex>& lk) const {
        if (s_->items.empty()) return std::nullopt;
        std::optional<T> v(std::move(s_->items.front()));
        s_->items.pop_front();
        lk.unlock();
        s_->not_full.notify_one();
        return v;
    }

    std::shared_ptr<State> s_;
};

}  // namespace zv
