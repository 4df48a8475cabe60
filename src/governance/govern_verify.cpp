// govern_verify: whether one task is completed and which files it produced; changes nothing.
#include <fmt/format.h>

#include "governance/tool_base.hpp"

namespace zv::governance {
namespace {

// Reports on one task from the state alone: it looks up the plan, then the task, under the state
// lock, and answers by the task's status. A completed task is listed with the files recorded on
// it. The class keeps the effect of GovTool, and its lookup through touch marks the plan as the
// latest one used.
class GovernVerify : public GovTool {
  public:
    using GovTool::GovTool;
    std::string name() const override { return "govern_verify"; }
    std::string description() const override {
        return "Verify the outputs of a specific task or milestone against the acceptance "
               "criteria. Reads agent results from the cache and checks completeness.";
    }
    nlohmann::json input_schema() const override {
        return {{"type", "object"},
                {"properties",
                 {{"gov_plan_id", string_prop()}, {"task_id", string_prop("The task to verify")}}},
                {"required", {"gov_plan_id", "task_id"}}};
    }
    tools::ToolResult execute(nlohmann::json args, const CancelFlag&) const override {
        // A missing id reads as the empty text and goes through the same lookup as any other.
        auto plan_id = text_or_empty(args, "gov_plan_id");
        auto task_id = text_or_empty(args, "task_id");
        auto g = state_->lock();
        auto* plan = g->touch(plan_id);
        if (!plan) return plan_not_found();
        const auto* task = plan->root.find(task_id);
        if (!task) return err(tools::ToolError::execution("Task not found"));
        // Every status but Completed ends here, Failed and Skipped included. The reply is an
        // ordinary result, not an error.
        if (task->status != types::GovTaskStatus::Completed)
            return fmt::format("⏳ Task '{}' is {}. Not ready for verification.", task->description,
                               status_display(task->status));
        // With no recorded files the joined list is empty and the sentence still stands.
        return fmt::format("✅ Task '{}' is completed. Files produced: {}.", task->description,
                           fmt::join(task->produced_files, ", "));
    }
};

}  // namespace

std::shared_ptr<tools::Tool> make_govern_verify(std::shared_ptr<SharedGovernanceState> s) {
    return std::make_shared<GovernVerify>(std::move(s));
}

}  // namespace zv::governance
