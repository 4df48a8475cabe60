// NotebookEdit: replace, insert or delete one cell of a Jupyter notebook, keeping the file a
// valid notebook and replacing it in one rename after a backup.
#pragma once

#include "tools/tool.hpp"

namespace zv::tools {

class NotebookEditTool final : public Tool {
  public:
    std::string name() const override { return "NotebookEdit"; }
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolCategory category() const override { return ToolCategory::FileWrite; }
    Effect effect(const nlohmann::json& args) const override;
    bool daily_disabled() const override { return false; }
    ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override;
};

}  // namespace zv::tools
