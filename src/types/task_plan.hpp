// The JSON form of the task plan of create_plan and update_task: the content of a session's
// plan file.
#pragma once

#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "types/records.hpp"

namespace zv::types {

std::string_view plan_status_name(PlanTaskStatus s);  // "pending", "in_progress", …
std::optional<PlanTaskStatus> plan_status_from_name(std::string_view name);

// {"title":…,"tasks":[{"id":1,"description":…,"status":"pending"}]}, no whitespace.
std::string plan_data_to_json(const PlanData& plan);
// Strict: both keys required, duplicate keys and trailing text fail; the array form is accepted.
Result<PlanData> plan_data_from_json(std::string_view text);

}  // namespace zv::types
