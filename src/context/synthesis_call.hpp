// The bounded waits of the background syntheses: persistence replies with a time-out that a stop
// request cuts short, and one model call whose every wait has a limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "llm/chat.hpp"
#include "persistence/messages.hpp"
#include "runtime/cancel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/result.hpp"

namespace zv::context {

template <class T>
struct Awaited {
    enum Status { Value, TimedOut, Closed, Stopped } status = Closed;
    std::optional<T> value;
};

// Waits for a reply at most `timeout`, looking at `stop` every 50 ms.
template <class T>
Awaited<T> await_reply(ReplyReceiver<T>& answer, std::chrono::milliseconds timeout,
                       const CancelFlag& stop) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        auto slice = std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50),
                                                                   deadline - now);
        if (slice.count() < 0) slice = {};
        if (auto v = answer.recv_for(slice)) return {Awaited<T>::Value, std::move(v)};
        if (answer.settled()) return {Awaited<T>::Closed, std::nullopt};
        if (stop.is_cancelled()) return {Awaited<T>::Stopped, std::nullopt};
        if (std::chrono::steady_clock::now() >= deadline)
            return {Awaited<T>::TimedOut, std::nullopt};
    }
}

// Sends a query and awaits its reply as above; a closed persistence channel reads as Closed.
template <class Cmd>
Awaited<persistence::reply_t<Cmd>> ask_persist(const persistence::PersistTx& tx, Cmd cmd,
                                               std::chrono::milliseconds timeout,
                                               const CancelFlag& stop) {
    auto [reply, answer] = reply_channel<persistence::reply_t<Cmd>>();
    cmd.reply = std::move(reply);
    if (!tx.send(persistence::PersistMsg(std::move(cmd)))) return {};
    return await_reply(answer, timeout, stop);
}

struct ModelCallLimits {
    // Until create_message returns (a non-streamed answer arrives whole within it).
    std::chrono::milliseconds create{30'000};
    // Between two items of the answer stream.
    std::chrono::milliseconds item{30'000};
    // The whole answer, from the request on.
    std::chrono::milliseconds total{300'000};
};

struct ModelCallError {
    enum Kind { TimedOut, Api, Stream, Stopped } kind = Api;
    std::string text;  // the provider's error text for Api and Stream

    // "<who>: LLM call timed out", "<who>: LLM API error: …", "<who>: stream error: …" or
    // "<who>: stopped".
    std::string display(std::string_view who) const;
};

// One user message, no tools, streaming off, thinking disabled.
llm::ChatRequest synthesis_request(std::string model, std::string prompt, std::uint32_t max_tokens);

// Sends the request and gathers the text of the answer up to Done or its end; thinking, tool
// and usage items are ignored. Every wait is bounded by `limits`; a raised `stop` ends it.
Result<std::string, ModelCallError> collect_answer(const llm::LlmProvider& provider,
                                                   llm::ChatRequest request,
                                                   const ModelCallLimits& limits,
                                                   const CancelFlag& stop);

// The first `n` characters of a text (all of it when shorter).
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace zv::context
