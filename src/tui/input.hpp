// Turning terminal bytes into events (keys decoded by libtermkey, bracketed paste and SGR mouse
// reports) and one poll's events into the interface loop's messages.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "tui/events.hpp"

namespace zv::tui {

class TerminalBackend;

class InputDecoder {
  public:
    InputDecoder();
    ~InputDecoder();
    InputDecoder(const InputDecoder&) = delete;
    InputDecoder& operator=(const InputDecoder&) = delete;

    // Feeds the bytes of one read from the terminal; complete events become available from
    // next(). `quiet_since`: the last moment the input was seen empty before this read. Keys of
    // the read carry it and whether they came alone; keys settled later (after a pause) never
    // count as alone, nor do those of a read whose time is unknown (`time_unknown`: the first
    // after the program was stopped).
    void feed(std::string_view bytes,
              std::optional<std::chrono::steady_clock::time_point> quiet_since = std::nullopt,
              bool time_unknown = false);
    // Decides an ambiguous prefix (a lone Esc, what follows a paste's end) once no more bytes
    // came within wait_ms().
    void flush_pending();
    bool has_pending_prefix() const;
    int wait_ms() const;

    bool empty() const { return events_.empty(); }
    TermEvent next();

  private:
    void feed_bytes(std::string_view bytes);
    void decode_keys(std::string_view bytes);
    void push_keys(std::string_view keys);
    void drain(bool force);
    void close_paste();

    struct TermKeyHandle;
    std::unique_ptr<TermKeyHandle> tk_;
    std::deque<TermEvent> events_;
    std::string carry_;  // bytes that may start a paste marker
    bool in_paste_ = false;
    bool closing_ = false;  // a paste's end mark came; what follows may still be pasted
    std::string tail_;      // what followed it, held until that is settled
    bool settled_ = false;  // a pause settled a paste whose end mark ended its read
    bool pending_ = false;  // termkey holds an incomplete sequence
    std::string paste_;
};

// One poll per loop pass: at most 32 terminal events, the wheel notches of the poll summed into
// one Scroll, and always a Tick last.
class EventPump {
  public:
    static constexpr std::size_t kMaxEvents = 32;

    // Turns bracketed paste on.
    static Result<EventPump> create(TerminalBackend& term);
    EventPump(EventPump&& o) noexcept;
    EventPump& operator=(EventPump&&) = delete;
    // Turns bracketed paste off again (errors dropped).
    ~EventPump();

    Result<std::vector<InputMessage>> poll(std::chrono::milliseconds timeout);

  private:
    explicit EventPump(TerminalBackend& term) : term_(&term) { buffer_.reserve(kMaxEvents + 2); }
    TerminalBackend* term_;
    std::vector<InputMessage> buffer_;
};

// The wheel rule: down adds 3 up to 15, up subtracts 3 down to -15, a reversal restarts at ±3.
std::int16_t accumulate_wheel(std::int16_t acc, bool down);

}  // namespace zv::tui
