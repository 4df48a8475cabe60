// The event log buffer and its hand-overs.
#include "core/event_recorder.hpp"

namespace zv::core {

EventRecorder::EventRecorder(persistence::PersistTx tx, std::string session_id,
                             std::chrono::milliseconds flush_interval)
    : tx_(std::move(tx)),
      session_(std::move(session_id)),
      interval_(flush_interval),
      last_flush_(std::chrono::steady_clock::now()) {}

EventRecorder::~EventRecorder() {
    flush();
}

void EventRecorder::record(types::Event event) {
    if (!enabled) return;
    buffer_.push_back(std::move(event));
    maybe_flush();
}

void EventRecorder::maybe_flush() {
    if (std::chrono::steady_clock::now() - last_flush_ >= interval_) flush();
}

void EventRecorder::flush() {
    if (buffer_.empty()) return;
    // The channel is unbounded: the hand-over never waits; a closed one drops the batch.
    tx_.send(persistence::msg::InsertEvents{session_, std::move(buffer_)});
    buffer_.clear();
    last_flush_ = std::chrono::steady_clock::now();
}

void EventRecorder::set_session(std::string session_id) {
    flush();
    session_ = std::move(session_id);
}

}  // namespace zv::core
