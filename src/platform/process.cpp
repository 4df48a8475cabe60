// Child processes started at the one spawn point (spawn_setup.hpp): pipes are created
// close-on-exec and handed over as the child's standard streams, the child leads a session and
// group of its own, and waits use a pidfd so that they sleep in poll() instead of spinning.
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/call_keeper.hpp"
#include "platform/child_env.hpp"
#include "platform/descendants.hpp"
#include "platform/fd_io.hpp"
#include "platform/live_groups.hpp"
#include "platform/os_error.hpp"
#include "platform/reaper.hpp"
#include "platform/spawn_setup.hpp"
#include "platform/wake_fd.hpp"

namespace zv::platform {
using detail::open_pidfd;
using detail::read_keeper_status;

namespace {

// Leaves -1 behind, so closing the same variable again does nothing. The error paths of spawn, the
// end of try_wait and the destructor rely on that.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Whether a child's error text says an allocation failed: git's "Out of memory, malloc failed",
// a Rust program's "memory allocation of … bytes failed", C++'s std::bad_alloc, ENOMEM's text,
// the POSIX shell's "Out of space".
bool says_out_of_memory(std::string_view text) {
    // At most the first 65536 bytes are looked at, which bounds the copy however much the child
    // wrote.
    std::string lower(text.substr(0, 1 << 16));
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view phrase : {"out of memory", "memory allocation of", "bad_alloc",
                                    "cannot allocate memory", "malloc failed", "out of space"})
        if (lower.find(phrase) != std::string::npos) return true;
    return false;
}

// "git needed more than 2048 MB: fatal: Out of memory, …" for a child that met its bound.
std::string memory_failure(const std::string& program, std::size_t bound, std::string_view err) {
    // When the name has no '/', rfind gives npos, and npos + 1 wraps to 0, so the whole name is
    // kept; "/usr/bin/git" becomes "git".
    std::string name = program.substr(program.rfind('/') + 1);
    auto line = err.substr(0, err.find('\n'));
    if (line.size() > 300) line = line.substr(0, 300);
    // The shift turns bytes into units of 1048576: 2147483648 >> 20 gives 2048.
    std::string text = name + " needed more than " + std::to_string(bound >> 20) + " MB";
    if (!line.empty()) text += ": " + std::string(line);
    return text;
}

}  // namespace

std::string start_error_text(int error) {
    std::string text = "the command could not be started: fork failed: " + sys_error(error);
    // EAGAIN is fork's word for the limit on processes (RLIMIT_NPROC) or the machine's.
    if (error == EAGAIN)
        text +=
            " (the account's limit on processes, ulimit -u, or the machine's is reached; each "
            "command runs below a process of its own that keeps it, so one more is needed)";
    if (error == ENOMEM) text += " (not enough memory to start it)";
    return text;
}

namespace {

// Splits the raw word of waitpid: exit(3) arrives as 0x0300 and sets code to 3, a death by SIGKILL
// arrives as 9 and sets signal to 9.
ExitStatus decode(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
    return s;
}

}  // namespace

Result<Child, std::string> Child::spawn(const std::vector<std::string>& argv,
                                        const SpawnOptions& opts) {
    if (argv.empty()) return err(std::string("empty argument vector"));
    // Every end starts at -1, so close_all can run after any of the steps below, whichever pipes
    // exist by then.
    int in[2] = {-1, -1}, out[2] = {-1, -1}, errp[2] = {-1, -1}, life[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {in, out, errp, life}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    if ((opts.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) ||
        (opts.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) ||
        (opts.pipe_stderr && ::pipe2(errp, O_CLOEXEC) != 0) ||
        (opts.lifeline && ::pipe2(life, O_CLOEXEC) != 0)) {
        // Saved before close_all, whose close calls may overwrite errno.
        int e = errno;
        close_all();
        return err(sys_error(e));
    }

    // A child with a lifeline (a server, the browser) runs below a keeper; a server's
    // multiplexer is a server of its own too.
    int status[2] = {-1, -1};
    std::vector<std::string> kept_argv;
    if (opts.lifeline) {
        if (int e = detail::prepare_keeper(argv, kept_argv, status)) {
            close_all();
            return err(sys_error(e));
        }
    }
    // A copy, because the multiplexer's variables may be added to it. A TMUX_TMPDIR given by the
    // caller wins: then none of them are added.
    auto overrides = opts.env;
    if (opts.lifeline && std::none_of(overrides.begin(), overrides.end(),
                                      [](const auto& kv) { return kv.first == "TMUX_TMPDIR"; }))
        for (auto& kv : detail::own_multiplexer()) overrides.push_back(std::move(kv));
    // `how` holds pointers to the argument vector, this environment and the caller's cwd, so they
    // have to stay alive and unchanged until start_child has returned.
    ChildEnvironment env(overrides);
    detail::ChildStart how;
    how.argv = opts.lifeline ? &kept_argv : &argv;
    how.envp = env.envp();
    how.cwd = opts.cwd ? &*opts.cwd : nullptr;
    // The child gets the read end of its input and the write ends of its outputs; -1 marks a
    // stream that has no pipe.
    how.in = opts.pipe_stdin ? in[0] : -1;
    how.out = opts.pipe_stdout ? out[1] : -1;
    how.err = opts.pipe_stderr ? errp[1] : -1;
    how.extra = opts.extra_fds;
    // The keeper gets the reading end of the lifeline and the writing end of the status pipe; the
    // opposite ends stay here, in lifeline_ and status_fd_.
    if (opts.lifeline) detail::hand_keeper_fds(how.extra, life[0], status[1]);
    how.memory = opts.memory;
    auto started = detail::start_child(how);
    // Closed here whether or not the start worked: while this process held a writing end, the
    // status pipe could never read as ended.
    close_fd(status[1]);
    if (!started) {
        close_fd(status[0]);
        close_all();
        return err(sys_error(started.error()));
    }
    const pid_t pid = started.value();

    Child c;
    c.pid_ = pid;
    track_group(pid);
    c.pidfd_ = open_pidfd(pid);
    // The child's ends are closed on this side. A writing end of out or errp left open here would
    // keep end of file from ever arriving, and run_capture reads until it does.
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(errp[1]);
    c.in_ = in[1];
    c.out_ = out[0];
    c.err_ = errp[0];
    close_fd(life[0]);
    c.lifeline_ = life[1];
    // try_wait must not block, so looking for a status that has not been written yet has to return
    // at once.
    if (status[0] >= 0) ::fcntl(status[0], F_SETFL, ::fcntl(status[0], F_GETFL) | O_NONBLOCK);
    c.status_fd_ = status[0];
    return c;
}

// Assignment first looks at pid_ and closes the descriptors of this object, so the members'
// initial values have to mean "holds nothing" before it runs.
Child::Child(Child&& o) noexcept {
    *this = std::move(o);
}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        // A child still running here would lose its owner when pid_ is overwritten, so it is ended
        // and reaped first; this can block. The source is left with -1 everywhere, and its
        // destructor then neither kills nor closes.
        if (pid_ > 0 && !status_) kill_and_reap();
        close_fds();
        pid_ = std::exchange(o.pid_, -1);
        pidfd_ = std::exchange(o.pidfd_, -1);
        in_ = std::exchange(o.in_, -1);
        out_ = std::exchange(o.out_, -1);
        err_ = std::exchange(o.err_, -1);
        lifeline_ = std::exchange(o.lifeline_, -1);
        status_fd_ = std::exchange(o.status_fd_, -1);
        kept_status_ = std::exchange(o.kept_status_, std::nullopt);
        status_ = std::exchange(o.status_, std::nullopt);
    }
    return *this;
}

Child::~Child() {
    // With status_ set the child is already reaped and its number may belong to another process,
    // so nothing is signalled.
    if (pid_ > 0 && !status_) kill_and_reap();
    close_fds();
}

void Child::close_fds() {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    close_fd(pidfd_);
    close_fd(lifeline_);
    close_fd(status_fd_);
}

bool Child::command_ended() {
    return read_keeper_status(status_fd_, kept_status_);
}

void Child::close_stdin() {
    close_fd(in_);
}

std::optional<ExitStatus> Child::try_wait() {
    // The status is collected once and kept. A second waitpid would fail, or meet a newer child
    // that was given the same number.
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    if (lifeline_ >= 0) {
        // Below a keeper: once the child itself has ended, what it left ends with it, then the
        // keeper is reaped; the status is the child's.
        if (!command_ended()) return std::nullopt;
        // Has to come before the waitpid below, which blocks: the keeper is ended here, not waited
        // for while it may still run. kill also untracks the group, which is why this branch
        // doesn't do so itself.
        kill();
        int raw = 0;
        pid_t r;
        do r = ::waitpid(pid_, &raw, 0);
        while (r < 0 && errno == EINTR);
        // The status the keeper passed on comes first, since its own raw status may merely tell of
        // the kill above. Without one the raw status is used, and if waitpid failed too, an empty
        // ExitStatus.
        status_ = kept_status_ ? *kept_status_ : r == pid_ ? decode(raw) : ExitStatus{};
        disown_child(pid_);
        close_fd(lifeline_);
        return status_;
    }
    // With WNOHANG a result of 0 means the child still runs: status_ stays empty, and the group
    // stays tracked.
    int raw = 0;
    pid_t r;
    do r = ::waitpid(pid_, &raw, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == pid_)
        status_ = decode(raw);
    else if (r < 0)
        status_ = ExitStatus{};  // already reaped elsewhere: nothing left to wait for
    if (status_) {
        untrack_group(pid_);
        disown_child(pid_);
    }
    return status_;
}

// Waits for the end without collecting it: status_ is not set and the child is not reaped, so a
// later try_wait still gets the status. A child that was never started or is already reaped counts
// as exited.
bool Child::exited_for(std::chrono::milliseconds timeout) {
    if (status_) return true;
    if (pid_ <= 0) return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (lifeline_ >= 0) {
        while (!command_ended()) {
            // Rounded up, so that 0.4 ms left becomes a poll of 1 ms and not an early false.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{status_fd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        }
        return true;
    }
    while (true) {
        // Zeroed before each call: when nothing has ended, waitid returns 0 and si_pid stays 0,
        // which tells that case from an exit. WNOWAIT leaves the zombie in place, and with it the
        // number.
        siginfo_t info{};
        int r;
        do r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        while (r < 0 && errno == EINTR);
        if (r < 0 || info.si_pid == pid_) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        } else {
            // Without a pidfd there is nothing to poll, so the child is looked at again every 10
            // ms or sooner.
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
}

// Tries before it looks at the clock, so a timeout of 0 still collects a child that has ended. An
// empty result means the child has not been reaped yet, because time ran out or interrupt_fd
// became readable.
std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout, int interrupt_fd) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (auto s = try_wait()) return s;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        // Below a keeper pid_ is the keeper, whose pidfd says nothing of the command's end;
        // try_wait goes by the status pipe, so that is what wakes the poll.
        const int end_fd = lifeline_ >= 0 ? status_fd_ : pidfd_;
        if (end_fd >= 0) {
            pollfd p[2] = {{end_fd, POLLIN, 0}, {interrupt_fd, POLLIN, 0}};
            ::poll(p, interrupt_fd >= 0 ? 2 : 1,
                   static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
            if (interrupt_fd >= 0 && (p[1].revents & POLLIN)) return try_wait();
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
}

ExitStatus Child::wait() {
    while (true) {
        // An empty result here is just a day gone by, since no interrupt descriptor is passed, so
        // the wait starts over.
        if (auto s = wait_for(std::chrono::hours(24))) return *s;
    }
}

void Child::kill() {
    // Once status_ is set the number may have been reused, so end_tree must not see it. Nothing is
    // reaped here: that is left to try_wait, and until then the number stays taken.
    if (pid_ > 0 && !status_) {
        // Everything it started, in whatever group or session, ends with it.
        end_tree(pid_);
        untrack_group(pid_);
    }
}

ExitStatus Child::kill_and_reap() {
    kill();
    return wait();
}

// Works in two stages: it moves data until all the pipes are closed, then waits for the exit. Both
// stages check cancellation, the caller's stop_when and the deadline, in that order, on every
// turn. A command that ran and exited with an error is still a result, save for a failed start
// reported by the keeper or a memory bound that was met.
Result<RunOutput, RunError> run_capture(const std::vector<std::string>& argv,
                                        const RunOptions& opts) {
    SpawnOptions so = opts.spawn;
    // Overrides what the caller set in spawn: the pipe exists exactly when there is input to give.
    so.pipe_stdin = opts.input.has_value();
    auto spawned = Child::spawn(argv, so);
    if (!spawned) return err(RunError{RunFailure::StartFailed, spawned.error()});
    Child child = std::move(spawned.value());

    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> deadline;
    if (opts.timeout) deadline = clock::now() + *opts.timeout;

    RunOutput res;
    std::string_view pending = opts.input ? std::string_view(*opts.input) : std::string_view();
    // Input is written without blocking. Otherwise a child that fills its output pipe before
    // reading on would wait for this process while this process waited for it. Empty input closes
    // the pipe at once, so the child reads end of file.
    if (child.stdin_fd() >= 0) {
        ::fcntl(child.stdin_fd(), F_SETFL, ::fcntl(child.stdin_fd(), F_GETFL) | O_NONBLOCK);
        if (pending.empty()) child.close_stdin();
    }
    int out = child.stdout_fd(), errfd = child.stderr_fd();
    bool out_open = out >= 0, err_open = errfd >= 0;
    char buf[65536];

    // A piece read from a stream: kept up to the limit; standard output past it is spilled.
    bool err_cut = false;
    auto keep = [&](bool is_out, std::string_view piece) {
        std::string& kept = is_out ? res.out : res.err;
        bool& cut = is_out ? res.out_cut : err_cut;
        // A limit of 0 means no limit. With a limit of 10, 8 bytes kept and a piece of 5, the
        // stream is cut: the spill gets the 8, then the whole 5, while `kept` takes 2 more and
        // stops at 10. Later pieces go to the spill alone; for standard error they are dropped.
        if (opts.out_limit == 0 || (!cut && kept.size() + piece.size() <= opts.out_limit)) {
            kept.append(piece);
            return;
        }
        const bool spill = is_out && opts.out_spill;
        if (!cut) {
            cut = true;
            // Must run before the append below, or the spill would get the start of this piece
            // twice.
            if (spill) opts.out_spill(kept);
            kept.append(piece.substr(0, opts.out_limit - kept.size()));
        }
        if (spill) opts.out_spill(piece);
    };

    // Ends the child with everything it started, then hands over what was read so far through
    // opts.partial, if the caller gave one.
    auto stop = [&](RunFailure why) -> Result<RunOutput, RunError> {
        res.status = child.kill_and_reap();
        if (opts.partial) *opts.partial = std::move(res);
        return err(RunError{why, {}});
    };

    // Each wait sleeps until a pipe is ready, the flag is raised or the deadline passes.
    CancelWatch watch(opts.cancel);
    // Sets how long the next wait may sleep, -1 for no bound; false once the deadline has passed.
    // With 300 ms left and check_every at 50 ms the deadline gives 301, and the result is at most
    // 50.
    auto wait_limit = [&](int& wait_ms) {
        wait_ms = -1;
        if (deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now());
            if (left.count() <= 0) return false;
            wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
        }
        wait_ms = watch.bound(wait_ms);
        if (opts.stop_when) {
            // At least 1 ms, so that a check_every of 0 does not turn the poll into a busy loop.
            const int every = static_cast<int>(std::max<long long>(opts.check_every.count(), 1));
            wait_ms = wait_ms < 0 ? every : std::min(wait_ms, every);
        }
        return true;
    };
    // The caller's own bound, looked at once every check_every at most and at least.
    clock::time_point next_check = clock::now();
    auto caller_stops = [&] {
        if (!opts.stop_when || clock::now() < next_check) return false;
        next_check = clock::now() + opts.check_every;
        return opts.stop_when(child.pid());
    };
    // Ends when the pipes are closed, not when the child exits: a descendant that still holds a
    // writing end keeps this loop going.
    while (out_open || err_open || child.stdin_fd() >= 0) {
        if (opts.cancel && opts.cancel->is_cancelled()) return stop(RunFailure::Cancelled);
        if (caller_stops()) return stop(RunFailure::Stopped);
        int wait_ms;
        if (!wait_limit(wait_ms)) return stop(RunFailure::TimedOut);
        pollfd fds[4];
        int n = 0;
        if (out_open) fds[n++] = {out, POLLIN, 0};
        if (err_open) fds[n++] = {errfd, POLLIN, 0};
        if (child.stdin_fd() >= 0) fds[n++] = {child.stdin_fd(), POLLOUT, 0};
        int pipes = n;
        // Added after `pipes` is taken, so the loop below never reads from it; it just wakes the
        // poll, and the flag itself is checked at the top.
        if (watch.fd() >= 0) fds[n++] = {watch.fd(), POLLIN, 0};
        int r = ::poll(fds, n, wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            child.kill_and_reap();
            return err(RunError{RunFailure::IoFailed, sys_error(e)});
        }
        for (int i = 0; i < pipes; ++i) {
            // Any event counts, not just POLLIN: a hang-up can come alone, and the read is what
            // turns it into end of file.
            if (!fds[i].revents) continue;
            if (fds[i].fd == child.stdin_fd()) {
                ssize_t w = write_some_no_sigpipe(fds[i].fd, pending.data(), pending.size());
                if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
                // A child that stops reading its input is no failure of the run: the pipe is
                // closed and its output is still collected. On EAGAIN the rest stays in `pending`
                // for a later turn.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty())
                    child.close_stdin();
                continue;
            }
            // One read per stream and turn, so a child that writes without pause can't hold off
            // the checks for cancellation and the deadline.
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                keep(fds[i].fd == out, std::string_view(buf, static_cast<size_t>(got)));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                (fds[i].fd == out ? out_open : err_open) = false;
            }
        }
    }

    // A child may close its streams and run on, so the same bounds hold while its exit is awaited.
    while (true) {
        if (opts.cancel && opts.cancel->is_cancelled()) return stop(RunFailure::Cancelled);
        if (caller_stops()) return stop(RunFailure::Stopped);
        int wait_ms;
        if (!wait_limit(wait_ms)) return stop(RunFailure::TimedOut);
        // With no bound at all the slice is 2^30 ms, about 12 days, after which the loop takes
        // another turn.
        auto slice =
            wait_ms < 0 ? std::chrono::milliseconds(1 << 30) : std::chrono::milliseconds(wait_ms);
        if (auto s = child.wait_for(slice, watch.fd())) {
            res.status = *s;
            if (s->start_error)
                return err(RunError{RunFailure::StartFailed, start_error_text(s->start_error)});
            // The text alone proves nothing, as a command may print such words for other reasons;
            // it counts when a bound was set and the command failed.
            if (so.memory > 0 && !s->success() && says_out_of_memory(res.err))
                return err(
                    RunError{RunFailure::MemoryLimit, memory_failure(argv[0], so.memory, res.err)});
            return res;
        }
    }
}

}  // namespace zv::platform
