// write_file: one-shot writes and files delivered over several calls as a stream of chunks.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tools/tool.hpp"

namespace zv::tools {

class WriteFileTool final : public Tool {
  public:
    std::string name() const override { return "write_file"; }
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolCategory category() const override { return ToolCategory::FileWrite; }
    Effect effect(const nlohmann::json& args) const override;
    bool daily_disabled() const override { return false; }
    ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override;
};

// One member of the arguments, as a path sent under a key no one expected: the key and the text
// when the value is a non-empty string that holds "/" or "." or begins with "~".
std::optional<std::pair<std::string, std::string>> looks_like_path(std::string_view key,
                                                                   const nlohmann::json& value);

// The path a one-shot write goes to, as the call's one reading finds it (`types::read_call`): the
// path keys, which must agree, else the first other member, in key order, that looks like a path,
// as (key, text). "content" is never taken. None when the reading refuses the call.
std::optional<std::pair<std::string, std::string>> write_path_of(const nlohmann::json& args);

// The answer to a one-shot write that names no path: which keys were sent, which are expected,
// and a hint when the arguments are no object at all.
ToolError missing_write_path(const nlohmann::json& args);

// Most streams kept open at once; opening one more forgets the least recently used. Bounded because
// streams the model never closes would otherwise pile up for the whole session.
inline constexpr std::size_t MAX_WRITE_STREAMS = 256;

// The file an open stream writes to, or none when no stream has that id.
std::optional<std::filesystem::path> write_stream_file(const std::string& id);

// Number of streams currently open (for tests and diagnostics).
std::size_t open_write_streams();

}  // namespace zv::tools
