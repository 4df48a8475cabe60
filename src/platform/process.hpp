// Child processes started from an argument vector (never through a shell string), each in its own
// process group so that a kill reaches everything it started, with piped streams, waits bounded by
// a time-out and a cancellation flag, and a guaranteed kill-and-reap when the handle is dropped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/child_env.hpp"
#include "runtime/cancel.hpp"
#include "runtime/result.hpp"

namespace zv::platform {

struct ExitStatus {
    int code = -1;   // exit code when the child exited normally, else -1
    int signal = 0;  // the signal that ended it, else 0
    // The errno when the command never started: its keeper could not fork it (the account's
    // limit on processes reached, memory short). `code` is then 127, as a shell says.
    int start_error = 0;
    bool success() const { return signal == 0 && code == 0 && start_error == 0; }
};

// Why a command its keeper could not start did not run: the error, and what it means where it is
// a limit ("fork failed: Resource temporarily unavailable: the account's limit on processes
// (ulimit -u) is reached").
std::string start_error_text(int error);

// The most memory, in bytes, that a child doing the program's own work (git, ripgrep, OCR, a
// decoder) may claim: its heap and writable mappings, not the files it maps to read. A child that
// needs more fails at its allocation, and run_capture names the bound.
// In a build with a sanitizer the program's own children are built with it too (the program run
// again, the test helpers), and its shadow memory is reserved as writable private mappings many
// terabytes large, which no data limit admits: there the bound is left off (0), so the whole
// suite runs in those builds as in the others.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZV_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define ZV_SANITIZED_BUILD 1
#endif
#endif
#ifdef ZV_SANITIZED_BUILD
inline constexpr std::size_t kChildMemory = 0;
#else
inline constexpr std::size_t kChildMemory = std::size_t(2) << 30;
#endif

// Where a child named `name` is run from: `name` itself when it holds a slash, else the first
// executable file of that name in PATH's absolute entries. An empty or relative entry would find
// the program in whatever folder the process stands in, a project's own `git` among them, so
// those are passed over. The errno (ENOENT, EACCES) when there is none.
Result<std::string, int> find_program(const std::string& name);

struct SpawnOptions {
    std::optional<std::filesystem::path> cwd;
    bool pipe_stdin = false;  // otherwise /dev/null
    bool pipe_stdout = true;  // otherwise /dev/null
    bool pipe_stderr = true;  // otherwise /dev/null
    // Variables set (or replaced) in the child's environment on top of the parent's.
    std::vector<std::pair<std::string, std::string>> env;
    // Further descriptors the child gets: {descriptor here, number in the child} (3 and up).
    std::vector<std::pair<int, int>> extra_fds;
    // The bound on the child's memory (see kChildMemory); 0 leaves the user's own limits, for
    // the programs the user configured (MCP servers) and the browser.
    std::size_t memory = kChildMemory;
    // Runs the child below a keeper of its own (call_keeper.cpp): whatever it starts stays below
    // the keeper, as the kernel records it, until the Child is done with it, and once this
    // process is gone (even after SIGKILL) the keeper ends all of it. The child's end is its
    // own; what it left ends with it.
    bool lifeline = false;
};

class Child {
  public:
    // Starts argv[0] (looked up on PATH when it has no slash). The error is the system's text. The
    // child's group is noted in the live-group table until it is killed or reaped.
    static Result<Child, std::string> spawn(const std::vector<std::string>& argv,
                                            const SpawnOptions& opts = {});

    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Kills the whole group and reaps the child when it is still running.
    ~Child();

    // With a lifeline: the keeper's.
    pid_t pid() const { return pid_; }
    // The child leads its own group, so its pid is also the group id.
    pid_t pgid() const { return pid_; }
    int stdin_fd() const { return in_; }
    int stdout_fd() const { return out_; }
    int stderr_fd() const { return err_; }
    // Reads as ready (POLLIN or POLLHUP) once the child's own process has ended: below a keeper
    // its status pipe (the command's record, or end-of-file when the keeper is gone), else its
    // pidfd; -1 when there is neither. Only polled: try_wait and the waits read it.
    int end_fd() const { return lifeline_ >= 0 ? status_fd_ : pidfd_; }
    void close_stdin();

    // Non-blocking: the status when the child has ended (and is reaped now), else nothing.
    std::optional<ExitStatus> try_wait();
    // Waits up to the time-out; nothing when the child still runs.
    // A readable `interrupt_fd` (for instance a CancelWatch's) ends the wait early with nothing.
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout, int interrupt_fd = -1);
    // Waits up to the time-out for the child to end, without reaping it: its group id stays
    // reserved, so the group can still be killed safely. True once it has ended.
    bool exited_for(std::chrono::milliseconds timeout);
    ExitStatus wait();
    // SIGKILL to the child's process group (no-op once reaped).
    void kill();
    // Kills the group and reaps the child.
    ExitStatus kill_and_reap();

  private:
    Child() = default;
    void close_fds();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    int lifeline_ = -1;
    int status_fd_ = -1;  // the keeper's status pipe (with a lifeline)
    std::optional<ExitStatus> kept_status_;
    std::optional<ExitStatus> status_;
    // Below a keeper: true once the command has ended (its status taken, or the keeper gone).
    bool command_ended();
};

struct RunOutput {
    ExitStatus status;
    std::string out;
    std::string err;
    // Whether standard output passed RunOptions::out_limit: `out` holds its first bytes only.
    bool out_cut = false;
};

// Stopped: the caller's `stop_when` asked for the end. MemoryLimit: the child failed for want of
// memory under its bound (SpawnOptions::memory); nothing it wrote is kept.
enum class RunFailure { StartFailed, TimedOut, Cancelled, IoFailed, Stopped, MemoryLimit };

struct RunError {
    RunFailure kind;
    // The system's text for StartFailed and IoFailed; for MemoryLimit "git needed more than
    // 2048 MB: " and the child's first line of error.
    std::string message;
};

struct RunOptions {
    SpawnOptions spawn;
    std::optional<std::string> input;                  // written to stdin, then closed
    std::optional<std::chrono::milliseconds> timeout;  // none: no limit
    const CancelFlag* cancel = nullptr;
    // Bytes of each output stream kept in memory (0: all). Past it, `out_spill`, when set, is
    // handed the whole standard output as it streams (what was kept, then every further piece);
    // otherwise the rest is read and dropped. Standard error past the limit is dropped.
    std::size_t out_limit = 0;
    std::function<void(std::string_view)> out_spill;
    // When set, a run that ends in a time-out or cancellation leaves what it had read here.
    RunOutput* partial = nullptr;
    // When set, asked about the running child (its pid) every `check_every`: true kills its
    // group and the run fails as Stopped (`partial` gets what was read).
    std::function<bool(pid_t)> stop_when;
    std::chrono::milliseconds check_every{100};
};

// Runs a program to its end and collects both output streams. On time-out, cancellation or a
// stop the child's group is killed and reaped before this returns.
Result<RunOutput, RunError> run_capture(const std::vector<std::string>& argv,
                                        const RunOptions& opts = {});

}  // namespace zv::platform
