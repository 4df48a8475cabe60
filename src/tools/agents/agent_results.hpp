// agent_results: lists the numbered sub-agent results, filtered by availability, use and novelty,
// and stamps the store's last-query time.
#pragma once

#include <memory>

#include "tools/tool.hpp"

namespace zv::types {
class SharedAgentResults;
}

namespace zv::tools {

class AgentResultsTool final : public Tool {
  public:
    explicit AgentResultsTool(std::shared_ptr<types::SharedAgentResults> store)
        : store_(std::move(store)) {}
    std::string name() const override { return "agent_results"; }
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
