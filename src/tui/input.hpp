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

// What the terminal knows of one read of its input.
struct InputRead {
    using Instant = std::chrono::steady_clock::time_point;
    std::optional<Instant> quiet_since;  // the last moment the input was seen empty before it
    std::optional<Instant> at;           // when it was read
    bool time_unknown = false;           // the first read after the program was stopped
    bool continues = false;              // it came within a paste's gap of the input before
};

class InputDecoder {
  public:
    using Instant = InputRead::Instant;
    InputDecoder();
    ~InputDecoder();
    InputDecoder(const InputDecoder&) = delete;
    InputDecoder& operator=(const InputDecoder&) = delete;

    // Feeds the bytes of one read from the terminal; complete events become available from
    // next(). Keys of the read carry `quiet_since` and whether they came alone: the read made
    // one event, counting the keys it dropped (Insert, unknown sequences) as seen and the
    // pointer's motion reports as nothing, and it neither continued other input nor came at an
    // unknown time. Keys settled later (after a pause) never count as alone. An Enter an Esc
    // came just before (within wait_ms(), or folded into it as Alt) is marked `after_esc`.
    void feed(std::string_view bytes, const InputRead& read = {});
    // Whether `bytes` are only reports of the pointer moving (mouse mode 1003): input the user
    // did not type, which neither keeps a key from being alone nor starts a paste.
    static bool only_pointer_motion(std::string_view bytes);
    // Decides an ambiguous prefix (a lone Esc, what follows a paste's end) once no more bytes
    // came within wait_ms().
    void flush_pending();
    bool has_pending_prefix() const;
    int wait_ms() const;

    bool empty() const { return events_.empty(); }
    TermEvent next();
    // When the last read that brought a key was made, a dropped one counted, the pointer's
    // motion not: a key pressed after an Enter that waits to be let go, even one that makes no
    // event, ends that wait.
    std::optional<Instant> last_key_read() const { return last_key_read_; }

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
    std::size_t dropped_ = 0;           // keys dropped since the read began
    std::optional<Instant> last_read_;  // when the last read was made
    std::optional<Instant> last_key_read_;
    std::optional<Instant> esc_read_;  // when the bytes of the last Esc key were read
};

// How far apart two reads of input are at most for the second to go on with the first as one
// paste: a terminal hands a long paste over in pieces a few milliseconds apart, a held key
// repeats every 30 ms or so, and a user's own next key comes much later.
inline constexpr std::chrono::milliseconds kPasteGap{50};

// Whether a read goes on with the input read before it (at `last_input_read`, a read that took
// more than pointer motion) as one paste: its bytes may have come within kPasteGap of that
// input, since the input was not seen empty (`quiet_since`) until less than kPasteGap after
// that read. A read that filled the buffer left more waiting, so nothing is seen empty after it
// until the rest is read.
bool continues_input(std::optional<std::chrono::steady_clock::time_point> last_input_read,
                     std::optional<std::chrono::steady_clock::time_point> quiet_since);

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
