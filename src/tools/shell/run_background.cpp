// run_background: argument rules and reply texts, the shell job runner (one thread per job that
// reads both output pipes into capped files and watches the leader, the time-out and kills), the
// per-run output folder, and the hand-over of agent jobs on the engine's agent channel.
#include "tools/shell/run_background.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fd_io.hpp"
#include "platform/guarded_group.hpp"
#include "platform/wake_fd.hpp"
#include "runtime/log.hpp"
#include "runtime/thread_name.hpp"
#include "runtime/utf8.hpp"
#include "tools/effect_args.hpp"
#include "tools/judged_start.hpp"
#include "tools/shell/exec_shell.hpp"
#include "tools/tool_result_persistence.hpp"

namespace zv::tools {
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// A `timeout_secs` left out of the call takes this value, and the input schema states the same
// default to the model.
constexpr std::uint64_t kDefaultTimeoutSecs = 3600;
// The three limits below count bytes, not characters, and are applied through cut_bytes, so a
// shown text can be up to three bytes shorter than its limit. An agent's output is held to
// kStdoutShown as well.
constexpr std::size_t kStdoutShown = 5000;
constexpr std::size_t kStderrShown = 2000;
constexpr std::size_t kDescriptionShown = 50;

spdlog::logger& lg() {
    return zv::log::get("zorvinta_tools::run_background");
}

// The longest prefix of at most `n` bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view s, std::size_t n) {
    // Past this line s[n] exists, which the loop below depends on. It steps back while the first
    // byte left out is a continuation byte: for "ab€" (5 bytes) and n = 3, s[3] is inside the "€",
    // so n drops to 2 and "ab" is returned.
    if (s.size() <= n) return s;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

// Counts the bytes that are not UTF-8 continuation bytes, so "é" (two bytes) counts once. The
// result is a character count only for valid UTF-8, which is what emit hands it.
std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// ---- The per-run output folder ----

struct RunDir {
    std::mutex mu;  // guards path
    fs::path path;
    // Runs at a normal exit, as the one RunDir is a static. A process ended by a signal skips it,
    // and its folder waits for remove_dead_runs in a later run. The error code keeps a failed
    // removal from throwing out of a destructor.
    ~RunDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};
RunDir& run_dir() {
    static RunDir d;
    return d;
}

// Signal 0 delivers nothing and only tests that the process exists. EPERM still means alive: the
// process is there but belongs to another user.
bool process_alive(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Folders "zvt-jobs-<pid>-…" of ours whose run has ended.
void remove_dead_runs(const fs::path& base) {
    std::error_code ec;
    // An unreadable base or a failed step ends the walk quietly, since the clean-up is a courtesy
    // and must not stop a job from starting.
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (!name.starts_with("zvt-jobs-")) continue;
        // 9 is the length of "zvt-jobs-". For "zvt-jobs-4242-a1B2c3" the rest is "4242-a1B2c3",
        // the dash is at 4 and the pid is 4242. This has to match the name job_output_dir builds.
        auto rest = name.substr(9);
        auto dash = rest.find('-');
        if (dash == std::string::npos) continue;
        pid_t pid = 0;
        // std::stol throws when the text does not start with a number or the number is too large;
        // such a folder is not one of ours and is left alone.
        try {
            pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
        } catch (...) {
            continue;
        }
        // The temporary folder is shared, so a matching name proves nothing. lstat does not follow
        // a symbolic link, and just a real directory owned by this user goes on to be deleted.
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::getuid())
            continue;
        // If a dead run's pid has since been given to another process, its folder is kept until a
        // later run finds the pid free.
        if (pid == ::getpid() || process_alive(pid)) continue;
        // A separate error code: the loop's condition tests `ec`, so a folder that cannot be
        // removed must not write its error there and end the walk.
        std::error_code rec;
        fs::remove_all(it->path(), rec);
    }
}

// ---- One stream of a job: its first characters to a file, the rest counted ----

class StreamSink {
  public:
    // O_EXCL refuses a name that already exists, O_CLOEXEC keeps the file from leaking into
    // commands started later, and mode 0600 leaves it readable to the owner alone. `why` is
    // written only on failure.
    bool open(const fs::path& p, std::string& why) {
        fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) why = std::strerror(errno);
        return fd_ >= 0;
    }
    ~StreamSink() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Bytes as they come: a character split between two reads is held back until it is whole.
    void feed(std::string_view bytes) {
        // If a read ends in the first byte of "é" (0xC3), that byte stays in pending_ and the next
        // read's 0xA9 completes it. Converting each read by itself would damage both halves.
        pending_.append(bytes);
        std::size_t keep = incomplete_tail(pending_);
        std::string whole = pending_.substr(0, pending_.size() - keep);
        pending_.erase(0, pending_.size() - keep);
        emit(to_valid_utf8(whole));
    }
    // To be called once the last bytes have been fed: a character the stream broke off in the
    // middle is still in pending_ and would otherwise be neither written nor counted.
    void finish() {
        if (!pending_.empty()) emit(to_valid_utf8(pending_));
        pending_.clear();
    }
    std::uint64_t dropped() const { return dropped_; }

  private:
    // Bytes at the end that start a character not yet complete.
    static std::size_t incomplete_tail(std::string_view s) {
        // Looking back three bytes is enough, since a four-byte character missing at least one
        // byte has at most three here. For a tail of E2 82, the step back = 2 finds a lead byte of
        // length 3, so 2 bytes are held back; once AC follows, back = 3 equals the length and
        // nothing is held.
        for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
            auto c = static_cast<unsigned char>(s[s.size() - back]);
            if (c < 0x80) return 0;
            if (c >= 0xC0) {
                std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
                return len > back ? back : 0;
            }
        }
        return 0;
    }
    void emit(std::string_view text) {
        if (text.empty()) return;
        // The limit is in characters while dropped_ counts bytes: from a 10-byte text whose head
        // is 4 bytes long, dropped_ grows by 6. Text past the limit is still taken in and counted,
        // so the pipe keeps being emptied and the command does not block on a full one.
        std::size_t room = chars_ < JOB_STREAM_CHAR_LIMIT ? JOB_STREAM_CHAR_LIMIT - chars_ : 0;
        auto head = utf8_head(text, room);
        // After a failed write the file is closed and fd_ becomes -1; later text is still
        // accepted, so the job runs on without that file.
        if (!head.empty() && fd_ >= 0) {
            if (platform::write_all(fd_, head) != 0) {
                ::close(fd_);
                fd_ = -1;
            }
        }
        chars_ += count_chars(head);
        dropped_ += text.size() - head.size();
    }

    int fd_ = -1;
    // Between two calls of feed this holds at most three bytes, the start of one character.
    std::string pending_;
    std::size_t chars_ = 0;
    std::uint64_t dropped_ = 0;
};

// Reads what is ready on the open pipes, waiting at most `wait_ms` (-1: until something comes)
// for them or for one of `wake` (the job's end, its kill); a pipe at its end is closed off (its
// slot set to -1).
void pump(int fds[2], StreamSink* sinks[2], std::initializer_list<int> wake, int wait_ms) {
    // Room for the two pipes and two wake descriptors; a third wake descriptor would be ignored
    // while both pipes are open.
    pollfd p[4];
    int n = 0;
    // Maps a poll slot back to its stream, as closed pipes take no slot: with standard output at
    // its end, slot 0 is standard error and which[0] is 1. Wake descriptors get -1.
    int which[4];
    for (int k = 0; k < 2; ++k)
        if (fds[k] >= 0) {
            p[n] = {fds[k], POLLIN, 0};
            which[n++] = k;
        }
    for (int fd : wake)
        if (fd >= 0 && n < 4) {
            p[n] = {fd, POLLIN, 0};
            which[n++] = -1;
        }
    // With nothing to poll the call still has to take time, or the caller's loop would spin. An
    // unlimited wait becomes 50 ms here, so that the caller gets to test its conditions again.
    if (n == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms < 0 ? 50 : wait_ms));
        return;
    }
    int r = ::poll(p, static_cast<nfds_t>(n), wait_ms);
    if (r <= 0) {
        // A signal's interruption returns at once and the caller simply loops; any other poll
        // error would repeat immediately, so it is slowed by a sleep.
        if (r < 0 && errno != EINTR)
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms < 0 ? 50 : wait_ms));
        return;
    }
    char buf[65536];
    for (int i = 0; i < n; ++i) {
        int k = which[i];
        // A wake descriptor is never read here: its purpose is to end the wait, and the caller
        // then asks the group and the kill flag what happened. POLLHUP is handled by reading too,
        // as a closed pipe can still hold data; the end is known only when read returns 0.
        if (k < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // One read per pipe and call, made only after poll reported it, so it does not wait. What
        // exceeds the buffer makes the next poll return at once.
        ssize_t got = ::read(fds[k], buf, sizeof buf);
        if (got > 0)
            sinks[k]->feed(std::string_view(buf, static_cast<std::size_t>(got)));
        else if (got == 0 || (errno != EINTR && errno != EAGAIN))
            fds[k] = -1;
    }
}

// The whole life of one shell job, on its runner's thread: open the files, start the group, pump
// until the command ends or must be stopped, stop or drain it, then record the output and after it
// the outcome. Each early return reports a failure first, so that the job does not stay marked as
// running.
void run_shell_job(const std::string& id, const std::string& command, std::uint64_t timeout_secs,
                   const std::shared_ptr<BackgroundJobManager>& manager, const CancelFlag& killed,
                   const JobTimings& t) {
    static std::atomic<std::uint64_t> serial{0};
    auto dir = job_output_dir();
    // Several tables (engines) may share this run's folder: names carry a serial of their own.
    auto stem = fmt::format("{}_{}", id, serial++);
    JobOutput output{{dir / (stem + ".out"), 0}, {dir / (stem + ".err"), 0}};
    StreamSink out_sink, err_sink;
    std::string why;
    // An empty `dir` is tested first, so no file is opened at a relative path; `why` is then
    // unset, and the message below supplies its own text.
    if (dir.empty() || !out_sink.open(output.out.path, why) ||
        !err_sink.open(output.err.path, why)) {
        manager->fail(id,
                      "Failed to spawn: " +
                          (dir.empty() ? std::string("no private folder for job output") : why));
        return;
    }
    // Recorded before the command starts, so that `result` can read the files while the job is
    // still running.
    manager->set_output(id, output);

    platform::GuardedGroupOptions opts;
    opts.lifeline = true;
    auto spawned = platform::GuardedGroup::spawn(platform::lifeline_shell_argv(command), opts);
    if (!spawned) {
        manager->fail(id, "Failed to spawn: " + spawned.error());
        return;
    }
    auto group = std::move(spawned.value());
    // Its error output starts by naming the user's variables the job went without, and why; the
    // notice of its end says so too.
    if (!group.held_back().empty()) {
        output.went_without = platform::held_back_note(group.held_back());
        err_sink.feed("(" + output.went_without + ".)\n");
        manager->set_output(id, output);
    }
    // pump sets a slot to -1 when its pipe ends, so the loops below use these slots, not the
    // group's accessors, to tell whether output may still come.
    int fds[2] = {group.stdout_fd(), group.stderr_fd()};
    StreamSink* sinks[2] = {&out_sink, &err_sink};

    // Stays empty from 3,153,600,000 seconds (100 years of 365 days) upwards. Below that the sum
    // still fits a 64-bit count of nanoseconds; without the test a huge time-out could overflow
    // into a deadline already past.
    std::optional<Clock::time_point> deadline;
    // A time-out too far away to represent means none.
    if (timeout_secs < 100ull * 365 * 24 * 3600)
        deadline = Clock::now() + std::chrono::seconds(timeout_secs);

    enum class End { Exited, Killed, TimedOut } end = End::Exited;
    // Asleep until output comes, the command ends, the job is killed or its time is up: a job
    // that runs for hours costs nothing while it is quiet.
    platform::CancelWatch watch(&killed);
    // Rounded up, so that 0.3 ms left gives a wait of 1 ms and not a busy loop of zero waits. The
    // cap of 2^30 ms, about 12 days, keeps the value in poll's int; a longer wait just goes round
    // the caller's loop again.
    auto until_ms = [](Clock::time_point until) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    };
    for (;;) {
        // The order decides ties: a kill wins over the time-out, and both win over an exit noticed
        // in the same round.
        if (killed.is_cancelled()) {
            end = End::Killed;
            break;
        }
        if (deadline && Clock::now() >= *deadline) {
            end = End::TimedOut;
            break;
        }
        // Only the leader counts here. A background child may hold the pipes open long after it,
        // so waiting for their end instead could keep the job running.
        if (group.leader_ended()) break;
        pump(fds, sinks, {group.wait_fd(), watch.fd()},
             watch.bound(deadline ? until_ms(*deadline) + 1 : -1));
    }

    // The pipes are read during the grace period as well: a command that prints while shutting
    // down would otherwise block on a full pipe and be killed for it. The wait ends early once the
    // leader has gone.
    if (end != End::Exited) {
        // SIGTERM first, then whatever is left gets SIGKILL after the grace period.
        group.signal_group(SIGTERM);
        auto until = Clock::now() + t.kill_grace;
        while (Clock::now() < until && !group.leader_ended())
            pump(fds, sinks, {group.wait_fd()}, until_ms(until) + 1);
    } else {
        // The command is done: read its output to the end before its leftovers are killed.
        auto until = Clock::now() + t.drain_limit;
        // Normally ends when both pipes do. The limit is for a leftover process that still holds
        // one of them open and would delay the end for as long as it lives.
        while ((fds[0] >= 0 || fds[1] >= 0) && Clock::now() < until)
            pump(fds, sinks, {}, until_ms(until) + 1);
    }
    // Must come after the reading above, as it ends whatever is left of the group. The short loop
    // that follows collects what was still in the pipes, again with a limit in case something
    // keeps one open.
    auto status = group.finish();
    auto until = Clock::now() + std::chrono::milliseconds(500);
    while ((fds[0] >= 0 || fds[1] >= 0) && Clock::now() < until)
        pump(fds, sinks, {}, until_ms(until) + 1);
    // What the job left running ended with it: its error output says what.
    if (end == End::Exited && !group.ended_parts().empty())
        err_sink.feed(ended_with_command_note(group.ended_parts()));
    // Both sinks are finished before their counts are taken, because finish may itself add dropped
    // bytes.
    out_sink.finish();
    err_sink.finish();
    output.out.dropped_bytes = out_sink.dropped();
    output.err.dropped_bytes = err_sink.dropped();
    // Recorded before the outcome below, so that whoever sees the job as ended also finds its
    // final counts.
    manager->set_output(id, output);

    switch (end) {
        // Nothing is reported to the manager: the tool's kill operation marks the job there before
        // it sets the flag.
        case End::Killed:
            lg().info("run_background: job {} killed", id);
            break;
        case End::TimedOut:
            manager->fail(id, fmt::format("Command timed out after {} seconds", timeout_secs));
            break;
        // The checks run from the least to the most ordinary end. A non-zero exit code still
        // counts as completed and is shown as such: a build that exits with 2 is "Completed (exit
        // code 2)", while failure is kept for a command that did not start, ran out of time or
        // left no exit code.
        case End::Exited:
            if (group.keeper_lost())
                manager->fail(id, std::string("Process exited without status") + kKeeperLostNote);
            else if (status.start_error)
                manager->fail(id, platform::start_error_text(status.start_error));
            else if (status.signal != 0)
                manager->fail(id, "Process exited without status");
            else
                manager->complete(id, status.code);
            break;
    }
}

// A value of another type is treated like a missing one, so a numeric `command` gives the "missing
// field" reply. An empty string is passed on as it is.
std::optional<std::string> string_arg(const json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Result<std::uint64_t, std::string> timeout_arg(const json& args) {
    return whole_number_arg(args, "timeout_secs", kDefaultTimeoutSecs);
}

// Part seconds are cut off (1.9 s gives 1), and a negative duration gives 0 instead of wrapping to
// a huge unsigned number.
std::uint64_t whole_seconds(Clock::duration d) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

// ---- The runners: one thread per shell job, each with its own kill flag ----

class ShellJobRunners {
  public:
    explicit ShellJobRunners(JobTimings t) : timings_(t) {}
    // Every job is told to stop before the first join, so their grace periods run side by side
    // instead of adding up. The map is moved out under the lock and the joins happen after it is
    // released.
    ~ShellJobRunners() {
        std::map<std::string, Runner> runners;
        {
            std::lock_guard lk(mu_);
            for (auto& [id, r] : runners_) r.kill.cancel();
            runners = std::move(runners_);
        }
        for (auto& [id, r] : runners)
            if (r.thread.joinable()) r.thread.join();
    }

    void start(std::string id, std::string command, std::uint64_t timeout_secs,
               std::shared_ptr<BackgroundJobManager> manager) {
        std::lock_guard lk(mu_);
        reap_finished();
        // The id must not belong to a job whose thread is still running: assigning to a joinable
        // std::thread terminates the program. Finished entries were joined and erased just above.
        Runner& r = runners_[id];
        r.done = std::make_shared<std::atomic<bool>>(false);
        // The thread owns copies of all it uses and never touches the Runner or mu_, which is why
        // reap_finished may join it under the lock. Stopping it relies on the copied kill flag
        // sharing its state with the one in the map.
        r.thread =
            std::thread([id, command = std::move(command), timeout_secs,
                         manager = std::move(manager), flag = r.kill, done = r.done, t = timings_] {
                zv::runtime::name_this_thread("zv-job");
                // An exception leaving a thread's function would terminate the whole program, so
                // it becomes the job's failure instead.
                try {
                    run_shell_job(id, command, timeout_secs, manager, flag, t);
                } catch (const std::exception& e) {
                    manager->fail(id, fmt::format("Process error: {}", e.what()));
                }
                // Has to stay the last step: reap_finished takes it as the promise that a join
                // will return at once.
                done->store(true);
            });
    }

    // Only sets the flag and does not wait; the job's own thread sends the signals and gives the
    // grace period. An unknown id does nothing.
    void kill(const std::string& id) {
        std::lock_guard lk(mu_);
        if (auto it = runners_.find(id); it != runners_.end()) it->second.kill.cancel();
        reap_finished();
    }

    // Joins the threads of the jobs that have ended (at once: they have nothing left to do).
    void reap() {
        std::lock_guard lk(mu_);
        reap_finished();
    }

  private:
    struct Runner {
        CancelFlag kill;
        // Shared between the Runner and its thread, as either may be the last to use it.
        std::shared_ptr<std::atomic<bool>> done;
        std::thread thread;
    };
    // The caller must hold mu_. The flag is tested before joining, as joining a running job would
    // block every other call on the runners until it ended.
    void reap_finished() {
        for (auto it = runners_.begin(); it != runners_.end();) {
            auto& r = it->second;
            if (!r.done || !r.done->load()) {
                ++it;
                continue;
            }
            if (r.thread.joinable()) r.thread.join();
            it = runners_.erase(it);
        }
    }

    JobTimings timings_;
    std::mutex mu_;  // guards runners_
    std::map<std::string, Runner> runners_;
};

// Makes the folder on first use and returns the same one afterwards. On failure it returns an
// empty path, which run_shell_job reports, and since d.path stays empty the next job tries again.
fs::path job_output_dir() {
    auto& d = run_dir();
    std::lock_guard lk(d.mu);
    if (!d.path.empty()) return d.path;
    std::error_code ec;
    auto base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    remove_dead_runs(base);
    // mkdtemp replaces the six X's in the string's own buffer and creates the folder for this user
    // only. The pid in the name is what lets a later run tell whether the owner is still alive.
    std::string tmpl = (base / ("zvt-jobs-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        lg().warn("run_background: cannot create the job output folder: {}", std::strerror(errno));
        return {};
    }
    d.path = tmpl;
    return d.path;
}

// Clearing the path lets a later job create a new folder. A job still running keeps writing to its
// open files, but their names are gone, so `result` can no longer read them.
void remove_job_output_dir() {
    auto& d = run_dir();
    std::lock_guard lk(d.mu);
    std::error_code ec;
    if (!d.path.empty()) fs::remove_all(d.path, ec);
    d.path.clear();
}

StreamHead read_stream_head(const StreamFile& f, std::size_t max_bytes) {
    StreamHead h;
    // A file that cannot be opened gives an empty head with nothing omitted, which the reply shows
    // as no output at all.
    int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return h;
    struct stat st {};
    std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // A few bytes beyond the limit are read because cut_bytes must see the byte after the cut to
    // know whether it falls inside a character.
    std::string buf(std::min<std::uint64_t>(size, max_bytes + 4), '\0');
    std::size_t got = 0;
    // pread may return less than asked, so it is repeated from the offset reached, until the
    // buffer is full, the file ends or an error comes.
    while (got < buf.size()) {
        ssize_t r = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    buf.resize(got);
    h.text = std::string(cut_bytes(buf, max_bytes));
    // For 12,000 ASCII bytes in the file, 300 dropped and a limit of 5,000, the total is 12,300
    // and 7,300 are omitted. While a job runs its dropped count is still 0, so only the file's own
    // size is counted.
    std::uint64_t total = std::max<std::uint64_t>(size, got) + f.dropped_bytes;
    h.omitted = total - h.text.size();
    return h;
}

// 125 seconds give "2m 5s"; hours are not split off, so two hours read "120m 0s".
std::string minutes_seconds(Clock::duration d) {
    auto s = whole_seconds(d);
    return fmt::format("{}m {}s", s / 60, s % 60);
}

RunBackgroundTool::RunBackgroundTool(std::shared_ptr<BackgroundJobManager> manager,
                                     Channel<types::EngineOp> agent_op_tx, ExecPolicy policy,
                                     ApprovalAsker asker, JobTimings timings)
    : manager_(std::move(manager)),
      agent_op_tx_(std::move(agent_op_tx)),
      policy_(std::move(policy)),
      asker_(std::move(asker)),
      timings_(timings),
      runners_(std::make_shared<ShellJobRunners>(timings)) {}

// When the last holder of runners_ goes, ~ShellJobRunners stops the jobs still running and waits
// for their threads.
RunBackgroundTool::~RunBackgroundTool() = default;

std::string RunBackgroundTool::description() const {
    return "Run a shell command or AI agent in the background and return immediately. Use the "
           "returned job ID to check status and retrieve output later. Operations: start (spawn "
           "a command), start_agent (spawn an AI agent/skill), result (get output), list (all "
           "jobs). Unlike exec_shell which blocks the agent loop, run_background lets you "
           "continue working while the command runs.\n\n"
           "RECOMMENDED for: **compilation, building, testing, linting**, or any long-running "
           "command that could block your workflow. Use this INSTEAD of exec_shell for build "
           "tasks so you can continue working in parallel.\n\n"
           "For AI agents, use `start_agent` — the agent runs autonomously in the background, "
           "using its own tools and LLM reasoning loop. You'll be notified when it completes.\n\n"
           "IMPORTANT: The system will automatically notify you when a background job completes "
           "— there is NO need to poll with `result` repeatedly. Only call `result` if you "
           "haven't received a notification for a long time or if you need the output "
           "immediately.";
}

json RunBackgroundTool::input_schema() const {
    auto str = [](const char* d) { return json{{"type", "string"}, {"description", d}}; };
    return json{{"type", "object"},
                {"properties",
                 {{"operation",
                   {{"type", "string"},
                    {"description", "Operation to perform"},
                    {"enum", {"start", "result", "list", "kill", "start_agent"}}}},
                  {"command", str("Shell command to run (required for start)")},
                  {"description", str("Optional description for the job")},
                  {"id", str("Job ID (required for result and kill)")},
                  {"timeout_secs",
                   {{"type", "integer"},
                    {"description", "Timeout in seconds (default 3600 = 1 hour)"},
                    {"default", kDefaultTimeoutSecs}}},
                  {"agent_name", str("Agent or skill name (required for start_agent)")},
                  {"input", str("Natural language task description (required for start_agent)")},
                  {"kind",
                   {{"type", "string"},
                    {"description", "Task type (default: agent)"},
                    {"enum", {"agent", "skill"}}}}}},
                {"required", {"operation"}}};
}

ToolResult RunBackgroundTool::execute(json args, const CancelFlag& cancel) const {
    // The threads of jobs that ended since the last call are joined now.
    runners_->reap();
    auto op = string_arg(args, "operation");
    if (!op)
        return err(ToolError::invalid_input(
            "Missing required field 'operation' — must be one of: start, result, list, kill"));
    if (*op != "start" && *op != "start_agent" && *op != "result" && *op != "list" && *op != "kill")
        return err(ToolError::invalid_input(fmt::format(
            "Unknown operation '{}' — must be one of: start, start_agent, result, list, kill",
            *op)));
    if (*op == "start") {
        // start and start_agent dereference string_arg without a test, so the fields they need are
        // checked here, before the call.
        if (!string_arg(args, "command"))
            return err(ToolError::invalid_input("Missing 'command' field — required for start"));
        return start(args, cancel);
    }
    if (*op == "start_agent") {
        if (!string_arg(args, "agent_name"))
            return err(
                ToolError::invalid_input("Missing 'agent_name' field — required for start_agent"));
        if (!string_arg(args, "input"))
            return err(
                ToolError::invalid_input("Missing 'input' field — required for start_agent"));
        return start_agent(args);
    }
    if (*op == "list") return list();
    // Only result and kill are left at this point, and both need an id.
    auto id = string_arg(args, "id");
    if (!id)
        return err(
            ToolError::invalid_input(fmt::format("Missing 'id' field — required for {}", *op)));
    return *op == "result" ? result(*id, cancel) : kill(*id);
}

// Only `start` takes a time-out, so a bad `timeout_secs` on any other operation is ignored, just
// as execute ignores it.
std::optional<std::string> RunBackgroundTool::argument_fault(const json& args) const {
    if (!args.is_object() || args.value("operation", json()) != "start") return std::nullopt;
    if (auto t = timeout_arg(args); !t) return t.error();
    return std::nullopt;
}

ToolResult RunBackgroundTool::start(const json& args, const CancelFlag& cancel) const {
    // Run as the card shows it, byte for byte.
    auto command = *string_arg(args, "command");
    // Checked before the policy, so that the user is not asked to approve a command whose call
    // would be refused anyway.
    auto timeout_secs = timeout_arg(args);
    if (!timeout_secs) return err(ToolError::invalid_input(timeout_secs.error()));
    // A background command is still a shell command: the same policy and approval apply.
    if (auto refused = check_command_policy(command, policy_, asker_, cancel))
        return err(std::move(*refused));
    // Without a description the job is named after its command: "make -j8 ;\n" loses the line end,
    // the semicolon and the blank and becomes "make -j8". Only this label is shortened; the
    // command itself runs as sent.
    auto description =
        // The command's meaningful end: a trailing ";" or line end says nothing of the job.
        string_arg(args, "description")
            .value_or(std::string(utf8_head(trim_command_tail(command), 60)));
    auto timeout = *timeout_secs;
    // The manager comes first because it gives out the id under which the runner's thread then
    // reports.
    auto id = manager_->start_shell_job(command, description);
    runners_->start(id, command, timeout, manager_);
    lg().info("run_background: started {} ({})", id, description);
    return fmt::format(
        "✅ Job started: `{}`\n- Command: {}\n- Description: {}\n- Timeout: {}s\n\nThe system will "
        "notify you when this job completes. No need to poll — you can continue with other work.",
        id, command, description, timeout);
}

ToolResult RunBackgroundTool::start_agent(const json& args) const {
    auto name = *string_arg(args, "agent_name");
    auto input = *string_arg(args, "input");
    auto kind = string_arg(args, "kind").value_or("agent");
    auto description = string_arg(args, "description")
                           .value_or(fmt::format("Agent '{}': {}", name, utf8_head(input, 60)));
    if (kind != "agent" && kind != "skill")
        return err(ToolError::invalid_input(
            fmt::format("Unknown kind '{}' — must be 'agent' or 'skill'", kind)));
    // The run takes the definition its call was judged on (and shown on its card with), not
    // whatever the folders hold by the time it starts.
    std::optional<types::op::JudgedStart> judged = judged_start();
    // A judgement made for another name or kind must not be attached to this run. `kind` already
    // has its default here, so a call without one is compared as "agent".
    if (judged && (judged->name != name || judged->kind != kind)) judged.reset();
    // The job is entered before the request is sent, because the request carries its id. If the
    // channel is closed the entry is marked as failed, or it would be listed as running for good.
    auto id = manager_->start_agent_job(name, description);
    if (!agent_op_tx_.send(types::EngineOp{
            types::op::RunBackgroundAgent{id, name, input, kind, std::move(judged)}})) {
        manager_->fail(id, "Engine channel closed");
        return err(ToolError::execution("Failed to send agent request to Engine — channel closed"));
    }
    return fmt::format(
        "🤖 Agent job started: `{}`\n- Agent: {}\n- Kind: {}\n- Task: {}\n- Description: "
        "{}\n\nThe "
        "system will notify you when this agent completes. No need to poll — you can continue "
        "with other work.",
        id, name, kind, input, description);
}

ToolResult RunBackgroundTool::result(const std::string& id, const CancelFlag& cancel) const {
    cancel.wait_for(timings_.result_pause);
    auto job = manager_->get(id);
    if (!job) return err(ToolError::execution(fmt::format("Job '{}' not found", id)));
    // One reading of the clock serves the elapsed time, the repeat warning and the poll mark, so
    // they agree with each other.
    auto now = Clock::now();
    // A finished job's time is its run's, not the time until this look.
    auto elapsed = job->finished_at.value_or(now) - job->started_at;
    const auto& st = job->status;
    std::string status;
    switch (st.state) {
        case JobState::Running:
            status = fmt::format("{} Running ({})", st.icon(), minutes_seconds(elapsed));
            break;
        case JobState::Completed:
            status = fmt::format(
                "{} Completed (exit code {}) in {}s", st.icon(), st.exit_code,
                job->finished_at ? whole_seconds(*job->finished_at - job->started_at) : 0);
            break;
        case JobState::Killed:
            status = fmt::format("{} Killed ({})", st.icon(), minutes_seconds(elapsed));
            break;
        case JobState::Failed:
            status = fmt::format("{} Failed: {}", st.icon(), st.text);
            break;
        case JobState::AgentCompleted:
            status = fmt::format("{} Agent completed ({})", st.icon(), minutes_seconds(elapsed));
            break;
    }
    std::string reply =
        fmt::format("📋 Job `{}`\n- Command: {}\n- Status: {}\n", job->id, job->command, status);
    auto shown = [](StreamHead h) {
        if (h.omitted == 0) return h.text;
        return fmt::format("{} ... [truncated {} bytes]", h.text, h.omitted);
    };
    std::string out_text, err_text;
    // An agent's output is kept in the job itself and has no error stream; a shell job's is read
    // from its files, which also works while it runs. A job that failed before its files were
    // opened has neither and shows only its status.
    if (job->is_agent) {
        StreamHead h;
        h.text = std::string(cut_bytes(job->agent_output, kStdoutShown));
        h.omitted = job->agent_output.size() - h.text.size();
        out_text = shown(h);
    } else if (job->output) {
        out_text = shown(read_stream_head(job->output->out, kStdoutShown));
        err_text = shown(read_stream_head(job->output->err, kStderrShown));
    }
    if (!out_text.empty()) reply += fmt::format("\n─── stdout ───\n{}\n", out_text);
    if (!err_text.empty()) reply += fmt::format("\n─── stderr ───\n{}\n", err_text);
    if (st.state == JobState::Running) {
        std::string warning;
        // The first look has no earlier mark and gives no warning. A look 4 s after the previous
        // one warns with "4s ago" if repoll_warning is longer than that.
        if (job->last_polled_at && now - *job->last_polled_at < timings_.repoll_warning)
            warning = fmt::format(
                "\n\n⚠️ STOP — You already checked this job {}s ago and it was still "
                "running. "
                "DO "
                "NOT poll again. The system will automatically notify you when the job completes. "
                "Repeated polling wastes tokens and provides no new information.",
                whole_seconds(now - *job->last_polled_at));
        // Comes after the warning is built, which needs the time of the previous look and not of
        // this one.
        manager_->mark_polled(id, now);
        auto s = whole_seconds(elapsed);
        reply += fmt::format(
            "\n⏳ Job still running ({}m {}s elapsed).\n\nThe system will automatically notify you "
            "when this job completes. Do NOT call `result` again — wait for the notification.{}",
            s / 60, s % 60, warning);
    }
    return reply;
}

ToolResult RunBackgroundTool::list() const {
    auto jobs = manager_->list();
    if (jobs.empty()) return std::string("📭 No background jobs.");
    auto now = Clock::now();
    std::string reply = fmt::format("📋 Background Jobs ({} total):\n\n", jobs.size());
    for (const auto& j : jobs) {
        // A description of 60 ASCII bytes is shown as its first 50 and "..."; one of exactly 50 is
        // shown whole.
        std::string desc = j.description.size() > kDescriptionShown
                               ? fmt::format("{}...", cut_bytes(j.description, kDescriptionShown))
                               : j.description;
        // A finished job's time is its run's: it stops counting when the job ends.
        reply += j.finished_at
                     ? fmt::format("  {} `{}` — {} [finished after {}]\n", j.status.icon(), j.id,
                                   desc, minutes_seconds(*j.finished_at - j.started_at))
                     : fmt::format("  {} `{}` — {} [{}]\n", j.status.icon(), j.id, desc,
                                   minutes_seconds(now - j.started_at));
    }
    reply += "\nUse `run_background` with operation=result and id=<job_id> to see output.";
    return reply;
}

ToolResult RunBackgroundTool::kill(const std::string& id) const {
    auto job = manager_->get(id);
    if (!job) return err(ToolError::execution(fmt::format("Job '{}' not found", id)));
    // Covers every ended state, so a job's recorded outcome is not overwritten by a late kill.
    if (job->status.state != JobState::Running)
        return fmt::format("⚠️ Job `{}` is already finished. Nothing to kill.", id);
    // Marked before the runner or the engine is told: run_shell_job records nothing for a killed
    // job and relies on this entry.
    manager_->kill(id);
    if (job->is_agent)
        (void)agent_op_tx_.send(types::EngineOp{types::op::KillBackgroundAgent{id}});
    else
        runners_->kill(id);
    return fmt::format("🛑 Job `{}` marked for termination. It will be stopped shortly.", id);
}

// start runs a command, start_agent starts a run, kill stops one; list and result read what the
// session's jobs left.
Effect RunBackgroundTool::effect(const nlohmann::json& args) const {
    // Goes by the same operation names as execute. An operation added there that starts or stops
    // something needs a branch here too, or it is declared as having no effect.
    Effect e;
    const auto op = effect_string_arg(args, "operation");
    if (op == "start") {
        e.command = effect_string_arg(args, "command");
        // A command naming one of the assistant's own files is judged as writing it.
        declare_named_own_files(args, e);
    } else if (op == "start_agent")
        e.starts_run = true;
    else if (op == "kill")
        e.command = "kill " + effect_string_arg(args, "id");
    // list and result read; any other operation is refused by the tool and does nothing.
    return e;
}

}  // namespace zv::tools
