// A child that leads a process group of its own and owns it to the end: its end is seen without
// reaping it, so whatever it left running can be killed first. With a lifeline the command runs
// below a keeper of its own (call_keeper.hpp), which ends all the call left once this program has
// gone, even after SIGKILL.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/call_keeper.hpp"
#include "platform/child_env.hpp"
#include "platform/descendants.hpp"
#include "platform/process.hpp"
#include "runtime/result.hpp"

namespace zv::platform {

struct GuardedGroupOptions {
    std::optional<std::filesystem::path> cwd;
    std::vector<std::pair<std::string, std::string>> env;  // set on top of ours
    bool pipe_stdout = true;                               // otherwise /dev/null
    bool pipe_stderr = true;                               // otherwise /dev/null
    // One of the user's commands: run below a keeper, whose lifeline only this process holds.
    bool lifeline = false;
    // The bound on the child's memory (see kChildMemory). The user's hooks and jobs run here keep
    // the user's own limits (0).
    std::size_t memory = 0;
};

class GuardedGroup {
  public:
    // Starts argv[0] (looked up on PATH) with standard input from /dev/null and the children's
    // environment (see child_env.hpp). The group is in the live-group table until finished.
    static Result<GuardedGroup, std::string> spawn(const std::vector<std::string>& argv,
                                                   const GuardedGroupOptions& opts = {});

    GuardedGroup(GuardedGroup&& o) noexcept;
    GuardedGroup& operator=(GuardedGroup&& o) noexcept;
    GuardedGroup(const GuardedGroup&) = delete;
    GuardedGroup& operator=(const GuardedGroup&) = delete;
    // Kills the group and reaps the leader when that has not happened yet.
    ~GuardedGroup();

    pid_t pgid() const { return pid_; }
    int stdout_fd() const { return out_; }
    int stderr_fd() const { return err_; }
    // Readable once the leader has ended (-1 where the kernel has no pidfd).
    int wait_fd() const { return keeper_.fd() >= 0 ? keeper_.fd() : pidfd_; }

    // True once the leader (with a lifeline: the command below the keeper) has ended; it is not
    // reaped, so the group id stays ours.
    bool leader_ended();
    // Sends the signal to every process of the group and everything below the leader.
    void signal_group(int sig);
    // SIGKILL to the group and everything of the command, then reaps the leader; its status
    // (the first call's on later calls).
    ExitStatus finish();
    // The names of the processes finish() found still running besides the leader.
    const std::vector<std::string>& ended_parts() const { return ended_; }
    // The variables of this process the command was not given for the secrets they hold.
    const std::vector<HeldBack>& held_back() const { return held_back_; }
    // True when finish() found the keeper ended from outside before the command's end was told:
    // the command ended with it, and what it started apart from its own process could no longer
    // be followed (it may still run).
    bool keeper_lost() const { return keeper_lost_; }

  private:
    GuardedGroup() = default;
    void close_fds();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int out_ = -1, err_ = -1;
    int lifeline_ = -1;
    std::optional<ExitStatus> status_;
    bool kept_ = false;  // the command runs below a keeper
    bool keeper_lost_ = false;
    detail::KeeperStatus keeper_;  // its status pipe
    std::vector<HeldProcess> signalled_;
    std::vector<std::string> ended_;
    std::vector<HeldBack> held_back_;
};

// The argument vector that runs `command` through `sh -c`.
std::vector<std::string> lifeline_shell_argv(const std::string& command);

}  // namespace zv::platform
