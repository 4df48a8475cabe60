// Plan tools and the plan updates the engine applies after them.
#include "tools/plan_task.hpp"

#include <array>

#include "runtime/json_bounded.hpp"

namespace zv::tools {
using nlohmann::json;

namespace {

// Checks plan calls in the two execute methods, which take parsed arguments and return only a
// text, and turns the same arguments as text into plan changes in parse_plan_args and
// apply_update_task. The checking side is strict and refuses a whole call for one bad task; the
// parsing side skips what it cannot use. ActivePlan is the state they share, behind its mutex.
// These names must stay in step with status_from, or a status accepted here would be stored as
// pending.
constexpr std::array<std::string_view, 4> STATUSES = {"pending", "in_progress", "completed",
                                                      "skipped"};

// Accepts 0 and up; -1, 2.0 and "3" are refused.
std::optional<std::uint64_t> valid_id(const json& obj) {
    auto it = obj.find("id");
    if (it == obj.end()) return std::nullopt;
    // Tested before the signed form, because an id above the int64 range fits only the unsigned
    // one. The signed branch below serves non-negative values stored as signed, as JSON built in
    // code can hold them.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// Any text that is not one of the other three becomes Pending, so a misspelt status has to be
// refused earlier, as UpdateTaskTool::execute does.
PlanTaskStatus status_from(std::string_view s) {
    if (s == "completed") return PlanTaskStatus::Completed;
    if (s == "in_progress") return PlanTaskStatus::InProgress;
    if (s == "skipped") return PlanTaskStatus::Skipped;
    return PlanTaskStatus::Pending;
}

bool is_blank(std::string_view s) {
    return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

}  // namespace

// Tasks without a valid id or a string description are dropped: three tasks, one of them lacking
// an id, make a plan of two. Blank descriptions are not looked for here, only in
// CreatePlanTool::execute.
std::optional<PlanData> parse_plan_args(std::string_view text) {
    json v = zv::parse_json_bounded<json>(text);
    if (!v.is_object() || !v.contains("title") || !v["title"].is_string() || !v.contains("tasks") ||
        !v["tasks"].is_array())
        return std::nullopt;
    PlanData p{v["title"].get<std::string>(), {}};
    for (const auto& t : v["tasks"]) {
        if (!t.is_object()) continue;
        auto id = valid_id(t);
        if (!id || !t.contains("description") || !t["description"].is_string()) continue;
        p.tasks.push_back({*id, t["description"].get<std::string>(), PlanTaskStatus::Pending});
    }
    // A plan left with no usable task counts as no plan.
    if (p.tasks.empty()) return std::nullopt;
    return p;
}

// Takes no lock, so a shared plan must be changed through ActivePlan::apply_update. The result is
// true once the id is found, even when the task already had that status.
bool apply_update_task(PlanData& plan, std::string_view text) {
    json v = zv::parse_json_bounded<json>(text);
    if (!v.is_object()) return false;
    auto id = valid_id(v);
    if (!id || !v.contains("status") || !v["status"].is_string()) return false;
    for (auto& t : plan.tasks) {
        if (t.id == *id) {
            t.status = status_from(v["status"].get<std::string>());
            return true;
        }
    }
    return false;
}

// Holds the lock over both the search and the change, so set cannot replace the plan in between.
// Calling get or set from inside would deadlock, since the mutex is not recursive.
bool ActivePlan::apply_update(std::string_view text) {
    std::lock_guard lk(mu_);
    // The test of plan_ comes first because dereferencing an empty optional is undefined.
    return plan_ && apply_update_task(*plan_, text);
}

std::string CreatePlanTool::description() const {
    return "Create a structured task plan with a title and a list of tasks. Call this before "
           "starting complex multi-step work. The plan is displayed visually in the conversation "
           "for progress tracking.";
}

json CreatePlanTool::input_schema() const {
    return json{
        {"type", "object"},
        {"properties",
         {{"title",
           {{"type", "string"}, {"description", "A short, descriptive title for the plan"}}},
          {"tasks",
           {{"type", "array"},
            {"description", "List of tasks to complete"},
            {"items",
             {{"type", "object"},
              {"properties",
               {{"id",
                 {{"type", "integer"},
                  {"description", "Unique numeric ID for this task (starts at 1)"}}},
                {"description",
                 {{"type", "string"},
                  {"description", "A clear, actionable description of the task"}}}}},
              {"required", {"id", "description"}}}}}}}},
        {"required", {"title", "tasks"}}};
}

ToolResult CreatePlanTool::execute(json args, const CancelFlag&) const {
    if (!args.is_object() || !args.contains("title") || !args["title"].is_string())
        return err(ToolError::invalid_input("missing 'title' field"));
    if (!args.contains("tasks") || !args["tasks"].is_array())
        return err(ToolError::invalid_input("missing or invalid 'tasks' field"));
    const auto& tasks = args["tasks"];
    if (tasks.empty()) return err(ToolError::invalid_input("'tasks' must not be empty"));
    for (const auto& t : tasks) {
        // The order of these tests matters: contains guards the lookup of a key that may be
        // missing, and is_string guards get, which throws on another type.
        if (!t.is_object() || !valid_id(t) || !t.contains("description") ||
            !t["description"].is_string() || is_blank(t["description"].get<std::string>()))
            return err(ToolError::invalid_input(
                "each task must have a valid 'id' (integer) and non-empty 'description'"));
    }
    return "Plan created: \"" + args["title"].get<std::string>() + "\" with " +
           std::to_string(tasks.size()) +
           " task(s).\n\nUse `update_task` to mark tasks as in_progress or completed as you work "
           "through them.";
}

std::string UpdateTaskTool::description() const {
    return "Update the status of a task in the active plan. Call this after completing, starting, "
           "or skipping a task to keep the plan up to date.";
}

// The enum repeats STATUSES, and the error text in execute lists the names again; a new status has
// to go into all of them.
json UpdateTaskTool::input_schema() const {
    return json{{"type", "object"},
                {"properties",
                 {{"id", {{"type", "integer"}, {"description", "The ID of the task to update"}}},
                  {"status",
                   {{"type", "string"},
                    {"description", "New status for the task"},
                    {"enum", {"pending", "in_progress", "completed", "skipped"}}}}}},
                {"required", {"id", "status"}}};
}

ToolResult UpdateTaskTool::execute(json args, const CancelFlag&) const {
    auto id = args.is_object() ? valid_id(args) : std::nullopt;
    if (!id) return err(ToolError::invalid_input("missing or invalid 'id' field"));
    // args is known to be an object from here on, since a valid id can only have come from one.
    if (!args.contains("status") || !args["status"].is_string())
        return err(ToolError::invalid_input("missing 'status' field"));
    auto status = args["status"].get<std::string>();
    bool known = false;
    for (auto s : STATUSES) known |= (s == status);
    if (!known)
        return err(
            ToolError::invalid_input("invalid status '" + status +
                                     "': must be one of pending, in_progress, completed, skipped"));
    // Refused rather than confirmed: "marked as completed" for a task no plan holds told the model
    // that something changed when nothing did.
    auto plan = plan_ ? plan_->get() : std::nullopt;
    // A tool made with a null plan pointer ends here too, as if no plan were active.
    if (!plan) return err(ToolError::invalid_input("no active plan: call create_plan first"));
    bool found = false;
    // Searches the copy that get made under the lock, so the lock is not held here and the active
    // plan may change before the update is applied; apply_update looks for the id again.
    for (const auto& t : plan->tasks) found |= (t.id == *id);
    if (!found)
        return err(ToolError::invalid_input("no task with id " + std::to_string(*id) +
                                            " in the active plan"));
    // The plan itself is untouched at this point: the text confirms a valid request, and the
    // status changes only when the update is applied.
    return "Task #" + std::to_string(*id) + " marked as " + status + ".";
}

}  // namespace zv::tools
