// glob: files under a folder whose relative paths match a pattern, newest first, at most 50.
#pragma once

#include "tools/tool.hpp"

namespace zv::tools {

class GlobTool final : public Tool {
  public:
    std::string name() const override { return "glob"; }
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolCategory category() const override { return ToolCategory::ReadOnly; }
    Effect effect(const nlohmann::json& args) const override;
    bool daily_disabled() const override { return false; }
    ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override;
    // A file too large to read (read_file), a path that does not exist (glob, ls).
    bool answers_failure(std::string_view text) const override {
        return text.starts_with("Error: ");
    }
};

}  // namespace zv::tools
