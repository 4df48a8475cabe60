// Event: one entry of a session's event log (the /logs timeline), with the two texts that are
// stored for it: its type name and its compact JSON {"type":…,"data":{…}}.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/result.hpp"

namespace zv::types {

enum class ToolResultStatus : std::uint8_t { Success, Error, Timeout };

namespace evlog {

struct SessionStarted {
    std::string session_id;
    std::string provider;
    std::string model;
    std::string domain;
    bool operator==(const SessionStarted&) const = default;
};
struct UserMessageReceived {
    std::string message_full;
    std::uint32_t round = 0;
    std::string domain;
    bool operator==(const UserMessageReceived&) const = default;
};
struct AssistantTextGenerated {
    std::string text_summary;
    std::uint32_t round = 0;
    std::uint32_t output_tokens = 0;
    bool operator==(const AssistantTextGenerated&) const = default;
};
struct ProviderRequestStarted {
    std::string provider;
    std::string model;
    std::uint32_t round = 0;
    std::optional<std::uint32_t> input_tokens_est;
    bool operator==(const ProviderRequestStarted&) const = default;
};
struct ProviderRequestCompleted {
    std::uint64_t duration_ms = 0;
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
    std::optional<std::uint32_t> cached_tokens;
    bool operator==(const ProviderRequestCompleted&) const = default;
};
struct ProviderRetry {
    std::uint32_t attempt = 0;
    std::uint32_t max_retries = 0;
    std::uint32_t round = 0;
    std::string error_preview;
    bool operator==(const ProviderRetry&) const = default;
};
struct ToolDispatched {
    std::string tool_name;
    std::string args_preview;
    std::string call_id;
    std::uint32_t round = 0;
    bool operator==(const ToolDispatched&) const = default;
};
struct ToolResult {
    std::string tool_name;
    ToolResultStatus status = ToolResultStatus::Success;
    std::uint64_t duration_ms = 0;
    std::string result_preview;
    bool is_error = false;
    bool operator==(const ToolResult&) const = default;
};
struct StormIntervention {
    std::vector<std::string> suppressed_tools;
    std::uint32_t round = 0;
    std::uint32_t threshold = 0;
    bool operator==(const StormIntervention&) const = default;
};
struct UserInterruption {
    std::uint32_t round = 0;
    std::uint64_t elapsed_ms = 0;
    bool operator==(const UserInterruption&) const = default;
};
struct ErrorOccurred {
    std::string error_type;
    std::string message_preview;
    bool operator==(const ErrorOccurred&) const = default;
};

}  // namespace evlog

using Event =
    std::variant<evlog::SessionStarted, evlog::UserMessageReceived, evlog::AssistantTextGenerated,
                 evlog::ProviderRequestStarted, evlog::ProviderRequestCompleted,
                 evlog::ProviderRetry, evlog::ToolDispatched, evlog::ToolResult,
                 evlog::StormIntervention, evlog::UserInterruption, evlog::ErrorOccurred>;

struct StoredEvent {
    std::string event_type;  // the kind's name, e.g. "ToolResult"
    std::string event_data;  // compact JSON of the whole event
};

std::string_view event_type_name(const Event& e);
StoredEvent event_to_json(const Event& e);
// Reads back what event_to_json wrote (the whole {"type","data"} text).
Result<Event> event_from_json(std::string_view event_data);

// The round filter over stored event_data must match the number exactly: "round":1 must not
// match rounds 10-19. These two LIKE patterns (OR-ed) do that for the compact form, because a
// round is always followed by "," or "}"; event_has_round is the same test in C++.
std::array<std::string, 2> round_like_patterns(std::uint32_t round);
bool event_has_round(std::string_view event_data, std::uint32_t round);

}  // namespace zv::types
