// Building the engine's registry with the built-in tools, and the wait tool the engine adds.
#pragma once

#include <memory>

#include "runtime/notify.hpp"
#include "tools/plan_task.hpp"
#include "tools/registry.hpp"
#include "tools/wait.hpp"

namespace zv::tools {

// The built-in set, with update_task checking against the engine's active plan.
ToolRegistry builtin_tools(std::shared_ptr<ActivePlan> plan,
                           const config::Config* config = nullptr);

// The same tool under another category.
std::shared_ptr<Tool> with_category(std::shared_ptr<Tool> tool, ToolCategory category);

// The wait tool over the engine's job table and sub-agent completion signal.
std::shared_ptr<Tool> make_wait_tool(JobLister jobs, std::shared_ptr<Notify> notifier,
                                     JobMarker reported = {});

}  // namespace zv::tools
