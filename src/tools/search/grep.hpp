// grep: searches file contents by running rg (or grep when rg is missing) as a child process.
#pragma once

#include <string>
#include <vector>

#include "tools/tool.hpp"

namespace zv::tools {

class GrepTool final : public Tool {
  public:
    std::string name() const override { return "grep"; }
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolCategory category() const override { return ToolCategory::ReadOnly; }
    Effect effect(const nlohmann::json& args) const override;
    bool daily_disabled() const override { return false; }
    // Setting `cancel` kills the search program's process group and reaps it.
    ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override;
};

// True when `rg --version` could not be run successfully; probed once per process.
bool rg_missing();

// The argument vector of one search (program name first); nothing when "pattern" is unusable.
std::vector<std::string> grep_command(const nlohmann::json& args, bool use_rg);

namespace test_hooks {
// Forgets the probe so that a test can run it again under another PATH.
void reset_rg_probe();
}  // namespace test_hooks

}  // namespace zv::tools
