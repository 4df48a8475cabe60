// wait: idles until a background job that was unfinished at the start finishes, a sub-agent
// result is signalled complete, or the requested time passes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/notify.hpp"
#include "tools/tool.hpp"

namespace zv::tools {

// What wait needs of one background job: the job table's copy of its id and status.
struct JobSnapshot {
    enum class State { Running, Completed, Killed, Failed, AgentCompleted };
    std::string id;  // "job-" and a number
    State state = State::Running;
    int exit_code = 0;      // for Completed
    bool reported = false;  // its end was told to the model already
};

// Copies of all jobs, newest first, taken under the job table's lock.
using JobLister = std::function<std::vector<JobSnapshot>()>;
// Marks a job's end as told to the model.
using JobMarker = std::function<void(const std::string& id)>;

// Ids of the jobs of a snapshot whose end was already told to the model: a wait counts every
// other finished job, one that ended just before the wait began included.
std::vector<std::string> finished_job_ids(const std::vector<JobSnapshot>& jobs);
// One line per job finished since `before` was taken, in snapshot order ("✅ `job-3`").
std::vector<std::string> finished_job_lines(const std::vector<JobSnapshot>& jobs,
                                            const std::vector<std::string>& before);

class WaitTool final : public Tool {
  public:
    // `notifier` is the sub-agent completion signal (may be null). `second` is how long one
    // second of "duration_secs" lasts; only tests change it.
    WaitTool(JobLister jobs, std::shared_ptr<Notify> notifier,
             std::chrono::milliseconds second = std::chrono::seconds(1), JobMarker reported = {});

    std::string name() const override { return "wait"; }
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolCategory category() const override { return ToolCategory::SideEffect; }
    Effect effect(const nlohmann::json&) const override { return {}; }
    bool daily_disabled() const override { return false; }
    ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override;

  private:
    JobLister jobs_;
    std::shared_ptr<Notify> notifier_;
    std::chrono::milliseconds second_;
    JobMarker reported_;
};

}  // namespace zv::tools
