// inject_agent_result: hands the model the whole output of one numbered sub-agent result and
// counts the reference.
#pragma once

#include <memory>

#include "tools/tool.hpp"

namespace zv::types {
class SharedAgentResults;
}

namespace zv::tools {

class InjectAgentResultTool final : public Tool {
  public:
    explicit InjectAgentResultTool(std::shared_ptr<types::SharedAgentResults> store)
        : store_(std::move(store)) {}
    std::string name() const override { return "inject_agent_result"; }
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolCategory category() const override { return ToolCategory::ReadOnly; }
    // Reads the results agents of this session left: nothing outside the program.
    Effect effect(const nlohmann::json&) const override { return {}; }
    bool daily_disabled() const override { return false; }
    ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override;

  private:
    std::shared_ptr<types::SharedAgentResults> store_;
};

}  // namespace zv::tools
