// govern_status: a five-line report on one plan, or one line per plan.
#include <fmt/format.h>

#include <cmath>

#include "governance/tool_base.hpp"

namespace zv::governance {
namespace {

// Builds a text report from the shared governance state, for one plan or for the whole plan map.
// Execute takes the state lock, then either looks one plan up through touch or walks plan_map.
// Both ways take the leaf counts from the plan's root task and pass them through percent;
// task_count adds the size of the whole tree for the single plan.
std::uint64_t task_count(const types::GovTask& t) {
    // Starts at one for the task itself, so inner tasks and the root count too: a root with two
    // childless children gives 3, though it has 2 leaves.
    std::uint64_t n = 1;
    for (const auto& c : t.children) n += task_count(c);
    return n;
}

// Whole percent, halves to the even neighbour (12.5 gives 12).
long long percent(std::uint64_t done, std::uint64_t leaves) {
    // The division must be done in double, as whole numbers would give 0 until the plan is
    // complete. 3 of 8 gives 37.5, which goes to 38.
    return static_cast<long long>(
        std::nearbyint(static_cast<double>(done) / static_cast<double>(leaves) * 100.0));
}

class GovernStatus : public GovTool {
  public:
    using GovTool::GovTool;
    std::string name() const override { return "govern_status"; }
    // Reads governance's state and changes nothing.
    tools::Effect effect(const nlohmann::json&) const override { return {}; }
    std::string description() const override {
        return "Return the current governance status: active plans, phase, task progress, "
               "assigned agents, and produced artifacts.";
    }
    nlohmann::json input_schema() const override {
        return {{"type", "object"},
                {"properties",
                 {{"gov_plan_id", string_prop("Plan ID (optional — shows all if empty)")}}}};
    }
    tools::ToolResult execute(nlohmann::json args, const CancelFlag&) const override {
        auto id = text_arg(args, "gov_plan_id");
        // Held until the return, because the plan pointer and the loop below read straight from
        // the shared map.
        auto g = state_->lock();
        if (id) {
            // A report on one plan also moves last_touched and the touches counter; the listing
            // below leaves both alone.
            auto* plan = g->touch(*id);
            if (!plan) return plan_not_found();
            auto leaves = plan->root.leaf_count();
            auto done = plan->root.completed_leaf_count();
            return fmt::format(
                "📋 Plan: {}\n   Phase: {}\n   Progress: {}/{} ({}%)\n   Milestones: {}\n   "
                "Tasks: {} root + {} total leaves",
                plan->title, types::display_name(plan->phase), done, leaves, percent(done, leaves),
                plan->milestones.size(), task_count(plan->root), leaves);
        }
        if (g->plan_map.empty()) return std::string("No active governance plans.");
        auto out = fmt::format("Active governance plans ({}):\n", g->plan_map.size());
        // The map is unordered, so the lines come in no fixed order.
        for (const auto& [key, plan] : g->plan_map) {
            auto leaves = plan.root.leaf_count();
            auto done = plan.root.completed_leaf_count();
            out +=
                fmt::format("  [{}] {} — {} — {}/{} ({}%)\n", key, plan.title,
                            types::display_name(plan.phase), done, leaves, percent(done, leaves));
        }
        return out;
    }
};

}  // namespace

std::shared_ptr<tools::Tool> make_govern_status(std::shared_ptr<SharedGovernanceState> s) {
    return std::make_shared<GovernStatus>(std::move(s));
}

}  // namespace zv::governance
