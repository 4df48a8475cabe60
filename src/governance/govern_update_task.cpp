// govern_update_task: changes the given fields of one task; an unknown status changes nothing.
#include <fmt/format.h>

#include "governance/tool_base.hpp"

namespace zv::governance {
namespace {

// Changes chosen fields of one task inside a stored plan. Execute reads its arguments first, then
// takes the state lock, finds the plan through touch and the task by id, and settles the status
// before it writes any other field. parse_status turns the status text into the enum value. The
// plan's time stamp is renewed last, and the reply is built from the task as it then stands.
std::optional<types::GovTaskStatus> parse_status(std::string_view s) {
    using S = types::GovTaskStatus;
    // Compares with the serialised names, exactly and with case: "completed" matches, "Completed"
    // does not. A new status has to be added here, in the schema's enum and in the error text of
    // execute.
    for (auto v : {S::Pending, S::InProgress, S::Completed, S::Skipped, S::Failed})
        if (types::serialised_name(v) == s) return v;
    return std::nullopt;
}

class GovernUpdateTask : public GovTool {
  public:
    using GovTool::GovTool;
    std::string name() const override { return "govern_update_task"; }
    std::string description() const override {
        return "Update a governance task's status, description, agent assignment, or other "
               "fields. All fields except gov_plan_id and task_id are optional — only provided "
               "fields are changed. Use this to mark tasks as completed/failed, reassign agents, "
               "or modify task details.";
    }
    nlohmann::json input_schema() const override {
        auto status = string_prop("New task status");
        status["enum"] = {"pending", "in_progress", "completed", "skipped", "failed"};
        auto goal =
            string_prop("Goal classification: 'core' or 'supporting'. Omit to keep current.");
        goal["enum"] = {"core", "supporting"};
        return {{"type", "object"},
                {"properties",
                 {{"gov_plan_id", string_prop("The governance plan ID")},
                  {"task_id", string_prop("ID of the task to update")},
                  {"status", status},
                  {"description", string_prop("New description for the task")},
                  {"detail", string_prop("New implementation detail")},
                  {"agent", string_prop("Assign or reassign an agent. Empty string to unassign.")},
                  {"goal_type", goal},
                  {"deliverable_hint", string_prop("New deliverable hint")}}},
                {"required", {"gov_plan_id", "task_id"}}};
    }
    tools::ToolResult execute(nlohmann::json args, const CancelFlag&) const override {
        auto plan_id = text_or_empty(args, "gov_plan_id");
        auto task_id = text_or_empty(args, "task_id");
        // These stay optional so that a missing key differs from an empty text: a description of
        // "" clears the field, while no description keeps the old one. A value that is not a JSON
        // string counts as missing.
        auto status = text_arg(args, "status");
        auto description = text_arg(args, "description");
        auto detail = text_arg(args, "detail");
        auto agent = text_arg(args, "agent");
        auto hint = text_arg(args, "deliverable_hint");
        // An unknown goal type reads as none and is passed over without an error, unlike an
        // unknown status.
        auto goal = goal_type_arg(args);
        if (plan_id.empty() || task_id.empty())
            return err(tools::ToolError::execution("gov_plan_id and task_id are required"));
        auto g = state_->lock();
        // Marks the plan as touched even when the task or the status is refused further down.
        auto* plan = g->touch(plan_id);
        if (!plan) return plan_not_found();
        auto* task = plan->root.find(task_id);
        if (!task)
            return err(
                tools::ToolError::execution(fmt::format("Task '{}' not found in plan", task_id)));
        // Must stay ahead of the other assignments: the early return on an unknown status then
        // leaves the task and the time stamp as they were.
        if (status) {
            auto s = parse_status(*status);
            if (!s)
                return err(tools::ToolError::execution(fmt::format(
                    "Unknown status: {}. Valid values: pending, in_progress, completed, skipped, "
                    "failed",
                    *status)));
            task->status = *s;
        }
        if (description) task->description = *description;
        if (detail) task->detail = *detail;
        // An empty name removes the agent rather than storing an empty one, so the reply below
        // shows "none".
        if (agent) {
            if (agent->empty())
                task->agent_assigned.reset();
            else
                task->agent_assigned = *agent;
        }
        if (goal) task->goal_type = goal;
        if (hint) task->deliverable_hint = *hint;
        // Runs also when no optional field was given, so updated_at tells of the last accepted
        // call, not of a real difference.
        plan->updated_at = plan_timestamp();
        return fmt::format("Task '{}' (id: {}) updated. Status: {}, Agent: {}", task->description,
                           task_id, status_display(task->status),
                           task->agent_assigned.value_or("none"));
    }
};

}  // namespace

std::shared_ptr<tools::Tool> make_govern_update_task(std::shared_ptr<SharedGovernanceState> s) {
    return std::make_shared<GovernUpdateTask>(std::move(s));
}

}  // namespace zv::governance
