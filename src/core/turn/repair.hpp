// Tool-call repair: what a model's answer is turned into before its calls are approved. Calls
// written into the text are scavenged, cut-off argument texts are completed, and the same call
// repeated within one answer is stopped by a small window of recent calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "types/tool_call.hpp"

namespace zv::core {

inline constexpr std::size_t SCAVENGE_MAX_INPUT = 102400;
inline constexpr std::size_t TRUNCATION_PREVIEW_LIMIT = 500;

struct RecentCall {
    std::string name;
    std::string arguments;
    bool read_only = true;
};

struct RepairState {
    std::deque<RecentCall> window;
    unsigned window_size = 6;
    unsigned threshold = 3;
    // The tools a scavenged call may name: the ones offered in the round.
    std::unordered_set<std::string> known_tools;
    unsigned max_scavenged = 4;
};

struct ScavengeResult {
    std::vector<types::ToolCall> calls;
    std::vector<std::string> notes;
};

// Finds calls written as DSML markup or as JSON objects naming a known tool. Ids take the form
// "scavenge-<kind>-…-<n>" with `counter` (advanced per call) so that they never repeat within a
// conversation.
ScavengeResult scavenge_tool_calls(std::string_view text,
                                   const std::unordered_set<std::string>& known_tools,
                                   unsigned max_scavenged, std::uint64_t& counter);

struct TruncationRepair {
    std::string repaired;
    std::vector<std::string> notes;
    bool changed = false;
    bool unrecoverable = false;
};

// Completes a cut-off JSON text (closing strings, brackets and braces, a dangling key, a trailing
// comma); valid JSON comes back unchanged.
TruncationRepair repair_truncated_json(std::string_view input);

struct RepairOutcome {
    std::vector<types::ToolCall> calls;
    std::vector<std::string> notes;
    std::uint64_t scavenged = 0;
    std::uint64_t truncations_fixed = 0;
    std::uint64_t storms_suppressed = 0;
    // Ids of the kept calls that came from the text, and of those whose arguments were cut off
    // and had to be completed: neither may run as if the model had sent it whole.
    std::unordered_set<std::string> scavenged_ids;
    std::unordered_set<std::string> repaired_ids;
    // The tool name of every suppressed call, in order.
    std::vector<std::string> suppressed_tools;
};

// Whether the repeat guard treats the tool as one that changes things.
bool is_mutating_tool(std::string_view name);

struct RepeatCheck {
    bool suppressed = false;
    std::string message;
};
RepeatCheck check_repeat(const RepairState& state, const types::ToolCall& call);
void record_call(RepairState& state, const types::ToolCall& call);

// The whole pipeline over one answer: scavenge (only the tools in `state.known_tools`), merge by
// canonical signature, repair truncated arguments, then the repeat guard. `counter` numbers the
// scavenged calls' ids.
RepairOutcome run_repair_pipeline(RepairState& state, std::vector<types::ToolCall> structured,
                                  std::string_view reasoning, std::string_view text,
                                  std::uint64_t& counter);

}  // namespace zv::core
