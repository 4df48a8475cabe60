// The one model call of a background synthesis, with a watchdog for the call itself and bounded
// reads of its stream.
#include "context/synthesis_call.hpp"

#include <atomic>
#include <thread>

#include "context/keywords.hpp"

namespace zv::context {

using Clock = std::chrono::steady_clock;

// Makes one model call and gathers its text, or tells why it ended: time-out, provider error,
// stream error or stop. collect_answer first waits for create_message while a watchdog thread
// keeps the time, then reads the stream itself in short polls. Both phases share the `call` flag,
// which abandons the request, and one total deadline counted from the start. synthesis_request
// makes the input, and display turns an error into a line for the log or the user.
std::string ModelCallError::display(std::string_view who) const {
    switch (kind) {
        case TimedOut:
            return std::string(who) + ": LLM call timed out";
        case Api:
            return std::string(who) + ": LLM API error: " + text;
        case Stream:
            return std::string(who) + ": stream error: " + text;
        case Stopped:
            return std::string(who) + ": stopped";
    }
    return {};
}

llm::ChatRequest synthesis_request(std::string model, std::string prompt,
                                   std::uint32_t max_tokens) {
    llm::ChatRequest r;
    r.model = std::move(model);
    r.messages.push_back(llm::ChatMessage::user(std::move(prompt)));
    r.max_tokens = max_tokens;
    r.stream = false;
    r.disable_thinking = true;
    return r;
}

std::string first_chars(std::string_view text, std::size_t n) {
    return truncate_chars(text, n);
}

Result<std::string, ModelCallError> collect_answer(const llm::LlmProvider& provider,
                                                   llm::ChatRequest request,
                                                   const ModelCallLimits& limits,
                                                   const CancelFlag& stop) {
    const auto start = Clock::now();
    const auto total_deadline = start + limits.total;
    // Separate from `stop`, so a time-out here ends this request without raising the caller's
    // flag.
    CancelFlag call;  // abandons the request and its stream
    std::atomic<bool> timed_out{false};
    {
        CancelFlag returned;
        // The earlier limit wins: create 30 s and total 300 s give 30 s, but a total of 10 s gives
        // 10 s.
        const auto create_deadline = std::min(start + limits.create, total_deadline);
        std::jthread watchdog([&] {
            while (!returned.is_cancelled()) {
                if (stop.is_cancelled()) return call.cancel();
                if (Clock::now() >= create_deadline) {
                    timed_out = true;
                    return call.cancel();
                }
                returned.wait_for(std::chrono::milliseconds(20));
            }
        });
        auto created = provider.create_message(std::move(request), call);
        returned.cancel();
        // Joined before timed_out is read, so the watchdog can no longer set it or cancel the
        // call.
        watchdog.join();
        // Asked before `created`: a call the watchdog cancelled may come back as a provider error
        // and would then be reported as Api.
        if (timed_out) return err(ModelCallError{ModelCallError::TimedOut, {}});
        if (stop.is_cancelled()) return err(ModelCallError{ModelCallError::Stopped, {}});
        if (!created) return err(ModelCallError{ModelCallError::Api, created.error().to_string()});
        auto stream = std::move(*created);

        std::string answer;
        auto item_deadline = std::min(Clock::now() + limits.item, total_deadline);
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(item_deadline - Clock::now());
            // Polls of at most 50 ms let a quiet stream notice `stop` soon; a deadline already
            // passed leaves a negative rest, which becomes a poll of 0 ms.
            auto polled = stream->next_for(
                std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(50)));
            if (polled.status == llm::ChatStream::Poll::End) break;
            if (polled.status == llm::ChatStream::Poll::Timeout) {
                if (stop.is_cancelled()) {
                    call.cancel();
                    return err(ModelCallError{ModelCallError::Stopped, {}});
                }
                if (Clock::now() >= item_deadline) {
                    call.cancel();
                    return err(ModelCallError{ModelCallError::TimedOut, {}});
                }
                continue;
            }
            auto& item = *polled.item;
            if (!item) {
                call.cancel();
                return err(ModelCallError{ModelCallError::Stream, item.error().to_string()});
            }
            if (auto* t = std::get_if<llm::TextDelta>(&*item)) answer += t->text;
            if (std::holds_alternative<llm::Done>(*item)) break;
            // An item renews the wait even when its text is not kept, but not past the total: 290
            // s into 300 s, an item limit of 30 s leaves 10 s.
            item_deadline = std::min(Clock::now() + limits.item, total_deadline);
        }
        call.cancel();
        return answer;
    }
}

}  // namespace zv::context
