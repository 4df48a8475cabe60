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

}  // namespace

std::vector<std::string> lifeline_shell_argv(const std::string& command) {
    return {"sh", "-c", command};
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

    // One of the user's commands (a job, a hook) runs below a keeper, with a multiplexer folder
    // of its own.
    int status[2] = {-1, -1};
    std::vector<std::string> kept_argv;
    if (opts.lifeline) {
        if (int e = detail::prepare_keeper(argv, kept_argv, status)) {
            close_all();
            return err(sys_error(e));
        }
    }
    auto overrides = opts.env;
    if (opts.lifeline)
        for (auto& kv : detail::own_multiplexer()) overrides.push_back(std::move(kv));
    std::vector<HeldBack> held;
    ChildEnvironment env(opts.lifeline ? unattended_overrides(std::move(overrides)) : opts.env,
                         &held);
    detail::ChildStart how;
    how.argv = opts.lifeline ? &kept_argv : &argv;
    how.envp = env.envp();
    how.cwd = opts.cwd ? &*opts.cwd : nullptr;
    how.out = opts.pipe_stdout ? out[1] : -1;
    how.err = opts.pipe_stderr ? errp[1] : -1;
    if (opts.lifeline) detail::hand_keeper_fds(how.extra, life[0], status[1]);
    how.memory = opts.memory;
    auto started = detail::start_child(how);
    close_fd(status[1]);
    if (!started) {
        close_fd(status[0]);
        close_all();
        return err(sys_error(started.error()));
    }
    const pid_t pid = started.value();
    GuardedGroup g;
    g.pid_ = pid;
    g.held_back_ = std::move(held);
    track_group(pid);
    if (opts.lifeline) {
        g.kept_ = true;
        g.keeper_ = detail::KeeperStatus(status[0]);
        begin_call(true);
    }
    g.pidfd_ = detail::open_pidfd(pid);
    close_fd(out[1]);
    close_fd(errp[1]);
    close_fd(life[0]);
    g.out_ = out[0];
    g.err_ = errp[0];
    g.lifeline_ = life[1];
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
        kept_ = std::exchange(o.kept_, false);
        keeper_ = std::move(o.keeper_);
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
    close_fd(lifeline_);
}

bool GuardedGroup::leader_ended() {
    if (pid_ <= 0 || status_) return true;
    if (kept_) return keeper_.ended();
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
    // a signal_group found whose parent has ended since.
    ended_ = end_tree(pid_, signalled_);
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
    // Below a keeper, the status is the command's own (the keeper itself was killed).
    if (kept_) {
        keeper_.ended();
        if (auto own = keeper_.status())
            s = *own;
        else
            keeper_lost_ = true;
        end_call(true);
    }
    status_ = s;
    close_fd(lifeline_);
    close_fd(pidfd_);
    return s;
}

}  // namespace zv::platform
