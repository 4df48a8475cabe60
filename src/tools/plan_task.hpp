// The plan tools create_plan and update_task, and the engine's active plan they are checked
// against. The tools only check and confirm; the engine applies a call to the plan after the
// call succeeded, with parse_plan_args and apply_update_task.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.hpp"
#include "types/records.hpp"

namespace zv::tools {

// The plan records are the shared ones of the engine-interface protocol.
using types::PlanData;
using types::PlanTask;
using types::PlanTaskStatus;

// The engine's active plan, shared with update_task so that it can refuse an unknown task.
class ActivePlan {
  public:
    std::optional<PlanData> get() const {
        std::lock_guard lk(mu_);
        return plan_;
    }
    void set(std::optional<PlanData> p) {
        std::lock_guard lk(mu_);
        plan_ = std::move(p);
    }
    // Applies an update_task argument text; true when a task changed.
    bool apply_update(std::string_view args_text);

  private:
    mutable std::mutex mu_;  // guards plan_
    std::optional<PlanData> plan_;
};

// A create_plan argument text as a plan (every qualifying task pending), or nothing.
std::optional<PlanData> parse_plan_args(std::string_view args_text);
// Sets the status of the first task with the given id; true when one was found.
bool apply_update_task(PlanData& plan, std::string_view args_text);

class CreatePlanTool final : public Tool {
  public:
    std::string name() const override { return "create_plan"; }
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolCategory category() const override { return ToolCategory::FileWrite; }
    Effect effect(const nlohmann::json&) const override {
        Effect e;
        e.plan = true;
        return e;
    }
    bool daily_disabled() const override { return false; }
    ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override;
};

class UpdateTaskTool final : public Tool {
  public:
    explicit UpdateTaskTool(std::shared_ptr<ActivePlan> plan) : plan_(std::move(plan)) {}
    std::string name() const override { return "update_task"; }
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolCategory category() const override { return ToolCategory::FileWrite; }
    Effect effect(const nlohmann::json&) const override {
        Effect e;
        e.plan = true;
        return e;
    }
    bool daily_disabled() const override { return false; }
    ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override;

  private:
    std::shared_ptr<ActivePlan> plan_;
};

}  // namespace zv::tools
