// write_file: one-shot writes and files delivered over several calls as a stream of chunks.
#pragma once

#include <cstddef>

#include "tools/tool.hpp"

namespace zv::tools {

class WriteFileTool final : public Tool {
  public:
    std::string name() const override { return "write_file"; }
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolCategory category() const override { return ToolCategory::FileWrite; }
    bool daily_disabled() const override { return false; }
    ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override;
};

// Most streams kept open at once; opening one more forgets the least recently used.
inline constexpr std::size_t MAX_WRITE_STREAMS = 256;

// Number of streams currently open (for tests and diagnostics).
std::size_t open_write_streams();

}  // namespace zv::tools
