// Upkeep of the conversation history: shortening old tool results, removing tool results whose
// call is gone, and the compressor's input and the reading of its reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/memory_context.hpp"
#include "core/conversation/chat_history.hpp"
#include "llm/chat.hpp"

namespace zv::core {

using context::SummaryFragment;

// Tool results older than the newest 2 × young_rounds messages keep only their first and last
// three lines.
void run_minor_gc(std::vector<llm::ChatMessage>& history, std::uint64_t young_rounds);
void run_minor_gc(ChatHistory& history, std::uint64_t young_rounds);
std::string elide_middle_lines(std::string_view text);
// Removes tool results whose call no assistant message carries; returns how many went.
std::size_t drop_orphan_tool_results(std::vector<llm::ChatMessage>& history);
std::size_t drop_orphan_tool_results(ChatHistory& history);

std::string build_gc_prompt(const std::vector<SummaryFragment>* existing,
                            const std::vector<SummaryFragment>& recent);
std::vector<SummaryFragment> parse_compaction_fragments(std::string_view reply);

// Which messages a major GC removes: [0, before_end) and [inner_begin, inner_end). The cut never
// separates a tool call from its result, what is left begins (after system messages) with a user
// message, the newest `keep` messages stay, and the running turn's prompt (when given) is never
// removed: when the cut falls inside the running turn, the prompt stays first and only whole
// rounds after it go.
struct GcCut {
    std::size_t before_end = 0;
    std::size_t inner_begin = 0;
    std::size_t inner_end = 0;
    std::size_t removed() const { return before_end + (inner_end - inner_begin); }
};
GcCut plan_major_gc(const std::vector<llm::ChatMessage>& history, std::size_t keep,
                    std::optional<std::size_t> running_prompt);
// Removes the cut's messages and returns them, in order.
std::vector<llm::ChatMessage> apply_gc_cut(std::vector<llm::ChatMessage>& history,
                                           const GcCut& cut);
// The engine's history: the messages are dropped (what the compressor read was taken before);
// how many went.
std::size_t apply_gc_cut(ChatHistory& history, const GcCut& cut);

// "[role] content" lines joined with blank lines; content longer than `limit` bytes is cut on a
// character boundary and followed by "... (N chars)".
std::string transcript_lines(const llm::ChatMessage* begin, const llm::ChatMessage* end,
                             std::size_t limit);

}  // namespace zv::core
