// The leader is watched through a pidfd and tested with waitid(WNOWAIT), which reports its end
// without reaping it; the group is killed in that window, then the leader is reaped.
#include "platform/group_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/child_env.hpp"
#include "platform/live_groups.hpp"
#include "platform/os_error.hpp"
#include "platform/reaper.hpp"
#include "platform/spawn_setup.hpp"
#include "platform/wake_fd.hpp"

namespace zv::platform {
using detail::open_pidfd;

namespace {

// True once the leader has ended; it stays a zombie until reaped.
bool has_ended(pid_t pid) {
    siginfo_t info{};
    int r;
    do r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    while (r < 0 && errno == EINTR);
    return r < 0 || info.si_pid == pid;  // an error means there is nothing left to wait for
}

ExitStatus reap(pid_t pid) {
    int raw = 0;
    pid_t r;
    do r = ::waitpid(pid, &raw, 0);
    while (r < 0 && errno == EINTR);
    disown_child(pid);
    ExitStatus s;
    if (r != pid) return s;
    if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
    return s;
}

}  // namespace

Result<ExitStatus, RunError> run_in_group(const std::vector<std::string>& argv,
                                          const GroupRunOptions& opts) {
    if (argv.empty()) return err(RunError{RunFailure::StartFailed, "empty argument vector"});

    // The lifeline: the child reads its end as descriptor 3; ours stays open until the group is
    // killed, and only this program holds it (close-on-exec everywhere else).
    int life[2] = {-1, -1};
    if (opts.lifeline && ::pipe2(life, O_CLOEXEC) != 0)
        return err(RunError{RunFailure::StartFailed, sys_error(errno)});
    struct CloseLife {
        int* fds;
        ~CloseLife() {
            for (int i = 0; i < 2; ++i)
                if (fds[i] >= 0) ::close(fds[i]);
        }
    } close_life{life};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    auto attach = [&](int fd, int target) {
        if (fd >= 0)
            posix_spawn_file_actions_adddup2(&fa, fd, target);
        else
            posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0);
    };
    attach(opts.stdout_fd, 1);
    attach(opts.stderr_fd, 2);
    if (opts.lifeline) posix_spawn_file_actions_adddup2(&fa, life[0], 3);
    if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());

    detail::ChildSpawnAttr attr;
    std::vector<char*> args = detail::spawn_argv(argv);

    ChildEnvironment env;
    pid_t pid = -1;
    int rc;
    {
        OwnedSpawn spawning;
        rc = ::posix_spawnp(&pid, args[0], &fa, attr.get(), args.data(), env.envp());
        if (rc == 0) spawning.own(pid);
    }
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return err(RunError{RunFailure::StartFailed, sys_error(rc)});
    if (life[0] >= 0) {
        ::close(life[0]);
        life[0] = -1;
    }

    track_group(pid);
    int pidfd = open_pidfd(pid);
    auto finish = [&](std::optional<RunFailure> why) -> Result<ExitStatus, RunError> {
        ::kill(-pid, SIGKILL);
        if (why) ::kill(pid, SIGKILL);  // in case it left its group
        untrack_group(pid);             // before the reap frees the group id
        ExitStatus s = reap(pid);
        if (pidfd >= 0) ::close(pidfd);
        if (why) return err(RunError{*why, {}});
        return s;
    };

    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> deadline;
    // A limit too far away to be represented means no limit.
    if (opts.timeout && *opts.timeout < std::chrono::hours(24 * 365 * 100))
        deadline = clock::now() + *opts.timeout;
    // The wait sleeps until the leader ends, the flag is raised or the deadline passes.
    CancelWatch watch(opts.cancel);
    while (true) {
        if (has_ended(pid)) return finish(std::nullopt);
        if (opts.cancel && opts.cancel->is_cancelled()) return finish(RunFailure::Cancelled);
        int wait_ms = -1;
        if (deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now());
            if (left.count() <= 0) return finish(RunFailure::TimedOut);
            wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
        }
        wait_ms = watch.bound(wait_ms);
        if (pidfd >= 0) {
            pollfd p[2] = {{pidfd, POLLIN, 0}, {watch.fd(), POLLIN, 0}};
            ::poll(p, watch.fd() >= 0 ? 2 : 1, wait_ms);
        } else {
            // Without a pidfd the leader's end cannot be waited for: look again shortly.
            std::this_thread::sleep_for(
                std::chrono::milliseconds(wait_ms < 0 ? 10 : std::min(wait_ms, 10)));
        }
    }
}

}  // namespace zv::platform
