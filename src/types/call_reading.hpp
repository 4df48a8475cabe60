// One reading of a file tool's call: the file it names, under which key, and the change it makes.
// The approval card (its header and its drawn change), the mode and scope checks and the tool
// itself all take the call from here, so what is checked and shown is what runs. A call that
// cannot be read without a guess (path keys that disagree, a path that is no string or holds a
// byte no file name can carry, changes under a key the tool does not read) is refused.
#pragma once

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::types {

// The argument keys that may name a path, in the order every lookup uses. One list serves every
// file tool's card, checks and run, NotebookEdit's key with the rest: a write_file call that names
// its file under "notebook_path" is judged and written as that file, never refused by one reader
// and taken by another. write_file's own answer to a call with none lists the seven keys it
// documents.
inline constexpr std::array<std::string_view, 8> kPathKeys = {
    "path", "file_path", "file", "filename", "filePath", "target", "destination", "notebook_path"};

// One replacement of an edit: the text looked for and the text put in its place.
struct TextChange {
    std::string old_text;
    std::string new_text;
};

struct CallReading {
    bool file_tool = false;  // write_file, Edit, MultiEdit or NotebookEdit
    bool stream_chunk = false;  // a write_file call continuing an open stream: no file named
    std::string path_key;    // the key the path came under ("" when none)
    std::string path;        // the path as sent
    // write_file: the text written. Edit and MultiEdit: the replacements, in the order applied.
    std::optional<std::string> content;
    std::vector<TextChange> changes;
    std::optional<std::string> refusal;  // why the call cannot be run as sent
    // The refusal concerns the file named (not the change): no check can judge the target.
    bool path_refused = false;
};

// The tool a card or a log names, without what follows its name ("write_file (sub-agent 'x')").
std::string_view bare_tool_name(std::string_view shown_name);

// True for the tools `read_call` reads.
bool is_file_tool(std::string_view tool_name);

// The key the tool takes its path from ("path" for write_file, which also takes the other path
// keys and, with none, the first member that looks like a path).
std::string_view path_key_of(std::string_view tool_name);

// The key the tool takes its changes from ("content", "operations", …; "" for none).
std::string_view change_key_of(std::string_view tool_name);

// Reads a call of a file tool; for any other tool, an empty reading with `file_tool` false.
CallReading read_call(std::string_view tool_name, const nlohmann::json& args);

}  // namespace zv::types
