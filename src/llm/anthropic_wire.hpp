// The JSON records of the Anthropic messages interface: the request body written from a
// ChatRequest, the collected answer, and the data of the stream events the provider maps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/chat.hpp"
#include "llm/sse.hpp"
#include "runtime/result.hpp"

namespace zv::llm::anthropic {

// The request body as compact JSON; an error text when a text is not valid UTF-8.
Result<std::string, std::string> write_request(const ChatRequest& request);

struct CollectedAnswer {
    std::string text;  // the text blocks joined in order
    std::optional<std::string> stop_reason;
};
Result<CollectedAnswer, std::string> read_collected_answer(std::string_view body);

struct BlockStart {
    std::uint64_t index = 0;
    bool tool_use = false;  // else a text block
    std::string id, name;   // tool use
};
struct BlockDelta {
    std::uint64_t index = 0;
    bool input_json = false;  // else a text delta
    std::string text;         // the text, or the partial JSON
};

Result<BlockStart, std::string> read_block_start(std::string_view data);
Result<BlockDelta, std::string> read_block_delta(std::string_view data);
// A "message_delta": the output tokens and why the answer stopped.
struct MessageDelta {
    std::optional<std::uint32_t> output_tokens;  // absent when the service sent no count
    std::optional<std::string> stop_reason;
};
Result<MessageDelta, std::string> read_message_delta(std::string_view data);

// One reader item of a streamed answer as a stream event; nullopt skips it. The stop reason of
// "message_delta" is kept in `state` and ends the answer with its Done.
std::optional<StreamItem> map_sse_item(const SseItem& item, SseAnswerState& state,
                                       std::deque<StreamItem>* more = nullptr);

}  // namespace zv::llm::anthropic
