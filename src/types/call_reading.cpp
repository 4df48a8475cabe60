// The one reading of a file tool's call: its path keys judged together, then its changes.
#include "types/call_reading.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

namespace zv::types {
namespace {

using json = nlohmann::json;

std::string_view kind_of(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "a boolean";
        case json::value_t::array:
            return "an array";
        case json::value_t::object:
            return "an object";
        case json::value_t::string:
            return "a string";
        default:
            return "a number";
    }
}

// A member sent under a key no one expected that the write takes as its path: a non-empty text
// holding "/" or "." or beginning with "~".
bool looks_like_path(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return !text.empty() && (text.find('/') != std::string::npos ||
                             text.find('.') != std::string::npos || text.front() == '~');
}

// The refusal of a path text no file name can be: empty, or holding a NUL (the name would be
// cut there, and another file opened than the one checked).
std::optional<std::string> unusable_path(std::string_view key, const std::string& text) {
    if (text.empty()) return "'" + std::string(key) + "' is empty: name the file to write";
    if (text.find('\0') != std::string::npos)
        return "'" + std::string(key) +
               "' holds a NUL byte, which no file name can carry; name the file without it";
    return std::nullopt;
}

// Every path key of the call, judged together: each must hold a usable text and all must name
// the same file. Fills `r.path_key` and `r.path` with the first; sets `r.refusal` otherwise.
void read_path_keys(const json& args, CallReading& r) {
    std::string first_key, first_normal;
    for (auto key : kPathKeys) {
        auto it = args.find(std::string(key));
        if (it == args.end()) continue;
        if (!it->is_string()) {
            r.refusal = "'" + std::string(key) + "' must be a file path as a string, not " +
                        std::string(kind_of(*it));
            return;
        }
        const auto& text = it->get_ref<const std::string&>();
        if (auto bad = unusable_path(key, text)) {
            r.refusal = std::move(bad);
            return;
        }
        auto normal = std::filesystem::path(text).lexically_normal().string();
        if (first_key.empty()) {
            first_key = key;
            first_normal = normal;
            r.path_key = key;
            r.path = text;
        } else if (normal != first_normal) {
            r.refusal = "the path keys disagree: '" + first_key + "' names '" + r.path +
                        "' and '" + std::string(key) + "' names '" + text +
                        "'; send the file's path under one key";
            r.path_key.clear();
            r.path.clear();
            return;
        }
    }
}

// A replacement text as the edit tools take it: a text is itself, anything else is empty.
std::string new_text_of(const json& holder) {
    auto it = holder.find("new_string");
    return it != holder.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void read_write(const json& args, CallReading& r) {
    if (auto s = args.find("stream_id"); s != args.end() && s->is_string()) {
        // The next chunk of an open stream goes to the stream's own file. The gate names that
        // file under "path" (refusing one that names another), so every check judges it; a
        // chunk read before the gate names no file.
        r.stream_chunk = true;
        return;
    }
    if (r.path.empty()) {
        // No path key: the first other member, in key order, that looks like a path. "content"
        // is never taken: the text to be written would become the file's name.
        for (const auto& [key, value] : args.items()) {
            if (key == "content" || !looks_like_path(value)) continue;
            if (auto bad = unusable_path(key, value.get_ref<const std::string&>())) {
                r.refusal = std::move(bad);
                r.path_refused = true;
                return;
            }
            r.path_key = key;
            r.path = value.get<std::string>();
            break;
        }
    }
    if (r.path.empty()) return;  // the tool's own answer names the keys it expects
    auto c = args.find("content");
    if (c == args.end() || !c->is_string()) {
        r.refusal = "missing 'content' field";
        return;
    }
    r.content = c->get<std::string>();
}

void read_edit(const json& args, CallReading& r) {
    auto o = args.find("old_string");
    if (o == args.end() || !o->is_string()) {
        r.refusal = "missing 'old_string' field";
        return;
    }
    r.changes.push_back({o->get<std::string>(), new_text_of(args)});
}

void read_multi_edit(const json& args, CallReading& r) {
    auto ops = args.find("operations");
    if (args.contains("edits")) {
        r.refusal = ops == args.end()
                        ? "missing 'operations' array: MultiEdit reads its changes from "
                          "'operations', not 'edits'"
                        : "both 'operations' and 'edits' were sent: MultiEdit applies "
                          "'operations' only; send the changes under 'operations' alone";
        return;
    }
    if (ops == args.end() || !ops->is_array()) {
        r.refusal = "missing 'operations' array";
        return;
    }
    if (ops->empty()) {
        r.refusal = "'operations' array must not be empty";
        return;
    }
    for (std::size_t i = 0; i < ops->size(); ++i) {
        const json& op = (*ops)[i];
        const std::string prefix = "operations[" + std::to_string(i) + "]: ";
        auto o = op.is_object() ? op.find("old_string") : op.end();
        if (!op.is_object() || o == op.end() || !o->is_string()) {
            r.refusal = prefix + "missing 'old_string'";
            r.changes.clear();
            return;
        }
        r.changes.push_back({o->get<std::string>(), new_text_of(op)});
    }
}

}  // namespace

std::string_view bare_tool_name(std::string_view shown_name) {
    return shown_name.substr(0, shown_name.find(' '));
}

bool is_file_tool(std::string_view t) {
    return t == "write_file" || t == "Edit" || t == "MultiEdit" || t == "NotebookEdit";
}

std::string_view path_key_of(std::string_view t) {
    if (t == "write_file") return "path";
    if (t == "Edit" || t == "MultiEdit") return "file_path";
    if (t == "NotebookEdit") return "notebook_path";
    return "";
}

std::string_view change_key_of(std::string_view t) {
    if (t == "write_file") return "content";
    if (t == "MultiEdit") return "operations";
    if (t == "NotebookEdit") return "new_source";
    return "";
}

CallReading read_call(std::string_view tool_name, const nlohmann::json& args) {
    CallReading r;
    if (!is_file_tool(tool_name)) return r;
    r.file_tool = true;
    if (!args.is_object()) {
        // write_file answers this with its own hint; the edit tools name the key they need.
        if (tool_name != "write_file") {
            r.refusal = "missing '" + std::string(path_key_of(tool_name)) + "' field";
            r.path_refused = true;
        }
        return r;
    }
    read_path_keys(args, r);
    r.path_refused = r.refusal.has_value();
    if (r.refusal) return r;
    if (tool_name == "write_file") {
        read_write(args, r);
        return r;
    }
    // The edit tools read one key only: a path sent under any other is no path of theirs.
    const auto own = path_key_of(tool_name);
    if (r.path.empty() || !args.contains(std::string(own))) {
        r.refusal = "missing '" + std::string(own) + "' field";
        r.path_refused = true;
        if (!r.path.empty())
            *r.refusal += ": " + std::string(tool_name) + " reads its file from '" +
                         std::string(own) + "', not '" + r.path_key + "'";
        r.path_key.clear();
        r.path.clear();
        return r;
    }
    r.path_key = own;
    r.path = args.find(std::string(own))->get<std::string>();
    if (tool_name == "NotebookEdit" && !r.path.ends_with(".ipynb")) {
        // The tool edits notebooks only: any other file is refused before it is judged.
        r.refusal = "NotebookEdit only supports .ipynb files";
        return r;
    }
    if (tool_name == "Edit") read_edit(args, r);
    if (tool_name == "MultiEdit") read_multi_edit(args, r);
    return r;
}

}  // namespace zv::types
