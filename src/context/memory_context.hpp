// The memory block of a turn's prompt: current-domain history fragments, the project memories
// that fit the domain's token budget, and the user's long-term preferences.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/domain.hpp"
#include "persistence/records.hpp"

namespace zv::context {

// One compressed piece of older history.
struct SummaryFragment {
    std::string summary;
    std::vector<std::string> keywords;
    float confidence = 0.0f;
    Domain domain = Domain::Knowledge;
    bool operator==(const SummaryFragment&) const = default;
};

struct MemoryContext {
    std::string text;
    std::vector<std::string> gc_keywords;
    std::uint64_t memory_count = 0;
    std::uint64_t estimated_tokens = 0;
    std::uint64_t user_memory_count = 0;
    std::uint64_t user_section_tokens = 0;
    std::uint64_t retrieval_ms = 0;
    std::array<std::uint64_t, 4> freshness_counts{};  // Fresh, Aging, Stale, Archived
    bool did_switch = false;
    Domain domain = Domain::Coding;
};

// Project-memory budget of a domain, in estimate units.
std::uint64_t memory_token_budget(Domain d);

// ASCII characters / 4 plus other characters / 1.5, each rounded down.
std::uint64_t estimate_context_tokens(std::string_view text);

std::string format_memory_line(const persistence::MemoryRecord& m);

struct PreferencesSection {
    std::string text;
    std::uint64_t tokens = 0;
};
PreferencesSection build_preferences_section(const std::vector<persistence::MemoryRecord>& user);

MemoryContext build_memory_context(const std::vector<persistence::MemoryRecord>& project,
                                   const std::vector<persistence::MemoryRecord>& user,
                                   const std::vector<SummaryFragment>* fragments, Domain domain,
                                   bool did_switch);

}  // namespace zv::context
