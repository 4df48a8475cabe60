// Picks the human-readable message out of a log event's fields for the interface's error log.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::tui {

struct MessageFieldVisitor {
    std::string message;
    // Takes one field with its debug rendering; only the field named "message" is kept, without
    // the surrounding double quotes a plain text value renders with.
    void record(std::string_view field, std::string_view rendered);
};

// For a WARN or ERROR event whose target does not start with ignored_prefix and that carries a
// message: the pair (level text "warn"/"error", message) to forward; otherwise nothing.
std::optional<std::pair<std::string, std::string>> forward_log_event(
    std::string_view level, std::string_view target,
    const std::vector<std::pair<std::string, std::string>>& fields,
    std::string_view ignored_prefix);

}  // namespace zv::tui
