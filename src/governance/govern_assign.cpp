// govern_assign: puts a task into an agent's hands (marked in progress); dispatch starts it.
#include <fmt/format.h>

#include "agent/agent_def.hpp"
#include "governance/tool_base.hpp"

namespace zv::governance {
namespace {

class GovernAssign : public GovTool {
  public:
    using GovTool::GovTool;
    std::string name() const override { return "govern_assign"; }
    std::string description() const override {
        return "Assign a governance task to an agent. Updates the task's agent_assigned field. "
               "Use govern_scan_agents first to find available agents.";
    }
    nlohmann::json input_schema() const override {
        return {{"type", "object"},
                {"properties",
                 {{"gov_plan_id", string_prop()},
                  {"task_id", string_prop("ID of the task to assign")},
                  {"agent_name", string_prop("Name of the agent to assign")}}},
                {"required", {"gov_plan_id", "task_id", "agent_name"}}};
    }
    tools::ToolResult execute(nlohmann::json args, const CancelFlag&) const override {
        auto plan_id = text_or_empty(args, "gov_plan_id");
        auto task_id = text_or_empty(args, "task_id");
        auto agent = text_or_empty(args, "agent_name");
        auto g = state_->lock();
        auto* plan = g->touch(plan_id);
        if (!plan) return plan_not_found();
        auto* task = plan->root.find(task_id);
        if (!task)
            return err(
                tools::ToolError::execution(fmt::format("Task '{}' not found in plan.", task_id)));
        // Only an agent the engine can start (a file of the agents folder or a built-in one) is
        // taken: any other name would leave the task "in progress" for good, as dispatch could
        // never start it.
        if (!agent::is_valid_agent_name(agent))
            return err(tools::ToolError::execution(agent::AgentDefError{
                agent::AgentDefError::Kind::InvalidName,
                agent,
                {}}.display()));
        auto def = agent::find_agent_def(g->agents_dir, agent);
        if (!def) return err(tools::ToolError::execution(def.error().display()));
        if (!*def)
            return err(
                tools::ToolError::execution(agent::AgentDefError::not_found(agent).display()));
        task->agent_assigned = agent;
        task->status = types::GovTaskStatus::InProgress;
        return fmt::format("Task '{}' assigned to agent '{}'.", task->description, agent);
    }
};

}  // namespace

std::shared_ptr<tools::Tool> make_govern_assign(std::shared_ptr<SharedGovernanceState> s) {
    return std::make_shared<GovernAssign>(std::move(s));
}

}  // namespace zv::governance
