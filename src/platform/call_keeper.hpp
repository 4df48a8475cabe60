// Internal to the platform layer: the keeper of one call. Every process the program starts on
// the user's behalf (a shell command, a job, a hook, an MCP server) or for itself with helpers of
// its own (the browser) runs below a keeper: this program's executable started again in a tiny
// mode, the reaper of its own orphans (PR_SET_CHILD_SUBREAPER), that starts the command as its
// child and lives until the call has ended. A part of the command that leaves its parent (a
// double fork, `setsid -f`) comes back to the keeper, never to this program, so what lies below
// the keeper, as the kernel's children lists say, is the call's, and nothing else is. The keeper
// reports the command's end on a pipe; when this program goes (even killed outright) its lifeline
// closes, and the keeper ends everything below it and then itself.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "runtime/result.hpp"

namespace zv::platform::detail {

// In the keeper: descriptor 3 is the lifeline (its read end), 4 the status pipe (its write end).
// The keeper is not dumpable, so no process below it or beside it (without the right to trace
// it) can open either through /proc/<keeper>/fd: its lifeline and its record are its own.
inline constexpr int kKeeperLifeline = 3;
inline constexpr int kKeeperStatus = 4;

// The start of an argument vector that runs this program's own executable again, as the kernel
// knows it ("/proc/self/exe", which stays this file even when its path was replaced since the
// start). When the program was started through the dynamic loader ("ld.so zorvinta …", as one
// kept on a noexec mount is), /proc/self/exe names the loader: then the loader again, given the
// program's file as it was mapped.
const std::vector<std::string>& own_executable();

// The argument vector that runs `argv` below a keeper; argv[0] is looked up on PATH here, so a
// program that is missing or not executable fails to start as it would without the keeper (the
// errno).
Result<std::vector<std::string>, int> keeper_argv(const std::vector<std::string>& argv);

// What starting `argv` below a keeper needs: `kept` gets the argument vector that runs it there
// (keeper_argv) and `status` the status pipe, both ends close-on-exec. 0, or the errno; on an
// error `status` is left closed.
int prepare_keeper(const std::vector<std::string>& argv, std::vector<std::string>& kept,
                   int status[2]);

// Adds the keeper's two descriptors to what a child is handed: the lifeline's read end and the
// status pipe's write end, as the keeper expects them.
void hand_keeper_fds(std::vector<std::pair<int, int>>& extra, int lifeline_read, int status_write);

// The program's side of one keeper's status pipe: the read end, made non-blocking. The keeper
// writes one record when the command's own process ends; the pipe reads end-of-file when the
// keeper is gone.
class KeeperStatus {
  public:
    explicit KeeperStatus(int fd = -1);
    KeeperStatus(KeeperStatus&& o) noexcept;
    KeeperStatus& operator=(KeeperStatus&& o) noexcept;
    ~KeeperStatus();

    int fd() const { return fd_; }
    // Reads what has come, without waiting; true once the command has ended (its record came,
    // or the keeper is gone without one).
    bool ended();
    // The command's status once ended(): its record, or nothing when the keeper went first. A
    // command the keeper could not start has `start_error` set.
    std::optional<ExitStatus> status() const { return status_; }

  private:
    int fd_ = -1;
    std::optional<ExitStatus> status_;
};

// The same on a bare descriptor: reads what has come without waiting; true once the command has
// ended, and then `fd` is closed (-1) and `status` holds its record (nothing when the keeper went
// first). A descriptor already -1 reads as ended.
bool read_keeper_status(int& fd, std::optional<ExitStatus>& status);

// The variables a call's environment gets so that a terminal multiplexer it runs is a server of
// its own: TMUX_TMPDIR names a private folder of this run (made on first use, removed at exit),
// or, when none can be made, a folder that cannot exist.
std::vector<std::pair<std::string, std::string>> own_multiplexer();

}  // namespace zv::platform::detail
