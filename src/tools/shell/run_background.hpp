// run_background: shell commands and agent runs that do not hold up the turn. A shell job runs
// `sh -c` in a process group of its own under the shell tool's command policy; its output goes to
// capped files in a private per-run folder, and everything it started is killed when it ends, is
// killed, times out, or this program goes (its keeper sees the program's end even after SIGKILL).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "runtime/channel.hpp"
#include "tools/shell/background_jobs.hpp"
#include "tools/shell/exec_policy.hpp"
#include "tools/shell/exec_shell.hpp"
#include "tools/tool.hpp"
#include "types/commands.hpp"

namespace zv::tools {

// The waits of the jobs; tests shorten them.
struct JobTimings {
    std::chrono::milliseconds kill_grace{2000};   // SIGTERM, then SIGKILL after this
    std::chrono::milliseconds drain_limit{2000};  // reading output after the command's end
    std::chrono::milliseconds result_pause{200};  // the pause before `result` looks
    std::chrono::milliseconds repoll_warning{10000};
};

// How much of each stream a job keeps, in characters.
inline constexpr std::size_t JOB_STREAM_CHAR_LIMIT = 1'048'576;

// The private folder (0700) of this run's job output, made on first use; folders that earlier,
// ended runs left behind are removed then. Removed again by remove_job_output_dir at exit.
std::filesystem::path job_output_dir();
void remove_job_output_dir();

// The first `max_bytes` of a stream (cut on a character boundary) and the count of bytes left out.
struct StreamHead {
    std::string text;
    std::uint64_t omitted = 0;
};
StreamHead read_stream_head(const StreamFile& f, std::size_t max_bytes);

class ShellJobRunners;

class RunBackgroundTool final : public Tool {
  public:
    RunBackgroundTool(std::shared_ptr<BackgroundJobManager> manager,
                      Channel<types::EngineOp> agent_op_tx, ExecPolicy policy = {},
                      ApprovalAsker asker = {}, JobTimings timings = {});
    // Kills every job still running and waits for its runner.
    ~RunBackgroundTool() override;

    std::string name() const override { return "run_background"; }
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolCategory category() const override { return ToolCategory::SideEffect; }
    Effect effect(const nlohmann::json& args) const override;
    bool daily_disabled() const override { return false; }
    ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override;
    std::optional<std::string> argument_fault(const nlohmann::json& args) const override;

  private:
    ToolResult start(const nlohmann::json& args, const CancelFlag& cancel) const;
    ToolResult start_agent(const nlohmann::json& args) const;
    ToolResult result(const std::string& id, const CancelFlag& cancel) const;
    ToolResult list() const;
    ToolResult kill(const std::string& id) const;

    std::shared_ptr<BackgroundJobManager> manager_;
    Channel<types::EngineOp> agent_op_tx_;
    ExecPolicy policy_;
    ApprovalAsker asker_;
    JobTimings timings_;
    std::shared_ptr<ShellJobRunners> runners_;
};

// "{}m {}s".
std::string minutes_seconds(std::chrono::steady_clock::duration d);

}  // namespace zv::tools
