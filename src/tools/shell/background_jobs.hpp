// The engine's table of background jobs: ids, commands, states and times, shared behind one lock
// by the run_background tool, the shell job runners, the wait tool and the turn loop; every job
// that reaches an end state is announced on a completion channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/channel.hpp"

namespace zv::tools {

enum class JobState { Running, Completed, Killed, Failed, AgentCompleted };

struct JobStatus {
    JobState state = JobState::Running;
    std::int32_t exit_code = 0;  // Completed
    std::string text;            // Failed: the error; AgentCompleted: the agent's final text

    // "🔄", "✅"/"⚠️" by exit code, "🛑", "❌", "🤖".
    std::string_view icon() const;
};

// Where a shell job's output lives: one file per stream holding its first characters, and the
// count of bytes read past that limit. Records carry only this, never the output itself.
struct StreamFile {
    std::filesystem::path path;
    std::uint64_t dropped_bytes = 0;
};
struct JobOutput {
    StreamFile out;
    StreamFile err;
    // Which of the user's variables the job went without, and why (platform::held_back_note);
    // empty when none.
    std::string went_without;
};

struct BackgroundJob {
    using Clock = std::chrono::steady_clock;
    std::string id;  // "job-" and a number
    std::string command;
    std::string description;
    JobStatus status;
    std::optional<JobOutput> output;  // shell jobs, once their runner has started
    std::string agent_output;         // an agent job's final text
    Clock::time_point started_at;
    std::optional<Clock::time_point> finished_at;
    std::optional<Clock::time_point> last_polled_at;
    bool is_agent = false;
    std::uint64_t result_num = 0;  // an agent job's number among the agent results, once filed
    // Its end was told to the model (a notice at a round's head, or a wait's answer).
    bool reported = false;
};

class BackgroundJobManager {
  public:
    // The manager and the receiving end of its completion channel (ids of ended jobs).
    static std::pair<std::shared_ptr<BackgroundJobManager>, Channel<std::string>> create();

    std::string start_shell_job(const std::string& command, const std::string& description);
    std::string start_agent_job(const std::string& agent_name, const std::string& description);

    // End operations: an unknown id changes nothing; complete and complete_agent leave a Killed
    // job as it is.
    void complete(const std::string& id, std::int32_t exit_code);
    // Files an agent job under its number among the agent results.
    void set_result_num(const std::string& id, std::uint64_t result_num);
    void kill(const std::string& id);
    void fail(const std::string& id, const std::string& error);
    void complete_agent(const std::string& id, const std::string& output);
    // Where the job's output is written; set by its runner, whatever state the job is in.
    void set_output(const std::string& id, JobOutput output);
    void mark_polled(const std::string& id, BackgroundJob::Clock::time_point when);
    void mark_reported(const std::string& id);

    std::optional<BackgroundJob> get(const std::string& id) const;
    // Newest first.
    std::vector<BackgroundJob> list() const;
    std::vector<BackgroundJob> running() const;

  private:
    explicit BackgroundJobManager(Channel<std::string> completion_tx);
    void announce(const std::string& id);

    mutable std::mutex mu_;  // guards jobs_ and next_id_
    std::map<std::string, BackgroundJob> jobs_;
    std::uint64_t next_id_ = 1;
    Channel<std::string> completion_tx_;
};

}  // namespace zv::tools
