// The engine's event log buffer: notable happenings of a conversation are collected here and
// handed to the persistence actor in batches, under the session they happened in. Recording
// never waits; nothing accepted is lost while the actor is reachable.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "persistence/messages.hpp"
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

}  // namespace zv::core
