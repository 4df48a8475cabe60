// The JSON records of the OpenAI chat-completions interface: the request body written from a
// ChatRequest, the chunk of each streamed event and the body of a non-streamed answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/chat.hpp"
#include "llm/sse.hpp"
#include "runtime/result.hpp"

namespace zv::llm::openai {

// The request body as compact JSON; an error text when a text is not valid UTF-8.
Result<std::string, std::string> write_request(const ChatRequest& request);

struct UsageRecord {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;
};

struct ToolCallDeltaRecord {
    std::optional<std::uint64_t> index;  // absent with services that send each call whole
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> arguments;
};

// One piece of a "content" sent as a list of typed parts.
struct ContentPart {
    bool thinking = false;  // a "thinking"/"reasoning" part; else a "text" part
    std::string text;
};

struct DeltaRecord {
    std::optional<std::string> content;
    std::vector<ContentPart> content_parts;  // "content" sent as a list, its parts in order
    std::optional<std::vector<ToolCallDeltaRecord>> tool_calls;
    std::optional<std::string> reasoning_content;
    std::optional<std::string> reasoning;  // the same text under the other key some services use
};

struct Chunk {
    std::vector<DeltaRecord> choices;  // each choice's delta
    std::optional<UsageRecord> usage;
    std::optional<std::string> finish_reason;  // the first choice's
};

struct CompletionResponse {
    std::vector<std::string> choices;  // each choice's message content
    std::optional<UsageRecord> usage;
    std::optional<std::string> finish_reason;  // the first choice's
};

Result<Chunk, std::string> read_chunk(std::string_view data);
Result<CompletionResponse, std::string> read_completion(std::string_view body);

// One reader item of a streamed answer as a stream event; nullopt skips it. A chunk's
// "finish_reason" is kept in `state` and ends the answer with its Done. A tool call sent without
// an index is numbered from `state`: one that names a new call (an id or a name of its own) is
// the answer's next call, one that names none continues the latest.
std::optional<StreamItem> map_sse_item(const SseItem& item, SseAnswerState& state,
                                       std::deque<StreamItem>* more = nullptr);

}  // namespace zv::llm::openai
