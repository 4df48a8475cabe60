// govern_scan_agents: the agent definitions in the agents folder, one line each.
#include <fmt/format.h>

#include "agent/agent_def.hpp"
#include "governance/tool_base.hpp"

namespace zv::governance {
namespace {

// Turns the agents folder into text the model can use to match tasks to agents. The plan id serves
// only as a check that the plan exists; nothing from the plan shapes the list, so two valid plans
// in the same state get agents from the same folder.
class GovernScanAgents : public GovTool {
  public:
    using GovTool::GovTool;
    std::string name() const override { return "govern_scan_agents"; }
    // Reads governance's state and changes nothing.
    tools::Effect effect(const nlohmann::json&) const override { return {}; }
    std::string description() const override {
        return "Scan the agent directory for existing agent definitions and return a list of "
               "available agents with their capabilities. Useful for matching tasks to agents.";
    }
    nlohmann::json input_schema() const override {
        return {{"type", "object"},
                {"properties", {{"gov_plan_id", string_prop("The governance plan ID")}}},
                {"required", {"gov_plan_id"}}};
    }
    tools::ToolResult execute(nlohmann::json args, const CancelFlag&) const override {
        auto plan_id = text_or_empty(args, "gov_plan_id");
        auto g = state_->lock();
        // The result is tested and not kept, as no field of the plan is needed.
        if (!g->touch(plan_id)) return plan_not_found();
        // The folder is made when missing (not when there is none at all).
        auto list = agent::AgentManager(g->agents_dir, !g->agents_dir.empty()).list();
        // A failed scan is answered as an error, apart from the empty list below, so the model can
        // tell a folder that could not be read from one without definitions.
        if (!list)
            return err(
                tools::ToolError::execution("Failed to scan agents: " + list.error().display()));
        // An empty list is a normal, successful answer; the explicit std::string gives the result
        // a text value.
        if (list->empty()) return std::string("No agents found in the agent directory.");
        auto out = fmt::format("Found {} agents:\n", list->size());
        // Each line ends with a newline, the last one included, so the text for two agents is a
        // header and two lines.
        for (const auto& a : *list) out += fmt::format("  - {}: {}\n", a.name, a.description);
        return out;
    }
};

}  // namespace

std::shared_ptr<tools::Tool> make_govern_scan_agents(std::shared_ptr<SharedGovernanceState> s) {
    return std::make_shared<GovernScanAgents>(std::move(s));
}

}  // namespace zv::governance
