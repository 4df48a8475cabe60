// The request domains a prompt is classified into, and the result of one classification.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/records.hpp"

namespace zv::context {

// Stored by name in memories and turns, so the persistence layer's set is the one set.
using Domain = persistence::Domain;

// "Architecture", "Debugging", "Coding", "Ops", "Knowledge", "Daily".
inline std::string_view domain_display(Domain d) {
    return persistence::domain_name(d);
}
// Exactly one of the six names (case-sensitive, no trimming); anything else gives none.
std::optional<Domain> parse_domain_name(std::string_view name);

struct ClassificationResult {
    std::vector<std::string> keywords;  // at most 10; empty for short prompts and model answers
    float confidence = 0.0f;
    Domain domain = Domain::Coding;
    bool operator==(const ClassificationResult&) const = default;
};

}  // namespace zv::context
