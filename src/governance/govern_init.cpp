// govern_init: a new plan from a title and the requirement, answered as indented JSON.
#include "governance/tool_base.hpp"
#include "persistence/timestamp.hpp"

namespace zv::governance {
namespace {

// Builds the complete plan in a local object first and takes the lock only to store it, so other
// users of the state never see a half-filled plan. The new plan holds a root task without children
// and starts in the Decompose phase.
class GovernInit : public GovTool {
  public:
    using GovTool::GovTool;
    std::string name() const override { return "govern_init"; }
    std::string description() const override {
        return "Initialize a governance plan from a requirement and deliverable specification. "
               "Creates a GovPlan with the given title, requirement text, and deliverable spec. "
               "Call this after discussing requirements with the user.";
    }
    nlohmann::json input_schema() const override {
        return {{"type", "object"},
                {"properties",
                 {{"title", string_prop("Plan title (e.g. 'User Login System')")},
                  {"requirement", string_prop("User's original requirement text")}}},
                {"required", {"title", "requirement"}}};
    }
    tools::ToolResult execute(nlohmann::json args, const CancelFlag&) const override {
        auto title = text_arg(args, "title").value_or("Untitled Plan");
        auto requirement = text_or_empty(args, "requirement");
        types::GovPlan plan;
        plan.id = persistence::new_uuid();
        plan.title = title;
        plan.requirement = requirement;
        // The requirement doubles as the deliverable summary, since the schema has no separate
        // argument for it.
        plan.deliverable.summary = requirement;
        // Derived from the plan's id, so roots of different plans have different ids: plan p gets
        // p-root.
        plan.root.id = plan.id + "-root";
        plan.root.description = title;
        plan.phase = types::GovPhase::Decompose;
        plan.created_at = plan_timestamp();
        // Copied instead of asking for the time again, so a new plan has two equal stamps.
        plan.updated_at = plan.created_at;
        auto g = state_->lock();
        // Taken before the move below, which leaves plan.id without a dependable value; touch
        // still needs the id afterwards.
        auto id = plan.id;
        auto& stored = g->plan_map[id] = std::move(plan);
        g->touch(id);
        // Reads the stored entry through the reference, because the local plan has been moved
        // from.
        return types::gov_plan_to_pretty_json(stored);
    }
};

}  // namespace

std::shared_ptr<tools::Tool> make_govern_init(std::shared_ptr<SharedGovernanceState> s) {
    return std::make_shared<GovernInit>(std::move(s));
}

}  // namespace zv::governance
