// govern_remediate: a fix task as the last child of a task that did not turn out right; the task
// is marked failed and the plan moves to its remediate phase.
#include <fmt/format.h>

#include "governance/tool_base.hpp"
#include "persistence/timestamp.hpp"

namespace zv::governance {
namespace {

// Adds the fix in place of a retry: the original task stays in the tree, and its new child carries
// the work still to do. Every check runs before the first change, so a refused call leaves tasks
// and phase as they were.
class GovernRemediate : public GovTool {
  public:
    using GovTool::GovTool;
    std::string name() const override { return "govern_remediate"; }
    std::string description() const override {
        return "Create a remediation (fix) sub-task for a task that failed verification. The fix "
               "task is added as a child of the original task.";
    }
    nlohmann::json input_schema() const override {
        return {{"type", "object"},
                {"properties",
                 {{"gov_plan_id", string_prop()},
                  {"task_id", string_prop("Task that needs remediation")},
                  {"fix_description", string_prop("What needs to be fixed")}}},
                {"required", {"gov_plan_id", "task_id", "fix_description"}}};
    }
    tools::ToolResult execute(nlohmann::json args, const CancelFlag&) const override {
        auto plan_id = text_or_empty(args, "gov_plan_id");
        auto task_id = text_or_empty(args, "task_id");
        auto fix = text_or_empty(args, "fix_description");
        auto g = state_->lock();
        auto* plan = g->touch(plan_id);
        if (!plan) return plan_not_found();
        auto found = find_with_depth(plan->root, task_id);
        if (!found.task) return err(tools::ToolError::execution("Task not found"));
        // The fix sits one level below the task, so that depth is tested. A parent one short of
        // kGovMaxTaskDepth is accepted and its fix lands exactly on the limit; a parent already on
        // the limit is refused.
        if (found.depth + 1 > types::kGovMaxTaskDepth) return too_deep();
        types::GovTask t;
        // The fresh uuid keeps ids apart when the same task is remediated more than once; for task
        // t1 each id starts with t1-fix-. No agent is set here, and govern_dispatch passes over a
        // task that has none.
        t.id = task_id + "-fix-" + persistence::new_uuid();
        t.description = fix;
        t.deliverable_hint = "Remediation";
        // Taken from the parent, since govern_dispatch finds peers by this stored level.
        t.level = child_level(*found.task);
        found.task->status = types::GovTaskStatus::Failed;
        // Growing the vector can move the existing children, so pointers to them must not be kept
        // across this line. The parent itself does not move, which is why found.task is still good
        // for the answer.
        found.task->children.push_back(std::move(t));
        plan->phase = types::GovPhase::Remediate;
        plan->updated_at = plan_timestamp();
        return fmt::format("Remediation task added to '{}'.", found.task->description);
    }
};

}  // namespace

std::shared_ptr<tools::Tool> make_govern_remediate(std::shared_ptr<SharedGovernanceState> s) {
    return std::make_shared<GovernRemediate>(std::move(s));
}

}  // namespace zv::governance
