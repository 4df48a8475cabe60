// Runs a program in a process group of its own with its output going to descriptors the caller
// owns (files, typically), so that a background process it leaves behind cannot hold a pipe open,
// and makes sure that nothing the program started outlives the call.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_env.hpp"
#include "platform/process.hpp"
#include "runtime/cancel.hpp"
#include "runtime/result.hpp"

namespace zv::platform {

struct GroupRunOptions {
    std::optional<std::filesystem::path> cwd;
    // Handed to the child as its standard output and error (-1: /dev/null). The caller keeps and
    // closes its own descriptors. Standard input is always /dev/null.
    int stdout_fd = -1;
    int stderr_fd = -1;
    std::optional<std::chrono::milliseconds> timeout;  // none: no limit
    const CancelFlag* cancel = nullptr;
    // One of the user's commands: it runs below a keeper of its own (call_keeper.hpp), whose
    // lifeline only this program holds; what the command leaves ends with it, and when the
    // program dies without cleaning up (a SIGKILL, say) the keeper ends all of it.
    bool lifeline = false;
    // When set, the child's standard output and error are pipes read here as the child writes
    // (stdout_fd and stderr_fd are not used), each piece handed on as it comes (stream 0: output,
    // 1: error). Once the leader has ended and the group is killed, what is still in the pipes is
    // read, up to a bound, and they are closed: a process that left the group cannot hold the run.
    std::function<void(int stream, std::string_view piece)> on_output;
    // The bound on the child's memory (see kChildMemory). The user's commands run here keep the
    // user's own limits (0).
    std::size_t memory = 0;
    // When set, gets the names of the processes the command left running that were ended with
    // it (a normal end: the leader ended by itself, and they still ran).
    std::vector<std::string>* left_running = nullptr;
    // When set, made true when the command's keeper was ended from outside before the command's
    // end was told: the command ended with it, and what it started apart from its own process
    // could no longer be followed (it may still run).
    bool* keeper_lost = nullptr;
    // When set, gets the variables of this process the command was not given for the secrets
    // their values hold (see child_env.hpp).
    std::vector<HeldBack>* held_back = nullptr;
};

// Starts argv[0] (looked up on PATH) as the leader of a new process group and waits for it to
// end, bounded by the time-out and the flag. However the wait ends, every process still in the
// group is killed while the leader is not yet reaped (so its group id cannot be reused), then the
// leader is reaped. The status is the leader's, when it ended by itself; TimedOut and Cancelled
// mean it was killed.
Result<ExitStatus, RunError> run_in_group(const std::vector<std::string>& argv,
                                          const GroupRunOptions& opts);

}  // namespace zv::platform
