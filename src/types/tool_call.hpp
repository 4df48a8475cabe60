// ToolCall: one tool call the model asked for, in the provider-neutral form the turn loops hold,
// with its JSON form {"id","type","function":{"name","arguments"}}.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace zv::types {

struct FunctionCall {
    std::string name;
    std::string arguments;  // JSON text exactly as the model wrote it, unparsed
    bool operator==(const FunctionCall&) const = default;
};

struct ToolCall {
    std::string id;
    std::string type = "function";
    FunctionCall function;
    bool operator==(const ToolCall&) const = default;
};

// Compact JSON array, keys in declaration order, non-ASCII written as UTF-8; "[]" when empty.
std::string tool_calls_to_json(const std::vector<ToolCall>& calls);
Result<std::vector<ToolCall>> tool_calls_from_json(std::string_view text);

// A stored assistant turn that made calls holds its text followed by a note of them
// ("[Tool calls were made: …]" alone, or "\n[Tool calls: …]" after the text): the text alone.
std::string_view text_before_call_note(std::string_view content);

// A stored tool turn, {"name","result","tool_call_id"}; nothing when the content is not one.
struct StoredToolResult {
    std::string name, result, call_id;
};
std::optional<StoredToolResult> stored_tool_result(std::string_view content);

void to_json(nlohmann::json& j, const FunctionCall& f);
void to_json(nlohmann::ordered_json& j, const FunctionCall& f);
void from_json(const nlohmann::json& j, FunctionCall& f);
void from_json(const nlohmann::ordered_json& j, FunctionCall& f);
void to_json(nlohmann::json& j, const ToolCall& c);
void to_json(nlohmann::ordered_json& j, const ToolCall& c);
void from_json(const nlohmann::json& j, ToolCall& c);
void from_json(const nlohmann::ordered_json& j, ToolCall& c);

}  // namespace zv::types
