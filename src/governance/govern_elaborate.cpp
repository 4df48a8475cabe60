// govern_elaborate: a task's (or the root's) detail and goal type; milestones are not read.
#include <fmt/format.h>

#include "governance/tool_base.hpp"

namespace zv::governance {
namespace {

// Overwrites fields of one task in place and leaves out whatever the call did not pass. All
// arguments are read before the lock is taken, then the plan and the task are looked up, so a call
// that names an unknown one fails before any field is written.
class GovernElaborate : public GovTool {
  public:
    using GovTool::GovTool;
    std::string name() const override { return "govern_elaborate"; }
    std::string description() const override {
        return "Add detail, dependencies, milestones, or child tasks to a specific governance "
               "task. This helps refine the plan before dispatching agents.";
    }
    nlohmann::json input_schema() const override {
        auto goal = string_prop(
            "Set goal classification: 'core' for primary goals, 'supporting' for secondary goals. "
            "Omit to keep current.");
        // Added afterwards because the property is first built with its description only; the enum
        // tells the model which two words are accepted.
        goal["enum"] = {"core", "supporting"};
        return {{"type", "object"},
                {"properties",
                 {{"gov_plan_id", string_prop()},
                  {"task_id", string_prop("Task to elaborate (or empty for root)")},
                  {"detail", string_prop("Implementation detail for the task")},
                  {"milestones",
                   {{"type", "array"},
                    {"items", {{"type", "string"}}},
                    {"description", "Milestone labels"}}},
                  {"goal_type", goal}}},
                {"required", {"gov_plan_id"}}};
    }
    tools::ToolResult execute(nlohmann::json args, const CancelFlag&) const override {
        auto plan_id = text_or_empty(args, "gov_plan_id");
        auto task_id = text_arg(args, "task_id");
        auto detail = text_arg(args, "detail");
        auto goal = goal_type_arg(args);
        auto g = state_->lock();
        auto* plan = g->touch(plan_id);
        if (!plan) return plan_not_found();
        // Without a task_id the root is the target. A given id is searched in the tree and never
        // falls back to the root, so a mistyped id cannot change the wrong task.
        auto* task = task_id ? plan->root.find(*task_id) : &plan->root;
        if (!task) return err(tools::ToolError::execution("Task not found"));
        // Replaces the old detail rather than appending to it; when the argument is absent the old
        // text stays.
        if (detail) task->detail = *detail;
        // An absent goal keeps the current classification, as the schema promises.
        if (goal) task->goal_type = goal;
        plan->updated_at = plan_timestamp();
        return fmt::format("Task '{}' elaborated.", task->description);
    }
};

}  // namespace

std::shared_ptr<tools::Tool> make_govern_elaborate(std::shared_ptr<SharedGovernanceState> s) {
    return std::make_shared<GovernElaborate>(std::move(s));
}

}  // namespace zv::governance
