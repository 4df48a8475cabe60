// Tool-call arguments: streamed fragments joined into calls, argument texts parsed with recovery,
// and the path values found, resolved against the scope and defaulted for searches.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "types/call_reading.hpp"
#include "types/tool_call.hpp"

namespace zv::core {

// The argument keys that hold paths, in the order every lookup uses. `notebook_path` is last so
// that notebook writes are resolved and scope-checked like every other file write.
inline constexpr auto PATH_ARG_KEYS = types::kPathKeys;

// One streamed call as its fragments arrive.
struct PartialToolCall {
    std::string arguments;
    std::optional<std::string> id;
    std::optional<std::string> name;
};

// Gives each call that shares its id with an earlier call of the same answer an id of its own
// ("<id>_2", …, unused in the answer), so that each is judged, shown, answered and run as itself;
// returns the (old, new) pairs.
std::vector<std::pair<std::string, std::string>> make_call_ids_distinct(
    std::vector<types::ToolCall>& calls);

// Complete calls in ascending stream index, each id distinct (above); a call sent without an id
// (or with an empty one) gets one of its own; partials without a name are dropped.
std::vector<types::ToolCall> finalize_tool_calls(
    const std::map<std::uint64_t, PartialToolCall>& parts);

// The most values a call's arguments may hold. Each parsed value costs tens of bytes, so three
// megabytes of nested empty arrays would take a hundred and more once parsed; real arguments
// (a file's text is one string) hold a few hundred.
inline constexpr std::size_t kMaxArgumentValues = 200000;

// True when the arguments' text holds more values than that (counted without parsing it); a
// text that is a JSON string is counted by the JSON it holds as well.
bool holds_too_many_values(std::string_view arguments);
// "the arguments' JSON holds more than 200000 values"
std::string too_many_values_message();

// A call's arguments read once, strictly (types/argument_text.hpp): an object as is, a
// double-encoded object unwrapped, another kind passed on. A text that cannot be read as sent (no
// JSON, a key given twice, a number that overflows or loses digits, too many values or levels)
// gives null and the fault, and the call is refused with it before it is shown for approval or
// run. Every step that reads a call's arguments takes them from here; nothing here throws.
struct ToolArguments {
    nlohmann::json args;
    std::optional<std::string> fault;
};
ToolArguments read_tool_arguments(std::string_view tool_name, std::string_view arguments);
// The arguments alone (null on a fault), for steps that only look and never run the call.
nlohmann::json parse_tool_arguments(std::string_view tool_name, std::string_view arguments);
// "Error: tool 'x' refused: its arguments cannot be read: …; nothing was run."
std::string bad_arguments_refusal(std::string_view tool_name, std::string_view fault);

// String values under the path keys, in key order.
std::vector<std::string> collect_path_args(const nlohmann::json& args);
std::optional<std::string> first_path_arg(const nlohmann::json& args);

// The file a successful call leaves the model knowing whole, so an Edit of it may follow: a
// read_file's, or the file a write_file (not a stream's chunk) wrote.
std::optional<std::string> path_known_after(std::string_view name, const nlohmann::json& args);

// Makes every string path value absolute: "~" forms expand with the home folder; relative ones
// join `base` (or the current folder without one).
void resolve_path_args(nlohmann::json& args, const std::optional<std::filesystem::path>& base);

// ls, glob and grep without a `path` get the single scope folder; true when it was inserted.
bool default_search_path_to_scope(std::string_view tool_name, nlohmann::json& args,
                                  const std::vector<std::filesystem::path>& scope_folders);

bool is_empty_search_result(std::string_view tool_name, std::string_view result);

// The answer to an Edit or MultiEdit of a file not in `read` (absolute, normal paths of the files
// read so far on this road): a file is read before it is edited, on every road.
std::optional<std::string> unread_edit_refusal(std::string_view tool_name,
                                               const nlohmann::json& args,
                                               const std::set<std::string>& read);

// The JSON kind's name as log texts use it ("array", "object", …).
std::string_view json_kind_name(const nlohmann::json& v);

}  // namespace zv::core
