// The repair pipeline over one answer (scavenge, merge, complete cut-off arguments, repeat
// guard) and the guard's window of recent calls.
#include "core/turn/repair.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/turn/tool_args.hpp"
#include "runtime/json_bounded.hpp"
#include "runtime/utf8.hpp"

namespace zv::core {
namespace {

// "{name}::{canonical arguments}": parsed and written back compactly with sorted keys, or the
// text unchanged when it is not JSON.
std::string signature(const types::ToolCall& c) {
    // Arguments too large to parse are compared as written (the call is refused later anyway).
    if (holds_too_many_values(c.function.arguments))
        return c.function.name + "::" + c.function.arguments;
    auto v = zv::parse_json_bounded<nlohmann::json>(c.function.arguments);
    auto args = v.is_discarded() ? c.function.arguments
                                 : v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return c.function.name + "::" + args;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

}  // namespace

bool is_mutating_tool(std::string_view name) {
    return name == "Edit" || name == "MultiEdit" || name == "write_file" || name == "exec_shell" ||
           name == "NotebookEdit" || name.starts_with("chrome_agent");
}

RepeatCheck check_repeat(const RepairState& state, const types::ToolCall& call) {
    if (call.function.name == "ask_user") return {};
    std::size_t n = 0;
    for (const auto& e : state.window)
        n += e.name == call.function.name && e.arguments == call.function.arguments;
    if (n + 1 < state.threshold) return {};
    return {true, fmt::format("{} called with identical args {} times — repeat-loop guard tripped",
                              call.function.name, n + 1)};
}

void record_call(RepairState& state, const types::ToolCall& call) {
    bool mutating = is_mutating_tool(call.function.name);
    if (mutating) std::erase_if(state.window, [](const RecentCall& e) { return e.read_only; });
    state.window.push_back({call.function.name, call.function.arguments, !mutating});
    while (state.window.size() > state.window_size) state.window.pop_front();
}

RepairOutcome run_repair_pipeline(RepairState& state, std::vector<types::ToolCall> structured,
                                  std::string_view reasoning, std::string_view text,
                                  std::uint64_t& counter) {
    RepairOutcome out;
    // The reasoning and the text are read as one, joined by a line break when both are there.
    std::string joined;
    std::string_view scan = reasoning.empty() ? text
                            : text.empty()    ? reasoning
                                              : std::string_view();
    if (!reasoning.empty() && !text.empty()) {
        joined.reserve(reasoning.size() + 1 + text.size());
        joined.append(reasoning);
        joined += '\n';
        joined.append(text);
        scan = joined;
    }
    auto found = scavenge_tool_calls(scan, state.known_tools, state.max_scavenged, counter);

    std::vector<types::ToolCall> merged = std::move(structured);
    std::unordered_set<std::string> seen;
    for (const auto& c : merged) seen.insert(signature(c));
    for (auto& c : found.calls) {
        if (!seen.insert(signature(c)).second) continue;
        out.scavenged_ids.insert(c.id);
        merged.push_back(std::move(c));
        ++out.scavenged;
    }
    out.notes = std::move(found.notes);

    for (auto& c : merged) {
        auto fix = repair_truncated_json(c.function.arguments);
        if (!fix.changed) continue;
        ++out.truncations_fixed;
        auto notes = join(fix.notes, "; ");
        if (fix.unrecoverable) {
            out.notes.push_back(
                fmt::format("[{}] ⚠️ TRUNCATION UNRECOVERABLE: {}", c.function.name, notes));
            continue;
        }
        // Empty arguments are no sign of a cut: a call without parameters may send none.
        if (!trim_unicode(c.function.arguments).empty()) out.repaired_ids.insert(c.id);
        c.function.arguments = std::move(fix.repaired);
        out.notes.push_back(fmt::format("[{}] {}", c.function.name, notes));
    }

    for (auto& c : merged) {
        auto check = check_repeat(state, c);
        record_call(state, c);
        if (check.suppressed) {
            ++out.storms_suppressed;
            out.notes.push_back(std::move(check.message));
            out.suppressed_tools.push_back(c.function.name);
            out.scavenged_ids.erase(c.id);
            out.repaired_ids.erase(c.id);
            continue;
        }
        out.calls.push_back(std::move(c));
    }
    return out;
}

}  // namespace zv::core
