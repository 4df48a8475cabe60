// govern_decompose: names the plan, its milestones and root task; the tree is built by hand.
#include <fmt/format.h>

#include "governance/tool_base.hpp"

namespace zv::governance {
namespace {

// Answers with a sentence built from the stored plan and adds no tasks to it: the model reads back
// the title, the milestone count and the root description, then has to shape the tree through
// other calls. No LLM is called from here.
class GovernDecompose : public GovTool {
  public:
    using GovTool::GovTool;
    std::string name() const override { return "govern_decompose"; }
    std::string description() const override {
        return "Break down a governance plan's requirement into a hierarchical task tree. Uses "
               "LLM to generate tasks. Call govern_init first.";
    }
    nlohmann::json input_schema() const override {
        return {{"type", "object"},
                {"properties",
                 {{"gov_plan_id", string_prop("The governance plan ID from govern_init")}}},
                {"required", {"gov_plan_id"}}};
    }
    tools::ToolResult execute(nlohmann::json args, const CancelFlag&) const override {
        auto id = text_or_empty(args, "gov_plan_id");
        // The guard lives until the return, so the plan pointer taken from it is still covered by
        // the lock while the answer is formatted.
        auto g = state_->lock();
        auto* plan = g->touch(id);
        // Must come before any use of plan, since touch gives null when it has no plan for this
        // id.
        if (!plan) return plan_not_found();
        return fmt::format(
            "Plan '{}' has {} milestones and root task '{}'. Decomposition would be done via LLM "
            "here.",
            plan->title, plan->milestones.size(), plan->root.description);
    }
};

}  // namespace

std::shared_ptr<tools::Tool> make_govern_decompose(std::shared_ptr<SharedGovernanceState> s) {
    return std::make_shared<GovernDecompose>(std::move(s));
}

}  // namespace zv::governance
