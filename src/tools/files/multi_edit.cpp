// MultiEdit validates every operation against the file as read, applies them in order to a copy,
// backs the file up and replaces it in one rename, so a failure at any point leaves it whole.
#include "tools/files/multi_edit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/fd_io.hpp"
#include "runtime/utf8.hpp"
#include "tools/effect_args.hpp"
#include "tools/files/backup_hook.hpp"
#include "tools/files/edit_file.hpp"
#include "tools/files/judged_write.hpp"
#include "tools/files/leftovers.hpp"
#include "tools/files/quotes.hpp"
#include "tools/paths.hpp"
#include "tools/read_guard.hpp"
#include "tools/redacted_view.hpp"
#include "tools/search/outline/driver.hpp"
#include "tools/sys_io.hpp"
#include "tools/tool_result_persistence.hpp"
#include "tools/write_gate.hpp"
#include "types/call_reading.hpp"

namespace zv::tools {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

size_t count_occurrences(std::string_view hay, std::string_view needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string_view::npos;
         at = hay.find(needle, at + needle.size()))
        ++n;
    return n;
}

struct Op {
    std::string old_text, new_text;
};

}  // namespace

std::string MultiEditTool::description() const {
    return "Apply multiple edits to a single file atomically. All operations are validated before "
           "any changes are made. If any edit fails validation, no changes are applied.";
}

json MultiEditTool::input_schema() const {
    return json{
        {"type", "object"},
        {"properties",
         {{"file_path", {{"type", "string"}, {"description", "The path to the file to edit"}}},
          {"operations",
           {{"type", "array"},
            {"description", "List of edit operations to apply atomically"},
            {"items",
             {{"type", "object"},
              {"properties",
               {{"old_string",
                 {{"type", "string"}, {"description", "The exact string to search for"}}},
                {"new_string", {{"type", "string"}, {"description", "The replacement string"}}}}},
              {"required", {"old_string", "new_string"}}}}}}}},
        {"required", {"file_path", "operations"}}};
}

ToolResult MultiEditTool::execute(json args, const CancelFlag& cancel) const {
    if (auto reading = types::read_call(name(), args); reading.refusal)
        return err(ToolError::invalid_input(*reading.refusal));
    if (!args.is_object() || !args.contains("file_path") || !args["file_path"].is_string())
        return err(ToolError::invalid_input("missing 'file_path' field"));
    auto ops_it = args.find("operations");
    if (ops_it == args.end() || !ops_it->is_array())
        return err(ToolError::invalid_input("missing 'operations' array"));
    if (ops_it->empty())
        return err(ToolError::invalid_input("'operations' array must not be empty"));

    fs::path path = resolve_target(args["file_path"].get<std::string>());
    const std::string shown = path.string();
    if (auto g = check_edit_path(path); !g) return err(g.error());
    if (auto j = check_judged_file(path); !j) return err(j.error());
    // An edit reads the file and shows parts of it: the read guard holds here too.
    if (auto closed = check_read_path(path, shown); !closed) return err(closed.error());

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return err(ToolError::execution("cannot access '" + shown + "': " + sys_error(errno)));
    if (static_cast<std::uint64_t>(st.st_size) > MAX_EDIT_FILE_SIZE)
        return err(ToolError::execution("file '" + shown + "' is too large (" +
                                        std::to_string(st.st_size) + " bytes, max " +
                                        std::to_string(MAX_EDIT_FILE_SIZE) + ")"));
    // Read once, through the descriptor the read guard checked, with no link followed at the
    // judged file: the text edited is the file's that is written back.
    auto judged_read = guarded_read(shown);
    judged_read.no_follow = true;
    auto read =
        file_structure::read_whole_file(path, false, MAX_EDIT_FILE_SIZE, &cancel, judged_read);
    if (!read) return err(ToolError::execution("failed to read '" + shown + "': " + read.error()));
    const std::string as_read = std::move(read).value();
    std::string content = as_read;
    if (to_valid_utf8(content) != content)
        return err(ToolError::execution("failed to read '" + shown +
                                        "': stream did not contain valid UTF-8"));

    // As in Edit: the operations are found and applied on the model's view of the file, and its
    // secrets put back afterwards.
    const auto view = editable_view(content);
    if (view) content = view->text;
    const std::string norm_content = normalize_quotes(content);
    std::vector<Op> ops;
    for (size_t i = 0; i < ops_it->size(); ++i) {
        const json& op = (*ops_it)[i];
        auto prefix = "operations[" + std::to_string(i) + "]: ";
        if (!op.is_object() || !op.contains("old_string") || !op["old_string"].is_string())
            return err(ToolError::invalid_input(prefix + "missing 'old_string'"));
        Op o;
        o.old_text = op["old_string"].get<std::string>();
        if (auto n = op.find("new_string"); n != op.end() && n->is_string()) o.new_text = *n;
        take_file_line_ends(content, o.old_text, o.new_text);
        // Refused for the same reason as in Edit: an empty or repeated old_string names no one
        // place, and the first match found might not be the one the model meant.
        if (o.old_text.empty())
            return err(ToolError::invalid_input(prefix + "'old_string' must not be empty"));
        auto found = count_occurrences(norm_content, normalize_quotes(o.old_text));
        if (found == 0)
            return err(ToolError::invalid_input(
                prefix + "old_string not found in '" + shown +
                "'. The exact text to replace must appear in the file. Check for whitespace "
                "differences."));
        if (found > 1)
            return err(ToolError::invalid_input(
                prefix + "found " + std::to_string(found) + " occurrences of old_string in '" +
                shown + "'; add surrounding context so that it matches exactly once"));
        ops.push_back(std::move(o));
    }

    std::string text = content;
    for (size_t i = 0; i < ops.size(); ++i) {
        const auto& o = ops[i];
        size_t start = text.find(o.old_text), end = std::string::npos;
        if (start != std::string::npos) {
            end = start + o.old_text.size();
        } else {
            std::vector<size_t> map;
            auto norm = normalize_quotes_mapped(text, map);
            auto norm_old = normalize_quotes(o.old_text);
            auto at = norm.find(norm_old);
            if (at != std::string::npos) {
                start = map[at];
                end = map[at + norm_old.size()];
            }
        }
        if (start == std::string::npos)
            return err(ToolError::execution("operations[" + std::to_string(i) +
                                            "]: old_string not found during application"));
        text.replace(start, end - start, o.new_text);
    }
    if (view) {
        auto back = back_to_file(*view, text);
        if (!back) return err(ToolError::invalid_input(back.error()));
        text = std::move(*back);
    }

    // A file is never changed without its backup, unless backups are off (the result says so).
    auto note = backup_before_change(path);
    if (!note) return err(note.error());
    if (auto w = replace_file_atomically(path, text, &as_read); !w)
        return err(ToolError::execution("failed to write '" + shown + "': " + w.error()));
    return "Successfully applied " + std::to_string(ops.size()) + " edit(s) to '" + shown + "'" +
           note.value();
}

// MultiEditTool: the file its reading names, read then written.
Effect MultiEditTool::effect(const nlohmann::json& args) const {
    return editing_in_place(name(), args);
}

}  // namespace zv::tools
