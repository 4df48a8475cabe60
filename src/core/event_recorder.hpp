// The engine's event log buffer: notable happenings of a conversation are collected here and
// handed to the persistence actor in batches, under the session they happened in. Recording
// never waits; nothing accepted is lost while the actor is reachable.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "persistence/messages.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "types/event_log.hpp"

namespace zv::core {

class EventRecorder {
  public:
    EventRecorder(persistence::PersistTx tx, std::string session_id,
                  std::chrono::milliseconds flush_interval = std::chrono::seconds(1));
    ~EventRecorder();
    EventRecorder(const EventRecorder&) = delete;
    EventRecorder& operator=(const EventRecorder&) = delete;

    void record(types::Event event);
    // Hands the buffer over when the interval has passed since the last hand-over.
    void maybe_flush();
    void flush();
    // When the buffer is next due to be handed over: never while it is empty.
    std::chrono::steady_clock::time_point due() const {
        return buffer_.empty() ? std::chrono::steady_clock::time_point::max()
                               : last_flush_ + interval_;
    }
    // Later events belong to another session; what was recorded so far goes under the old one.
    void set_session(std::string session_id);
    const std::string& session() const { return session_; }

    bool enabled = true;

  private:
    persistence::PersistTx tx_;
    std::string session_;
    std::chrono::milliseconds interval_;
    std::chrono::steady_clock::time_point last_flush_;
    std::vector<types::Event> buffer_;
};

// The engine's waits keep handing the buffer over on time: one for a command (an approval, an
// answer), one on the engine's waker (a stream, tools, a background request, the idle loop).

// The next item of `rx`, nullopt once it is closed and drained.
template <class T>
std::optional<T> recv_handing_over(const Channel<T>& rx, EventRecorder* recorder) {
    for (;;) {
        if (!recorder) return rx.recv();
        recorder->maybe_flush();
        const auto due = recorder->due();
        if (due == std::chrono::steady_clock::time_point::max()) return rx.recv();
        auto got = rx.recv_for(due - std::chrono::steady_clock::now());
        if (got.status != RecvStatus::Timeout) return std::move(got.value);
    }
}

// Sleeps from `ticket` until woken, until `deadline`, or until the buffer is due (and then
// hands it over).
inline void sleep_handing_over(
    const Notify& wake, Notify::Ticket ticket, EventRecorder* recorder,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
    if (recorder) deadline = std::min(deadline, recorder->due());
    if (deadline == std::chrono::steady_clock::time_point::max())
        wake.wait(ticket);
    else
        wake.wait_until(ticket, deadline);
    if (recorder) recorder->maybe_flush();
}

}  // namespace zv::core
