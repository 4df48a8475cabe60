// The background job table. Every operation holds the lock for its table work only; sending on
// the unbounded completion channel never waits.
#include "tools/shell/background_jobs.hpp"

#include <algorithm>

namespace zv::tools {

// Keeps the records of background jobs in one map under one mutex, from start to end state. A job
// begins as Running with an id from a shared counter; an end operation sets its state and finish
// time under the lock, releases the lock and sends the id on the completion channel. The channel
// carries ids alone, so a receiver looks the result up with get(), which, like list() and
// running(), returns copies that stay valid after the lock is gone.
std::string_view JobStatus::icon() const {
    switch (state) {
        case JobState::Running:
            return "🔄";
        case JobState::Completed:
            return exit_code == 0 ? "✅" : "⚠️";
        case JobState::Killed:
            return "🛑";
        case JobState::Failed:
            return "❌";
        case JobState::AgentCompleted:
            return "🤖";
    }
    return "🔄";
}

std::pair<std::shared_ptr<BackgroundJobManager>, Channel<std::string>>
BackgroundJobManager::create() {
    Channel<std::string> ch(0);
    // The constructor is private, so std::make_shared could not call it.
    return {std::shared_ptr<BackgroundJobManager>(new BackgroundJobManager(ch)), ch};
}

BackgroundJobManager::BackgroundJobManager(Channel<std::string> completion_tx)
    : completion_tx_(std::move(completion_tx)) {}

void BackgroundJobManager::announce(const std::string& id) {
    (void)completion_tx_.try_send(id);  // a receiver that is gone drops the notice
}

std::string BackgroundJobManager::start_shell_job(const std::string& command,
                                                  const std::string& description) {
    std::lock_guard lk(mu_);
    BackgroundJob j;
    j.id = "job-" + std::to_string(next_id_++);
    j.command = command;
    j.description = description;
    // Read under the lock, so a job with a higher number never has an earlier start time.
    j.started_at = BackgroundJob::Clock::now();
    // Copied first, because the move below leaves j.id unspecified.
    auto id = j.id;
    jobs_.emplace(id, std::move(j));
    return id;
}

std::string BackgroundJobManager::start_agent_job(const std::string& agent_name,
                                                  const std::string& description) {
    std::lock_guard lk(mu_);
    BackgroundJob j;
    // Shell and agent jobs draw on the same counter, so their ids cannot collide in the map.
    j.id = "job-" + std::to_string(next_id_++);
    j.command = "agent:" + agent_name;
    j.description = description;
    j.started_at = BackgroundJob::Clock::now();
    j.is_agent = true;
    auto id = j.id;
    jobs_.emplace(id, std::move(j));
    return id;
}

void BackgroundJobManager::complete(const std::string& id, std::int32_t exit_code) {
    {
        std::lock_guard lk(mu_);
        auto it = jobs_.find(id);
        // A runner may report its exit after kill() has marked the job; returning here keeps
        // Killed and sends no second notice.
        if (it == jobs_.end() || it->second.status.state == JobState::Killed) return;
        it->second.status = JobStatus{JobState::Completed, exit_code, {}};
        it->second.finished_at = BackgroundJob::Clock::now();
    }
    // Sent once the inner scope has released mu_, so a receiver that wakes at once can call get()
    // without waiting for this thread.
    announce(id);
}

void BackgroundJobManager::kill(const std::string& id) {
    {
        std::lock_guard lk(mu_);
        auto it = jobs_.find(id);
        if (it == jobs_.end()) return;
        // Changes the record alone; no process is stopped here. The 0 is a filler, as icon() reads
        // the exit code for Completed only.
        it->second.status = JobStatus{JobState::Killed, 0, {}};
        it->second.finished_at = BackgroundJob::Clock::now();
    }
    announce(id);
}

void BackgroundJobManager::fail(const std::string& id, const std::string& error) {
    {
        std::lock_guard lk(mu_);
        auto it = jobs_.find(id);
        if (it == jobs_.end()) return;
        it->second.status = JobStatus{JobState::Failed, 0, error};
        it->second.finished_at = BackgroundJob::Clock::now();
    }
    announce(id);
}

void BackgroundJobManager::set_result_num(const std::string& id, std::uint64_t result_num) {
    std::lock_guard lk(mu_);
    if (auto it = jobs_.find(id); it != jobs_.end()) it->second.result_num = result_num;
}

void BackgroundJobManager::complete_agent(const std::string& id, const std::string& output) {
    {
        std::lock_guard lk(mu_);
        auto it = jobs_.find(id);
        if (it == jobs_.end() || it->second.status.state == JobState::Killed) return;
        // The text is stored twice: a later status change replaces status.text, while agent_output
        // stays.
        it->second.status = JobStatus{JobState::AgentCompleted, 0, output};
        it->second.agent_output = output;
        it->second.finished_at = BackgroundJob::Clock::now();
    }
    announce(id);
}

void BackgroundJobManager::set_output(const std::string& id, JobOutput output) {
    std::lock_guard lk(mu_);
    if (auto it = jobs_.find(id); it != jobs_.end()) it->second.output = std::move(output);
}

void BackgroundJobManager::mark_polled(const std::string& id,
                                       BackgroundJob::Clock::time_point when) {
    std::lock_guard lk(mu_);
    if (auto it = jobs_.find(id); it != jobs_.end()) it->second.last_polled_at = when;
}

void BackgroundJobManager::mark_reported(const std::string& id) {
    std::lock_guard lk(mu_);
    if (auto it = jobs_.find(id); it != jobs_.end()) it->second.reported = true;
}

std::optional<BackgroundJob> BackgroundJobManager::get(const std::string& id) const {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    return it->second;
}

std::vector<BackgroundJob> BackgroundJobManager::list() const {
    std::vector<BackgroundJob> out;
    {
        std::lock_guard lk(mu_);
        for (const auto& [id, j] : jobs_) out.push_back(j);
    }
    // The map orders ids as strings, "job-10" before "job-2", so newest first needs this sort; it
    // works on the copies, outside the lock.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.started_at > b.started_at; });
    return out;
}

std::vector<BackgroundJob> BackgroundJobManager::running() const {
    std::vector<BackgroundJob> out;
    std::lock_guard lk(mu_);
    // The result follows the map's string order of ids, not the start times.
    for (const auto& [id, j] : jobs_)
        if (j.status.state == JobState::Running) out.push_back(j);
    return out;
}

}  // namespace zv::tools
