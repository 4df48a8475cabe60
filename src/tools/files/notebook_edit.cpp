// NotebookEdit. The document is handled as generic JSON (every other key passes through) and
// written back with two-space indentation and sorted keys. Cells it writes carry what nbformat 4
// requires of their type: code cells "outputs" and "execution_count", and an "id" from 4.5 on.
#include "tools/files/notebook_edit.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <random>

#include "runtime/json_bounded.hpp"
#include "tools/effect_args.hpp"
#include "tools/files/backup_hook.hpp"
#include "tools/files/judged_write.hpp"
#include "tools/files/multi_edit.hpp"
#include "tools/files/notebook_source.hpp"
#include "tools/paths.hpp"
#include "tools/read_guard.hpp"
#include "tools/redacted_view.hpp"
#include "tools/search/outline/driver.hpp"
#include "tools/sys_io.hpp"
#include "types/call_reading.hpp"

namespace zv::tools {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The cell index as the model meant it: a JSON integer. A negative one wraps to a huge index,
// which every range check refuses; anything else (missing, 2.0, "3") is no index at all.
std::optional<std::uint64_t> cell_index(const json& args) {
    auto it = args.find("cell_number");
    if (it == args.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return u;
    }
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
}

// A string argument that must be one of `allowed`; left out (or null) it means the default. Any
// other value is refused: the card shows it as given, and no default may stand in for it.
Result<std::optional<std::string>, ToolError> choice_arg(const json& args, const char* key,
                                                         std::initializer_list<const char*> allowed,
                                                         const char* message) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return err(ToolError::invalid_input(message));
    auto v = it->get<std::string>();
    for (const char* a : allowed)
        if (v == a) return std::optional<std::string>{v};
    return err(ToolError::invalid_input(message));
}

// A cell's source as one text (notebooks store it as a list of lines or as one string).
std::string cell_text(const json& cell) {
    std::string out;
    auto it = cell.find("source");
    if (it == cell.end()) return out;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_array())
        for (const auto& line : *it)
            if (line.is_string()) out += line.get<std::string>();
    return out;
}

// The new source of a cell whose old one may hold a secret of this program, which the model was
// shown as a placeholder: each secret stays where its placeholder stands.
Result<std::string, ToolError> cell_secrets_kept(const json& cell, std::string new_source,
                                                 std::uint64_t index) {
    auto view = editable_view(cell_text(cell));
    if (!view) return new_source;
    auto back = back_to_file(*view, new_source);
    if (!back)
        return err(ToolError::invalid_input(
            fmt::format("cell {} holds a secret of this program: {}", index, back.error())));
    return std::move(*back);
}

bool wants_cell_ids(const json& doc) {
    auto major = doc.find("nbformat");
    auto minor = doc.find("nbformat_minor");
    if (major == doc.end() || minor == doc.end() || !major->is_number_integer() ||
        !minor->is_number_integer())
        return false;
    auto ma = major->get<std::int64_t>();
    return ma > 4 || (ma == 4 && minor->get<std::int64_t>() >= 5);
}

std::string new_cell_id(const json& cells) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    while (true) {
        auto id = fmt::format("{:016x}", rng());
        bool taken = false;
        for (const auto& c : cells)
            if (c.is_object() && c.value("id", json()) == id) taken = true;
        if (!taken) return id;
    }
}

// Gives a cell the keys its type needs and drops the ones it may not have.
void conform_cell(json& cell, const std::string& type) {
    cell["cell_type"] = type;
    if (!cell.contains("metadata") || !cell["metadata"].is_object())
        cell["metadata"] = json::object();
    if (type == "code") {
        if (!cell.contains("outputs") || !cell["outputs"].is_array())
            cell["outputs"] = json::array();
        if (!cell.contains("execution_count")) cell["execution_count"] = nullptr;
    } else {
        cell.erase("outputs");
        cell.erase("execution_count");
    }
}

}  // namespace

std::string NotebookEditTool::description() const {
    return "Edit a Jupyter notebook (.ipynb) file. Supports editing cell source, inserting new "
           "cells, and deleting cells. The cell_number is 0-indexed.";
}

json NotebookEditTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"notebook_path", {{"type", "string"}, {"description", "The path to the .ipynb file"}}},
          {"cell_number",
           {{"type", "integer"},
            {"description", "The 0-indexed cell number to edit/insert/delete"}}},
          {"new_source",
           {{"type", "string"},
            {"description",
             "The new source content for the cell (required for replace and insert)"}}},
          {"cell_type",
           {{"type", "string"},
            {"description",
             "The cell type: 'code' or 'markdown' (for insert mode, default: 'code')"},
            {"enum", {"code", "markdown"}},
            {"default", "code"}}},
          {"edit_mode",
           {{"type", "string"},
            {"description", "The edit operation: 'replace' (default), 'insert', or 'delete'"},
            {"enum", {"replace", "insert", "delete"}},
            {"default", "replace"}}}}},
        {"required", {"notebook_path"}}};
}

ToolResult NotebookEditTool::execute(json args, const CancelFlag& cancel) const {
    if (auto reading = types::read_call(name(), args); reading.refusal)
        return err(ToolError::invalid_input(*reading.refusal));
    if (!args.is_object() || !args.contains("notebook_path") || !args["notebook_path"].is_string())
        return err(ToolError::invalid_input("missing 'notebook_path' field"));
    const std::string path_arg = args["notebook_path"].get<std::string>();
    if (!path_arg.ends_with(".ipynb"))
        return err(ToolError::invalid_input("NotebookEdit only supports .ipynb files"));
    const fs::path path = resolve_target(path_arg);
    const std::string shown = path.string();
    if (auto guard = check_edit_path(path); !guard) return err(guard.error());
    if (auto j = check_judged_file(path); !j) return err(j.error());
    // An edit reads the file and shows parts of it: the read guard holds here too.
    if (auto closed = check_read_path(path, shown); !closed) return err(closed.error());

    const auto index = cell_index(args);
    std::optional<std::string> new_source;
    if (auto it = args.find("new_source"); it != args.end() && it->is_string())
        new_source = it->get<std::string>();
    auto type_arg = choice_arg(args, "cell_type", {"code", "markdown"},
                               "cell_type must be 'code' or 'markdown'");
    if (!type_arg) return err(type_arg.error());
    auto mode_arg = choice_arg(args, "edit_mode", {"replace", "insert", "delete"},
                               "edit_mode must be 'replace', 'insert', or 'delete'");
    if (!mode_arg) return err(mode_arg.error());
    const std::string mode = mode_arg->value_or("replace");
    // A missing or malformed number must not quietly mean cell 0.
    if (!index)
        return err(ToolError::invalid_input(
            "'cell_number' is required and must be a non-negative integer"));

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return err(ToolError::execution("cannot access '" + shown + "': " + sys_error(errno)));
    if (static_cast<std::uint64_t>(st.st_size) > MAX_EDIT_FILE_SIZE)
        return err(ToolError::execution(fmt::format("notebook '{}' is too large ({} bytes, max {})",
                                                    shown, st.st_size, MAX_EDIT_FILE_SIZE)));
    // Read once, through the descriptor the read guard checked, with no link followed at the
    // judged file: the text edited is the file's that is written back.
    auto judged_read = guarded_read(shown);
    judged_read.no_follow = true;
    auto text =
        file_structure::read_whole_file(path, true, MAX_EDIT_FILE_SIZE, &cancel, judged_read);
    if (!text) return err(ToolError::execution("failed to read '" + shown + "': " + text.error()));
    if (text->starts_with("\xEF\xBB\xBF"))
        return err(ToolError::execution(
            "failed to parse notebook JSON: unexpected byte-order mark at line 1 column 1"));

    if (json_nests_too_deep(*text))
        return err(ToolError::execution("failed to parse notebook JSON: " +
                                        json_too_deep_message("the notebook")));
    // The reader looks at the cancel flag every few thousand values: a large notebook must not
    // hold the call once the turn is cancelled.
    struct Cancelled {};
    std::size_t seen = 0;
    auto watch = [&](int, json::parse_event_t, json&) {
        if (++seen % 4096 == 0 && cancel.is_cancelled()) throw Cancelled{};
        return true;
    };
    json doc;
    try {
        doc = json::parse(*text, watch);
    } catch (const Cancelled&) {
        return err(ToolError::execution("cancelled"));
    } catch (const std::exception& e) {
        return err(ToolError::execution(std::string("failed to parse notebook JSON: ") + e.what()));
    }
    // The text read stays: the notebook must still hold it when the edit is put in place.
    if (!doc.is_object() || !doc.contains("cells") || !doc["cells"].is_array())
        return err(ToolError::execution("notebook has no 'cells' array"));
    json& cells = doc["cells"];
    const std::uint64_t count = cells.size();
    auto out_of_range = [&] {
        return err(ToolError::invalid_input(
            fmt::format("cell_number {} out of range (notebook has {} cells)", *index, count)));
    };

    std::string action;
    std::uint64_t remaining = count;
    if (mode == "replace") {
        if (*index >= count) return out_of_range();
        if (!new_source)
            return err(ToolError::invalid_input("'new_source' is required for replace mode"));
        json& cell = cells[*index];
        if (!cell.is_object())
            return err(ToolError::execution(fmt::format("cell {} is not a JSON object", *index)));
        auto kept = cell_secrets_kept(cell, std::move(*new_source), *index);
        if (!kept) return err(kept.error());
        cell["source"] = split_cell_source(*kept);
        // Without a cell_type the cell keeps its own; a raw cell is left as it is.
        std::string type = "code";
        if (*type_arg)
            type = **type_arg;
        else if (auto t = cell.find("cell_type"); t != cell.end() && t->is_string())
            type = t->get<std::string>();
        if (type == "code" || type == "markdown") conform_cell(cell, type);
        action = fmt::format("replaced cell {} in", *index);
    } else if (mode == "insert") {
        if (*index > count) return out_of_range();
        if (!new_source)
            return err(ToolError::invalid_input("'new_source' is required for insert mode"));
        json cell = {{"source", split_cell_source(*new_source)}};
        conform_cell(cell, type_arg->value_or("code"));
        if (wants_cell_ids(doc)) cell["id"] = new_cell_id(cells);
        // After the last cell (or into an empty notebook) the cell is appended.
        auto at = std::min<std::uint64_t>(*index + 1, count);
        cells.insert(cells.begin() + static_cast<std::ptrdiff_t>(at), std::move(cell));
        remaining = count + 1;
        action = fmt::format("inserted cell after #{} in", *index);
    } else {
        if (*index >= count) return out_of_range();
        // Deleting the cell would drop a secret the model never saw.
        if (cells[*index].is_object() && editable_view(cell_text(cells[*index])))
            return err(ToolError::invalid_input(fmt::format(
                "cell {} holds a secret of this program (shown as \"[redacted: ...]\"); it is "
                "not deleted by an edit: ask the user to remove it",
                *index)));
        cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(*index));
        remaining = count - 1;
        action = fmt::format("deleted cell {} from", *index);
    }

    if (cancel.is_cancelled()) return err(ToolError::execution("cancelled"));
    std::string body;
    try {
        body = doc.dump(2);
    } catch (const json::exception& e) {
        return err(ToolError::execution(std::string("failed to serialize notebook: ") + e.what()));
    }
    // A file is never changed without its backup, unless backups are off (the result says so).
    if (cancel.is_cancelled()) return err(ToolError::execution("cancelled"));
    auto note = backup_before_change(path);
    if (!note) return err(note.error());
    if (auto w = replace_file_atomically(path, body, &*text); !w)
        return err(ToolError::execution("failed to write '" + shown + "': " + w.error()));
    return fmt::format("Successfully {} '{}' ({} cells{}){}", action, shown, remaining,
                       mode == "delete" ? " remaining" : "", note.value());
}

// NotebookEditTool: the file its reading names, read then written.
Effect NotebookEditTool::effect(const nlohmann::json& args) const {
    return editing_in_place(name(), args);
}

}  // namespace zv::tools
