// The task plan's JSON form: compact writing and strict reading of the session's plan file.
#include "types/task_plan.hpp"

#include <array>

#include "types/json_strict.hpp"

namespace zv::types {
namespace {

// Plans are written through an ordered JSON tree and read back through strict records, with this
// status table serving both directions. A status's position here is its enum ordinal, so the table
// must follow PlanTaskStatus's declaration order: InProgress is 1 and becomes "in_progress".
constexpr std::array<std::string_view, 4> kPlanTaskStatus = {"pending", "in_progress", "completed",
                                                             "skipped"};
// Plan files are small and flat; the limit only guards against hostile nesting.
constexpr int kMaxDepth = 64;

PlanTask read_task(const strict::json& j) {
    strict::Record r(j, "PlanTask", 3);
    PlanTask t;
    t.id = strict::u64(r.req("id"));
    t.description = strict::str(r.req("description"));
    t.status =
        strict::enumeration<PlanTaskStatus>(r.req("status"), kPlanTaskStatus, "PlanTaskStatus");
    return t;
}

}  // namespace

std::string_view plan_status_name(PlanTaskStatus s) {
    // Indexed without a bounds check, so `s` must be a declared enumerator.
    return kPlanTaskStatus[static_cast<int>(s)];
}

std::optional<PlanTaskStatus> plan_status_from_name(std::string_view name) {
    // Exact match: "completed" at index 2 gives Completed, while "Completed" gives nothing.
    for (std::size_t i = 0; i < kPlanTaskStatus.size(); ++i) {
        if (kPlanTaskStatus[i] == name) return static_cast<PlanTaskStatus>(i);
    }
    return std::nullopt;
}

std::string plan_data_to_json(const PlanData& plan) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["title"] = plan.title;
    // ordered_json keeps its members in a vector, so adding a key to `j` after this could leave
    // `tasks` dangling; the title goes in first.
    auto& tasks = j["tasks"] = nlohmann::ordered_json::array();
    for (const auto& t : plan.tasks) {
        nlohmann::ordered_json tj = nlohmann::ordered_json::object();
        tj["id"] = t.id;
        tj["description"] = t.description;
        tj["status"] = plan_status_name(t.status);
        tasks.push_back(std::move(tj));
    }
    return strict::dump(j);
}

Result<PlanData> plan_data_from_json(std::string_view text) {
    try {
        // A throw from any step here, nested tasks included, becomes the error result, so no
        // half-read plan is returned.
        auto j = strict::parse(text, kMaxDepth);
        strict::Record r(j, "PlanData", 2);
        PlanData p;
        p.title = strict::str(r.req("title"));
        p.tasks = strict::list<PlanTask>(r.req("tasks"), read_task);
        return p;
    } catch (const std::exception& e) {
        return zv::err(std::string(e.what()));
    }
}

}  // namespace zv::types
