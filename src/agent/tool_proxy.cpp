// Agent tool proxies: built once from a definition, they never change and never run anything.
#include "agent/tool_proxy.hpp"

namespace zv::agent {

// The prefix must stay six characters long, because agent_name() cuts it off with substr(6):
// "agent-plan" gives back "plan". The description and tool list are moved out of def, which is
// this constructor's own copy.
AgentToolProxy::AgentToolProxy(AgentDef def)
    : name_("agent-" + def.name),
      description_(std::move(def.description)),
      schema_({{"type", "object"},
               {"properties",
                {{"input",
                  {{"type", "string"},
                   {"description", "The input or task description for the agent"}}}}},
               {"required", {"input"}}}),
      daily_disabled_(def.daily_disabled),
      tools_(std::move(def.tools)) {}

// Ignores both arguments and returns an error result, so a direct call starts nothing and has
// nothing to cancel.
tools::ToolResult AgentToolProxy::execute(nlohmann::json, const CancelFlag&) const {
    return err(tools::ToolError::execution(
        "Agent tools are handled by the engine, not executed directly"));
}

std::shared_ptr<AgentToolProxy> agent_tool_proxies(AgentDef def) {
    return std::make_shared<AgentToolProxy>(std::move(def));
}

// A null tool gives null too. The result points into the caller's tool and owns nothing, so it
// must not outlive it.
const AgentToolProxy* as_agent_proxy(const tools::Tool* tool) {
    return dynamic_cast<const AgentToolProxy*>(tool);
}

}  // namespace zv::agent
