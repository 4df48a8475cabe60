// Upkeep of the conversation history: shortening old tool results, removing tool results whose
// call is gone, and the compressor's input and the reading of its reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/memory_context.hpp"
#include "llm/chat.hpp"

namespace zv::core {

using context::SummaryFragment;

// Tool results older than the newest 2 × young_rounds messages keep only their first and last
// three lines.
void run_minor_gc(std::vector<llm::ChatMessage>& history, std::uint64_t young_rounds);
std::string elide_middle_lines(std::string_view text);
// Removes tool results whose call no assistant message carries; returns how many went.
std::size_t drop_orphan_tool_results(std::vector<llm::ChatMessage>& history);

std::string build_gc_prompt(const std::vector<SummaryFragment>* existing,
                            const std::vector<SummaryFragment>& recent);
std::vector<SummaryFragment> parse_compaction_fragments(std::string_view reply);

}  // namespace zv::core
