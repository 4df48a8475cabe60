// The state of one running turn, shared by the turn loop and the compaction and summary steps.
#pragma once

#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/engine.hpp"

namespace zv::core {

struct Engine::Turn {
    std::string id;
    types::InteractionMode mode = types::InteractionMode::Act;
    std::string content;
    context::ClassificationResult classification;
    bool did_switch = false;
    context::MemoryContext memory;
    std::size_t history_start = 0;
    std::uint32_t rounds = 0;
    std::uint32_t attempts = 0;
    bool completed_sent = false;
    bool warned = false;
    bool exhausted = false;
    // A compression of this turn freed (nearly) nothing: no more are tried until the next turn.
    bool compaction_spent = false;
    std::unordered_set<std::string> offered;
    std::string answer_text;
    std::string reasoning_text;
    // The service's reason for ending the current answer, when it gave one.
    std::optional<std::string> stop_reason;
    std::vector<types::ToolCall> calls;
    // The memories retrieved at set-up, kept so that the memory block can be rebuilt when a
    // major GC changes the GC memory in the middle of the turn.
    std::vector<persistence::MemoryRecord> project_memories;
    std::vector<persistence::MemoryRecord> user_memories;
    // Calls of the current answer that came from its text or had cut-off arguments completed.
    std::unordered_set<std::string> scavenged_ids;
    std::unordered_set<std::string> repaired_ids;
    // The failing calls of the round ("name\nargs\nerror"), and how many rounds in a row each
    // of the last round's came back.
    std::vector<std::string> round_failures;
    std::map<std::string, unsigned> failure_streaks;
};

}  // namespace zv::core
