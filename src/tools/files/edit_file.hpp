// Edit: one exact string replacement (or every occurrence) in an existing text file, tolerant of
// typographic quotes, with a backup taken before the file is replaced.
#pragma once

#include "tools/tool.hpp"

namespace zv::tools {

class EditTool final : public Tool {
  public:
    std::string name() const override { return "Edit"; }
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolCategory category() const override { return ToolCategory::FileWrite; }
    Effect effect(const nlohmann::json& args) const override;
    bool daily_disabled() const override { return false; }
    ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override;
};

}  // namespace zv::tools
