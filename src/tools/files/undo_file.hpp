// The undo_file tool: lists a file's backups, puts one back, or deletes backups.
#pragma once

#include "tools/tool.hpp"

namespace zv::tools {

class UndoFileTool final : public Tool {
  public:
    std::string name() const override { return "undo_file"; }
    std::string description() const override;
    nlohmann::json input_schema() const override;
    // A restore overwrites a file and a clean deletes backups: never a read-only tool.
    ToolCategory category() const override { return ToolCategory::FileWrite; }
    Effect effect(const nlohmann::json& args) const override;
    bool daily_disabled() const override { return false; }
    ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override;
    std::optional<std::string> argument_fault(const nlohmann::json& args) const override;
};

}  // namespace zv::tools
