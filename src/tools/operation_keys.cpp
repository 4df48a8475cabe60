// The keys each operation reads, and the check of a call against them.
#include "tools/operation_keys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "types/call_reading.hpp"

namespace zv::tools {

// Finds the row for a call's tool and operation, then words a refusal for the first argument key
// which that row does not list. A row is picked by the value under its own key, or by is_default
// when that key is missing or null. Only NotebookEdit's "replace" has a default row, so for the
// other tools a call without the key matches nothing and passes. The table is built on the first
// call and lives to the end of the program, and its views point at string literals, so pointers to
// its rows stay valid.
const std::vector<OperationReads>& operation_reads_table() {
    static const std::vector<OperationReads> table = {
        // A cell's new text and type are what replace and insert put in; delete reads neither.
        {"NotebookEdit",
         "edit_mode",
         "replace",
         true,
         {"notebook_path", "cell_number", "new_source", "cell_type", "edit_mode"}},
        {"NotebookEdit",
         "edit_mode",
         "insert",
         false,
         {"notebook_path", "cell_number", "new_source", "cell_type", "edit_mode"}},
        {"NotebookEdit",
         "edit_mode",
         "delete",
         false,
         {"notebook_path", "cell_number", "edit_mode"}},
        {"run_background",
         "operation",
         "start",
         false,
         {"operation", "command", "description", "timeout_secs"}},
        {"run_background",
         "operation",
         "start_agent",
         false,
         {"operation", "agent_name", "input", "kind", "description"}},
        {"run_background", "operation", "result", false, {"operation", "id"}},
        {"run_background", "operation", "kill", false, {"operation", "id"}},
        {"run_background", "operation", "list", false, {"operation"}},
        {"checkpoint", "operation", "create", false, {"operation", "description"}},
        {"checkpoint", "operation", "restore", false, {"operation", "id"}},
        {"checkpoint", "operation", "delete", false, {"operation", "id"}},
        {"checkpoint", "operation", "list", false, {"operation"}},
        {"undo_file", "operation", "restore", false, {"operation", "path", "version"}},
        {"undo_file", "operation", "list", false, {"operation", "path"}},
        {"undo_file", "operation", "clean", false, {"operation", "path"}},
        // Only a choice offers choices.
        {"ask_user",
         "question_type",
         "choice",
         false,
         {"question", "question_type", "choices", "context"}},
        {"ask_user", "question_type", "text", false, {"question", "question_type", "context"}},
        {"ask_user", "question_type", "confirm", false, {"question", "question_type", "context"}},
    };
    return table;
}

std::optional<std::string> operation_key_fault(std::string_view tool, const nlohmann::json& args) {
    if (!args.is_object()) return std::nullopt;
    const auto& table = operation_reads_table();
    const OperationReads* row = nullptr;
    for (const auto& r : table) {
        if (r.tool != tool) continue;
        auto it = args.find(std::string(r.key));
        // With edit_mode missing or null the "replace" row is taken; with edit_mode 3 no row is,
        // not even the default. The is_string test must come first, because get_ref throws on
        // another type.
        const bool chosen = it != args.end() && !it->is_null()
                                ? it->is_string() && it->get_ref<const std::string&>() == r.value
                                : r.is_default;
        if (chosen) {
            row = &r;
            break;
        }
    }
    // Reached without a row both for a tool that has no operations here and for a value the table
    // does not list.
    if (!row) return std::nullopt;
    const bool file_tool = types::is_file_tool(tool);
    for (const auto& [key, value] : args.items()) {
        if (value.is_null()) continue;
        if (std::find(row->reads.begin(), row->reads.end(), key) != row->reads.end()) continue;
        // For a file tool a path key passes even when the row does not name it.
        if (file_tool && std::find(types::kPathKeys.begin(), types::kPathKeys.end(), key) !=
                             types::kPathKeys.end())
            continue;
        std::string reads;
        for (auto k : row->reads) reads += fmt::format("{}{}", reads.empty() ? "" : ", ", k);
        // The key is the caller's own text, so it is dumped as JSON: quoted, escaped to ASCII,
        // with invalid UTF-8 replaced where dump would otherwise throw. A "delete" call with
        // new_source gives: "new_source" is not read by edit_mode "delete", which reads:
        // notebook_path, cell_number, edit_mode; leave it out.
        return fmt::format(
            "{} is not read by {} {}{}, which reads: {}; leave it out",
            nlohmann::json(key).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace),
            row->key, nlohmann::json(std::string(row->value)).dump(),
            args.contains(std::string(row->key)) ? "" : " (the default)", reads);
    }
    return std::nullopt;
}

}  // namespace zv::tools
