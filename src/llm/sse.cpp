// The server-sent-event reader thread and the stream that maps its items.
#include "llm/sse.hpp"

// GCC 12 reports the error member of a moved stream item as maybe uninitialised once the item
// is passed through the answer's meter; it is not.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fmt/format.h>

#include <algorithm>

#include "platform/http_client.hpp"
#include "runtime/thread_name.hpp"
#include "runtime/utf8.hpp"

namespace zv::llm {

void SseParser::append_text(std::string& out, std::string_view value) {
    for (unsigned char c : value) {
        if (c >= 0x80) {
            out += to_valid_utf8(value);
            return;
        }
    }
    out.append(value);
}

namespace {

// "8 MiB": the caps are whole mebibytes.
std::string byte_size(std::size_t bytes) {
    return fmt::format("{} MiB", bytes >> 20);
}

// A read smaller than this is a stream that comes slower than it is read.
constexpr std::size_t kSmallRead = 4096;
constexpr std::chrono::milliseconds kReadFrame{8};

void run_reader(std::stop_token stop, std::unique_ptr<platform::HttpResponse> body,
                CancelFlag cancel, std::optional<std::chrono::milliseconds> idle,
                Channel<SseChannelItem> channel) {
    zv::runtime::name_this_thread("zv-sse");
    using Kind = platform::HttpResponse::ChunkKind;
    SseParser parser;
    auto deliver = [&](SseItem&& item) { return channel.send(SseChannelItem(std::move(item))); };
    auto interrupted = [&] { return cancel.is_cancelled() || stop.stop_requested(); };
    for (;;) {
        if (stop.stop_requested()) break;
        if (cancel.is_cancelled()) {
            channel.send(err(LlmError::cancelled()));
            break;
        }
        auto chunk = body->next_chunk(idle, interrupted);
        if (chunk.kind == Kind::Interrupted) continue;
        if (chunk.kind == Kind::Data) {
            const bool small = chunk.data.size() < kSmallRead;
            if (parser.feed(chunk.data, deliver)) {
                // A stream that comes a delta at a time is read a frame's worth at a time: the
                // socket keeps what arrives meanwhile, and one wake-up takes it all.
                if (small) cancel.wait_for(kReadFrame);
                continue;
            }
            if (parser.too_large())
                channel.send(err(LlmError::too_large(fmt::format(
                    "The model's answer exceeded {} in one stream event and was stopped.",
                    byte_size(kMaxSseEventBytes)))));
            break;
        }
        if (chunk.kind == Kind::Error) {
            channel.send(err(LlmError::http(chunk.error)));
            break;
        }
        if (!parser.finish(deliver)) break;
        // A stream that went silent is an unfinished answer, not a complete one.
        if (chunk.kind == Kind::Timeout) channel.send(err(LlmError::unexpected_end()));
        break;
    }
    channel.close();
}

}  // namespace

SseReader::SseReader(std::unique_ptr<platform::HttpResponse> body, CancelFlag cancel,
                     std::optional<std::chrono::milliseconds> idle_timeout) {
    task_ = std::jthread(run_reader, std::move(body), std::move(cancel), idle_timeout, channel_);
}

SseReader::~SseReader() {
    channel_.close();
    task_.request_stop();
}

std::unique_ptr<SseReader> spawn_sse_reader(std::unique_ptr<platform::HttpResponse> body,
                                            CancelFlag cancel,
                                            std::optional<std::chrono::milliseconds> idle_timeout) {
    return std::make_unique<SseReader>(std::move(body), std::move(cancel), idle_timeout);
}

std::optional<StreamItem> SseChatStream::take_queued() {
    if (more_.empty()) return std::nullopt;
    StreamItem first = std::move(more_.front());
    more_.pop_front();
    return metered(std::move(first));
}

StreamItem SseChatStream::metered(StreamItem item) {
    if (!item.ok()) return item;
    std::string_view what;
    if (auto* t = std::get_if<TextDelta>(&item.value())) {
        text_bytes_ += t->text.size();
        if (text_bytes_ > caps_.text) what = "of text";
    } else if (auto* r = std::get_if<ThinkingDelta>(&item.value())) {
        text_bytes_ += r->text.size();
        if (text_bytes_ > caps_.text) what = "of text";
    } else if (auto* c = std::get_if<ToolCallDelta>(&item.value())) {
        argument_bytes_ += c->arguments.size();
        if (argument_bytes_ > caps_.arguments) what = "of tool-call arguments";
    }
    if (what.empty()) return item;
    // Stop reading now: the reader ends within 50 ms and the connection is closed.
    reader_.reset();
    more_.clear();
    auto cap = what == "of text" ? caps_.text : caps_.arguments;
    auto size = cap % (std::size_t{1} << 20) == 0 ? byte_size(cap) : fmt::format("{} bytes", cap);
    return StreamItem(err(LlmError::too_large(
        fmt::format("The model's answer exceeded {} {} and was stopped.", size, what))));
}

std::optional<StreamItem> SseChatStream::next() {
    for (;;) {
        if (auto queued = take_queued()) return queued;
        if (!reader_) return std::nullopt;
        auto item = reader_->recv();
        if (!item) return std::nullopt;
        if (!item->ok()) return StreamItem(err(std::move(item->error())));
        if (auto mapped = map_(item->value(), state_, &more_)) return metered(std::move(*mapped));
    }
}

ChatStream::Polled SseChatStream::next_for(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto queued = take_queued()) return {Poll::Item, std::move(queued)};
        if (!reader_) return {Poll::End, std::nullopt};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto got = reader_->recv_for(std::max(left, std::chrono::milliseconds(0)));
        if (got.status == RecvStatus::Timeout) return {Poll::Timeout, std::nullopt};
        if (got.status == RecvStatus::Closed || !got.value) return {Poll::End, std::nullopt};
        if (!got.value->ok()) return {Poll::Item, StreamItem(err(std::move(got.value->error())))};
        if (auto mapped = map_(got.value->value(), state_, &more_))
            return {Poll::Item, metered(std::move(*mapped))};
    }
}

}  // namespace zv::llm
