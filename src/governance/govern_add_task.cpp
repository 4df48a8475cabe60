// govern_add_task: one child task under a chosen parent, skipped when a sibling already has the
// same description.
#include <fmt/format.h>

#include "governance/tool_base.hpp"
#include "persistence/timestamp.hpp"

namespace zv::governance {
namespace {

// Adds one task to the shared plan tree. The lookup, the duplicate and depth checks and the
// insertion all happen under a single lock, and every refusal returns before the insertion, so a
// rejected call adds no task.
class GovernAddTask : public GovTool {
  public:
    using GovTool::GovTool;
    std::string name() const override { return "govern_add_task"; }
    std::string description() const override {
        return "Add a child task under a specified parent task in the governance plan tree. This "
               "is the primary way to build hierarchical task structures. Child tasks are "
               "automatically assigned level = parent.level + 1. Use 'root' as parent_task_id to "
               "add a top-level child under the root task.";
    }
    nlohmann::json input_schema() const override {
        auto goal = string_prop(
            "Optional goal classification: 'core' for primary goals, 'supporting' for secondary "
            "goals. Omit for ordinary tasks.");
        // nlohmann makes an object of a braced list only when every element is itself a pair
        // starting with a string; two plain strings become the array ["core", "supporting"].
        goal["enum"] = {"core", "supporting"};
        return {{"type", "object"},
                {"properties",
                 {{"gov_plan_id", string_prop("The governance plan ID")},
                  {"parent_task_id",
                   string_prop(
                       "ID of the parent task. Use 'root' or empty to add under the root task.")},
                  {"description", string_prop("Description of the new child task")},
                  {"detail", string_prop("Optional implementation detail for the new task")},
                  {"deliverable_hint",
                   string_prop("Optional hint about what this task should produce")},
                  {"goal_type", goal}}},
                {"required", {"gov_plan_id", "parent_task_id", "description"}}};
    }
    tools::ToolResult execute(nlohmann::json args, const CancelFlag&) const override {
        auto plan_id = text_or_empty(args, "gov_plan_id");
        auto parent_id = text_or_empty(args, "parent_task_id");
        auto description = text_or_empty(args, "description");
        auto detail = text_arg(args, "detail");
        auto hint = text_arg(args, "deliverable_hint");
        auto goal = goal_type_arg(args);
        if (description.empty())
            return err(tools::ToolError::execution("description cannot be empty"));
        // Held until the return: `plan` and `parent.task` are raw pointers into the shared state,
        // and another thread changing the tree could leave them dangling.
        auto g = state_->lock();
        auto* plan = g->touch(plan_id);
        if (!plan) return plan_not_found();
        FoundTask parent;
        if (parent_id.empty() || parent_id == "root") {
            parent = {&plan->root, 0};
            // The alias is replaced by the root's real id, because the new task's id is built from
            // it below.
            parent_id = plan->root.id;
        } else {
            parent = find_with_depth(plan->root, parent_id);
            if (!parent.task)
                return err(tools::ToolError::execution(
                    fmt::format("Parent task '{}' not found in plan", parent_id)));
        }
        // Only direct children are compared, by exact description, so the same text may appear
        // under another parent. A repeat is a normal reply, not an error, and its detail, hint and
        // goal type are discarded.
        for (const auto& c : parent.task->children)
            if (c.description == description)
                return fmt::format("Task '{}' already exists under parent '{}', skipped (dedup).",
                                   description, parent.task->description);
        // The depth comes from the walk down the tree, with the root at 0, not from the stored
        // level. A parent already at the maximum depth can take no child.
        if (parent.depth + 1 > types::kGovMaxTaskDepth) return too_deep();
        types::GovTask task;
        // Ids grow with nesting: under "r" a child gets "r-sub-<uuid>", and its own child
        // "r-sub-<uuid>-sub-<uuid>".
        task.id = parent_id + "-sub-" + persistence::new_uuid();
        task.description = description;
        task.detail = std::move(detail);
        task.deliverable_hint = std::move(hint);
        task.level = child_level(*parent.task);
        task.goal_type = goal;
        // Built before the push, since the move below leaves `task` without a dependable id.
        auto reply = fmt::format("Task '{}' (id: {}) added as child of '{}' (level {}).",
                                 description, task.id, parent.task->description, task.level);
        parent.task->children.push_back(std::move(task));
        // Reached only when a task was really added; a skipped duplicate returns earlier.
        plan->updated_at = plan_timestamp();
        return reply;
    }
};

}  // namespace

std::shared_ptr<tools::Tool> make_govern_add_task(std::shared_ptr<SharedGovernanceState> s) {
    return std::make_shared<GovernAddTask>(std::move(s));
}

}  // namespace zv::governance
