// The guarded group child: started at the one spawn point (own session and group), the
// leader's end tested with waitid(WNOWAIT), and the group killed before the leader is reaped.
#include "platform/guarded_group.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/child_env.hpp"
#include "platform/descendants.hpp"
#include "platform/live_groups.hpp"
#include "platform/os_error.hpp"
#include "platform/reaper.hpp"
#include "platform/spawn_setup.hpp"

namespace zv::platform {
namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The watcher ignores the SIGTERM it sends to its own group and leaves the group's standard
// streams alone, so readers of the command's output see end-of-file when the command is done.
// Until then it keeps the sessions it is told of (see live_groups.hpp), and ends them with the
// group. The session the command leads is ended whole (every process whose /proc stat line
// names it), so a descendant that made a group of its own (`timeout`, a build tool) goes with
// it; the watcher itself goes last. It needs nothing but the shell.
#define ZV_WATCHER                                                                    \
    ZV_WATCHER_OPENING ZV_END_SESSIONS ZV_LIFELINE_SESSIONS                   \
    "S=\"$s $$\"; f; k TERM; kill -TERM 0; sleep 0.5; k KILL; kill -KILL 0 "          \
    ") </dev/null >/dev/null 2>&1 &\n"
constexpr const char* kWatcherScript = ZV_WATCHER "exec sh -c \"$1\" 3<&-\n";
constexpr const char* kWatcherExec = ZV_WATCHER "exec \"$@\" 3<&-\n";

}  // namespace

std::vector<std::string> lifeline_shell_argv(const std::string& command) {
    return {"sh", "-c", kWatcherScript, "zv-job", command};
}

std::vector<std::string> lifeline_exec_argv(const std::vector<std::string>& argv) {
    std::vector<std::string> out{"sh", "-c", kWatcherExec, "zv-server"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

Result<GuardedGroup, std::string> GuardedGroup::spawn(const std::vector<std::string>& argv,
                                                      const GuardedGroupOptions& opts) {
    if (argv.empty()) return err(std::string("empty argument vector"));
    int out[2] = {-1, -1}, errp[2] = {-1, -1}, life[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {out, errp, life}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    if ((opts.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) ||
        (opts.pipe_stderr && ::pipe2(errp, O_CLOEXEC) != 0) ||
        (opts.lifeline && ::pipe2(life, O_CLOEXEC) != 0)) {
        int e = errno;
        close_all();
        return err(sys_error(e));
    }

    // A lifeline marks one of the user's commands (a job, a hook).
    auto overrides = opts.env;
    const auto mark = call_mark();
    if (opts.lifeline) overrides.push_back(mark);
    std::vector<HeldBack> held;
    ChildEnvironment env(opts.lifeline ? unattended_overrides(std::move(overrides)) : opts.env,
                         &held);
    detail::ChildStart how;
    how.argv = &argv;
    how.envp = env.envp();
    how.cwd = opts.cwd ? &*opts.cwd : nullptr;
    how.out = opts.pipe_stdout ? out[1] : -1;
    how.err = opts.pipe_stderr ? errp[1] : -1;
    if (opts.lifeline) how.extra.emplace_back(life[0], 3);
    how.subreaper = opts.lifeline;
    how.memory = opts.memory;
    auto started = detail::start_child(how);
    if (!started) {
        close_all();
        return err(sys_error(started.error()));
    }
    const pid_t pid = started.value();
    GuardedGroup g;
    g.pid_ = pid;
    g.held_back_ = std::move(held);
    track_group(pid);
    if (opts.lifeline) {
        g.mark_ = mark.second;
        begin_call(g.mark_, pid, true);
    }
    g.pidfd_ = detail::open_pidfd(pid);
    close_fd(out[1]);
    close_fd(errp[1]);
    close_fd(life[0]);
    g.out_ = out[0];
    g.err_ = errp[0];
    g.lifeline_ = life[1];
    track_lifeline(g.lifeline_);
    return g;
}

GuardedGroup::GuardedGroup(GuardedGroup&& o) noexcept {
    *this = std::move(o);
}

GuardedGroup& GuardedGroup::operator=(GuardedGroup&& o) noexcept {
    if (this != &o) {
        if (pid_ > 0 && !status_) finish();
        close_fds();
        pid_ = std::exchange(o.pid_, -1);
        pidfd_ = std::exchange(o.pidfd_, -1);
        out_ = std::exchange(o.out_, -1);
        err_ = std::exchange(o.err_, -1);
        lifeline_ = std::exchange(o.lifeline_, -1);
        status_ = std::exchange(o.status_, std::nullopt);
        mark_ = std::exchange(o.mark_, {});
        signalled_ = std::exchange(o.signalled_, {});
        ended_ = std::exchange(o.ended_, {});
        held_back_ = std::exchange(o.held_back_, {});
    }
    return *this;
}

GuardedGroup::~GuardedGroup() {
    if (pid_ > 0 && !status_) finish();
    close_fds();
}

void GuardedGroup::close_fds() {
    release(signalled_);
    close_fd(out_);
    close_fd(err_);
    close_fd(pidfd_);
    untrack_lifeline(lifeline_);
    close_fd(lifeline_);
}

bool GuardedGroup::leader_ended() const {
    if (pid_ <= 0 || status_) return true;
    siginfo_t info{};
    int r;
    do r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    while (r < 0 && errno == EINTR);
    return r < 0 || info.si_pid == pid_;
}

void GuardedGroup::signal_group(int sig) {
    if (pid_ > 0 && !status_) {
        auto found = signal_tree(pid_, sig);
        signalled_.insert(signalled_.end(), found.begin(), found.end());
    }
}

ExitStatus GuardedGroup::finish() {
    if (status_) return *status_;
    if (pid_ <= 0) return ExitStatus{};
    // Everything the command started, in whatever group or session, ends with it; so does what
    // a signal_group found that has come back to this program since its parent ended.
    ended_ = end_tree(pid_, mark_, signalled_);
    release(signalled_);
    // Forgotten before the leader is reaped, while the group id cannot yet be someone else's.
    untrack_group(pid_);
    int raw = 0;
    pid_t r;
    do r = ::waitpid(pid_, &raw, 0);
    while (r < 0 && errno == EINTR);
    disown_child(pid_);
    ExitStatus s;
    if (r == pid_) {
        if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
        if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
    }
    status_ = s;
    if (!mark_.empty()) end_call(mark_);
    untrack_lifeline(lifeline_);
    close_fd(lifeline_);
    close_fd(pidfd_);
    return s;
}

}  // namespace zv::platform
