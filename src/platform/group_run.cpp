// The leader is watched through a pidfd and tested with waitid(WNOWAIT), which reports its end
// without reaping it; the group is killed in that window, then the leader is reaped.
#include "platform/group_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/call_keeper.hpp"
#include "platform/child_env.hpp"
#include "platform/descendants.hpp"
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
    // With `on_output`, the ends of the two pipes read here (0: output, 1: error).
    int pipes[2] = {-1, -1};
    int child_ends[2] = {-1, -1};
    struct ClosePipes {
        int* a;
        int* b;
        ~ClosePipes() {
            for (int i = 0; i < 2; ++i) {
                if (a[i] >= 0) ::close(a[i]);
                if (b[i] >= 0) ::close(b[i]);
            }
        }
    } close_pipes{pipes, child_ends};
    if (opts.on_output) {
        for (int k = 0; k < 2; ++k) {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0)
                return err(RunError{RunFailure::StartFailed, sys_error(errno)});
            pipes[k] = p[0];
            child_ends[k] = p[1];
            ::fcntl(pipes[k], F_SETFL, ::fcntl(pipes[k], F_GETFL) | O_NONBLOCK);
        }
    }

    // One of the user's commands runs below a keeper (call_keeper.hpp), with a multiplexer folder
    // of its own; the keeper's status pipe says when the command itself has ended.
    int status_pipe[2] = {-1, -1};
    std::vector<std::string> kept_argv;
    if (opts.lifeline) {
        auto wrapped = detail::keeper_argv(argv);
        if (!wrapped) return err(RunError{RunFailure::StartFailed, sys_error(wrapped.error())});
        kept_argv = std::move(*wrapped);
        if (::pipe2(status_pipe, O_CLOEXEC) != 0)
            return err(RunError{RunFailure::StartFailed, sys_error(errno)});
    }
    detail::KeeperStatus keeper(status_pipe[0]);
    ChildEnvironment env(opts.lifeline ? unattended_overrides(detail::own_multiplexer())
                                       : decltype(unattended_overrides()){},
                         opts.held_back);
    detail::ChildStart how;
    how.argv = opts.lifeline ? &kept_argv : &argv;
    how.envp = env.envp();
    how.cwd = opts.cwd ? &*opts.cwd : nullptr;
    how.out = opts.on_output ? child_ends[0] : opts.stdout_fd;
    how.err = opts.on_output ? child_ends[1] : opts.stderr_fd;
    if (opts.lifeline) {
        how.extra.emplace_back(life[0], detail::kKeeperLifeline);
        how.extra.emplace_back(status_pipe[1], detail::kKeeperStatus);
    }
    how.memory = opts.memory;
    auto started = detail::start_child(how);
    if (status_pipe[1] >= 0) ::close(status_pipe[1]);
    if (!started) return err(RunError{RunFailure::StartFailed, sys_error(started.error())});
    const pid_t pid = started.value();
    if (life[0] >= 0) {
        ::close(life[0]);
        life[0] = -1;
    }
    for (int& end : child_ends) {
        if (end >= 0) ::close(end);
        end = -1;
    }

    // One read from a pipe, handed on; the pipe is closed at its end. The bytes read.
    auto read_pipe = [&](int k) -> std::size_t {
        char buf[65536];
        ssize_t got = ::read(pipes[k], buf, sizeof buf);
        if (got > 0) {
            opts.on_output(k, std::string_view(buf, static_cast<std::size_t>(got)));
            return static_cast<std::size_t>(got);
        }
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            ::close(pipes[k]);
            pipes[k] = -1;
        }
        return 0;
    };
    // What is left in the pipes once the group is killed: a process that left the group may
    // still hold them, so only a bounded amount is read, and nothing is waited for.
    auto drain = [&] {
        std::size_t budget = std::size_t(4) << 20;
        for (int k = 0; k < 2; ++k) {
            while (pipes[k] >= 0 && budget > 0) {
                std::size_t got = read_pipe(k);
                if (got == 0) break;
                budget -= std::min(budget, got);
            }
            if (pipes[k] >= 0) ::close(pipes[k]);
            pipes[k] = -1;
        }
    };

    track_group(pid);
    begin_call(opts.lifeline);
    // Below a keeper the command's end comes on the status pipe; otherwise the leader's pidfd.
    int pidfd = opts.lifeline ? -1 : open_pidfd(pid);
    const int end_fd = opts.lifeline ? keeper.fd() : pidfd;
    auto ended_now = [&] { return opts.lifeline ? keeper.ended() : has_ended(pid); };
    auto finish = [&](std::optional<RunFailure> why) -> Result<ExitStatus, RunError> {
        // Everything the command started, in whatever group or session, ends with it.
        auto ended = end_tree(pid);
        if (opts.left_running && !why) *opts.left_running = std::move(ended);
        untrack_group(pid);  // before the reap frees the group id
        if (opts.on_output) drain();
        ExitStatus s = reap(pid);
        if (opts.lifeline) {
            keeper.ended();
            if (auto own = keeper.status())
                s = *own;
            else if (opts.keeper_lost)
                *opts.keeper_lost = true;
        }
        end_call(opts.lifeline);
        if (pidfd >= 0) ::close(pidfd);
        if (why) return err(RunError{*why, {}});
        // Its keeper could not start it: why, never the bare 127 a shell would say.
        if (s.start_error)
            return err(RunError{RunFailure::StartFailed, start_error_text(s.start_error)});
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
        if (ended_now()) return finish(std::nullopt);
        if (opts.cancel && opts.cancel->is_cancelled()) return finish(RunFailure::Cancelled);
        int wait_ms = -1;
        if (deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now());
            if (left.count() <= 0) return finish(RunFailure::TimedOut);
            wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
        }
        wait_ms = watch.bound(wait_ms);
        if (end_fd >= 0 || pipes[0] >= 0 || pipes[1] >= 0) {
            pollfd p[4];
            int stream[4];  // the pipe each entry is, or -1
            int n = 0;
            auto add = [&](int fd, int k) {
                if (fd < 0) return;
                stream[n] = k;
                p[n++] = {fd, POLLIN, 0};
            };
            add(opts.lifeline && keeper.fd() < 0 ? -1 : end_fd, -1);
            add(watch.fd(), -1);
            add(pipes[0], 0);
            add(pipes[1], 1);
            // Without a pidfd the leader's end is looked for again shortly.
            if (end_fd < 0) wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);
            if (::poll(p, static_cast<nfds_t>(n), wait_ms) > 0)
                for (int i = 0; i < n; ++i)
                    if (stream[i] >= 0 && p[i].revents) read_pipe(stream[i]);
        } else {
            // Without a pidfd the leader's end cannot be waited for: look again shortly.
            std::this_thread::sleep_for(
                std::chrono::milliseconds(wait_ms < 0 ? 10 : std::min(wait_ms, 10)));
        }
    }
}

}  // namespace zv::platform
