// Server-sent-event reading: SseParser cuts a body into lines and events as its bytes arrive,
// and SseReader runs it on a thread of its own over a streamed HTTP response, watching the
// request's CancelFlag and an idle time-out, and hands events over a channel.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "llm/chat.hpp"
#include "llm/error.hpp"
#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "runtime/result.hpp"

namespace zv::platform {
class HttpResponse;
}

namespace zv::llm {

struct SseItem {
    enum class Kind { Event, Data, Done };
    Kind kind = Kind::Data;
    std::string event;  // Event only
    std::string data;   // Event and Data
    bool operator==(const SseItem&) const = default;
};

// Caps on one streamed answer. The largest output any listed model may give is 128k tokens,
// about 0.5 MB of text; the caps leave sixteen times that for text (reasoning included) and
// more for tool-call arguments, which carry whole files, while an endless or runaway stream
// stops long before it strains memory. One event may hold at most as much as an answer's text.
inline constexpr std::size_t kMaxAnswerTextBytes = std::size_t{8} << 20;
inline constexpr std::size_t kMaxAnswerArgumentBytes = std::size_t{32} << 20;
inline constexpr std::size_t kMaxSseEventBytes = std::size_t{8} << 20;

// Line framing and event assembly. Holds at most one unfinished line and one pending event,
// together at most `max_event` bytes; past that feed returns false and too_large() is true.
class SseParser {
  public:
    explicit SseParser(std::size_t max_event = kMaxSseEventBytes) : max_event_(max_event) {
        line_.reserve(4096);
    }

    bool too_large() const { return too_large_; }

    // Processes the bytes; `emit(SseItem&&)` is called per dispatched event and returns false to
    // stop (feed then returns false too).
    template <class Emit>
    bool feed(std::string_view bytes, Emit&& emit) {
        if (too_large_) return false;
        if (!line_.empty()) {
            auto nl = bytes.find('\n');
            if (nl == std::string_view::npos) return hold(bytes);
            if (!hold(bytes.substr(0, nl))) return false;
            bytes.remove_prefix(nl + 1);
            bool go = on_line(line_, emit);
            line_.clear();
            if (!go) return false;
        }
        for (;;) {
            auto nl = bytes.find('\n');
            if (nl == std::string_view::npos) break;
            if (!on_line(bytes.substr(0, nl), emit)) return false;
            bytes.remove_prefix(nl + 1);
        }
        return hold(bytes);
    }

    // The body ended: pending data is dispatched, an unfinished last line is dropped.
    template <class Emit>
    bool finish(Emit&& emit) {
        line_.clear();
        return dispatch(emit);
    }

  private:
    // Keeps the bytes of an unfinished line unless the pending event would pass its cap.
    bool hold(std::string_view bytes) {
        if (line_.size() + data_.size() + bytes.size() > max_event_) {
            too_large_ = true;
            return false;
        }
        line_.append(bytes);
        return true;
    }

    template <class Emit>
    bool on_line(std::string_view line, Emit& emit) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return dispatch(emit);
        if (line.size() >= 7 && line.substr(0, 7) == "event: ") {
            event_.emplace();
            append_text(*event_, line.substr(7));
        } else if (line.size() >= 6 && line.substr(0, 6) == "data: ") {
            if (data_.size() + line.size() > max_event_) {
                too_large_ = true;
                return false;
            }
            append_text(data_, line.substr(6));
        }
        return true;
    }

    template <class Emit>
    bool dispatch(Emit& emit) {
        if (data_.empty()) return true;
        SseItem item;
        if (data_ == "[DONE]") {
            item.kind = SseItem::Kind::Done;
            data_.clear();
        } else if (event_) {
            item.kind = SseItem::Kind::Event;
            item.event = std::move(*event_);
            item.data = std::move(data_);
        } else {
            item.kind = SseItem::Kind::Data;
            item.data = std::move(data_);
        }
        event_.reset();
        data_.clear();
        return emit(std::move(item));
    }

    // Appends a value, invalid UTF-8 replaced by U+FFFD.
    static void append_text(std::string& out, std::string_view value);

    std::size_t max_event_;
    bool too_large_ = false;
    std::string line_;                  // bytes of an unfinished line
    std::optional<std::string> event_;  // pending event name
    std::string data_;                  // pending data
};

using SseChannelItem = Result<SseItem, LlmError>;

// The reading side of one streamed answer: owns the reader thread and the receiving end of its
// channel. Dropping it stops the thread (within 50 ms) and closes the connection.
class SseReader {
  public:
    // Items queued between the reader and a slow consumer before the reader waits; the reader
    // itself holds at most one event.
    static constexpr std::size_t kCapacity = 256;

    SseReader(std::unique_ptr<platform::HttpResponse> body, CancelFlag cancel,
              std::optional<std::chrono::milliseconds> idle_timeout);
    ~SseReader();
    SseReader(const SseReader&) = delete;
    SseReader& operator=(const SseReader&) = delete;

    // The next item; nullopt when the reader has ended and everything was taken.
    std::optional<SseChannelItem> recv() { return channel_.recv(); }
    Received<SseChannelItem> recv_for(std::chrono::milliseconds timeout) {
        return channel_.recv_for(timeout);
    }

  private:
    Channel<SseChannelItem> channel_{kCapacity};
    std::jthread task_;
};

// Starts the reader of one streamed answer and returns at once. The reader ends on cancellation
// (after LlmError::Cancelled), a body error (after LlmError::Http), the end of the body (after a
// last pending event), the idle time-out (after a last pending event and
// LlmError::UnexpectedEnd), or when the SseReader is dropped.
std::unique_ptr<SseReader> spawn_sse_reader(std::unique_ptr<platform::HttpResponse> body,
                                            CancelFlag cancel,
                                            std::optional<std::chrono::milliseconds> idle_timeout);

// What a mapper keeps across the items of one answer: the stop reason an item named (handed on
// with Done) and, for services that send tool calls without an index, the calls seen so far.
struct SseAnswerState {
    std::optional<std::string> stop_reason;
    std::uint64_t next_call_index = 0;        // one past the highest call index seen
    std::optional<std::uint64_t> last_call;   // the index of the latest call
    std::optional<std::string> last_call_id;  // and its id, when one came
    // Blocks of kinds this reader does not know (a service's own tool use and its results):
    // their deltas are skipped, the blocks after them are read as usual.
    std::vector<std::uint64_t> skipped_blocks;
};

// Maps one reader item to a stream event; nullopt skips the item. `state` lives as long as the
// answer. An item that holds several events (a chunk with text and two tool calls) returns the
// first and appends the rest to `more`, which the stream hands out before it reads on.
using SseMapper = std::optional<StreamItem> (*)(const SseItem&, SseAnswerState& state,
                                                std::deque<StreamItem>* more);

// The ChatStream of a streamed answer: the reader's items passed through a mapper. Text and
// reasoning together, and tool-call arguments, are counted against the answer's caps; the item
// that passes one becomes a TooLarge error, the reader is stopped and the stream ends.
struct AnswerCaps {
    std::size_t text = kMaxAnswerTextBytes;
    std::size_t arguments = kMaxAnswerArgumentBytes;
};
class SseChatStream final : public ChatStream {
  public:
    SseChatStream(std::unique_ptr<SseReader> reader, CancelFlag cancel, SseMapper map,
                  AnswerCaps caps = {})
        : reader_(std::move(reader)), cancel_(std::move(cancel)), map_(map), caps_(caps) {}
    std::optional<StreamItem> next() override;
    Polled next_for(std::chrono::milliseconds timeout) override;

  private:
    std::optional<StreamItem> take_queued();  // the next event of an item already read
    StreamItem metered(StreamItem item);      // counts an item; past a cap, the error

    std::unique_ptr<SseReader> reader_;
    CancelFlag cancel_;  // kept for the stream's lifetime; never read here
    SseMapper map_;
    AnswerCaps caps_;
    std::size_t text_bytes_ = 0, argument_bytes_ = 0;
    SseAnswerState state_;
    std::deque<StreamItem> more_;  // events of an item already read, not yet handed out
};

// The idle time-out both network providers give their readers by default.
inline constexpr std::chrono::milliseconds kProviderIdleTimeout{120'000};

}  // namespace zv::llm
