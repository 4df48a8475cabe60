// The tool that stands for one agent in the model's tool list: "agent-<name>", the agent's
// description and a one-argument schema. The engine runs the agent itself; calling the proxy
// directly only fails.
//
// Use: `registry.register_tool(agent_tool_proxies(def))`; `as_agent_proxy(tool)` tells an
// agent tool from any other tool of the same name prefix.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_def.hpp"
#include "tools/tool.hpp"

namespace zv::agent {

class AgentToolProxy final : public tools::Tool {
  public:
    explicit AgentToolProxy(AgentDef def);

    std::string name() const override { return name_; }
    std::string description() const override { return description_; }
    nlohmann::json input_schema() const override { return schema_; }
    tools::ToolCategory category() const override { return tools::ToolCategory::SideEffect; }
    tools::Effect effect(const nlohmann::json&) const override {
        tools::Effect e;
        e.starts_run = true;
        return e;
    }
    bool daily_disabled() const override { return daily_disabled_; }
    tools::ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override;

    // The agent's name, without the prefix.
    std::string agent_name() const { return name_.substr(6); }
    // The definition's tool list, kept for the approval rule (what the agent may use).
    const std::optional<std::vector<std::string>>& agent_tools() const { return tools_; }

  private:
    std::string name_;
    std::string description_;
    nlohmann::json schema_;
    bool daily_disabled_ = false;
    std::optional<std::vector<std::string>> tools_;
};

std::shared_ptr<AgentToolProxy> agent_tool_proxies(AgentDef def);

// The proxy behind a tool handle, or null for any other tool.
const AgentToolProxy* as_agent_proxy(const tools::Tool* tool);

}  // namespace zv::agent
