// Everything a command starts ends with it, whatever group or session a part of it moved to: by
// each launcher's own end (cancel, time-out, kill), and by the call's keeper when the program is
// killed outright; nothing the command did not start is taken for its own. Real processes
// throughout: GNU timeout (a group of its own), a perl that calls setpgrp, setsid.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/descendants.hpp"
#include "platform/group_run.hpp"
#include "platform/guarded_group.hpp"
#include "platform/proc_table.hpp"
#include "platform/process.hpp"
#include "support/forked.hpp"
#include "support/process_tree.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zv::platform;
using zv::test::pid_in;
using zv::test::runs;

// A command whose parts leave its group in three ways; each writes its pid to a file of `dir`.
std::string escaping_command(const fs::path& dir, bool with_setsid = true) {
    const std::string d = dir.string();
    std::string cmd =
        "timeout 300 sh -c 'echo $$ > \"" + d + "/t.tmp\"; mv \"" + d + "/t.tmp\" \"" + d +
        "/timeout.pid\"; while :; do sleep 1; done' & "
        "perl -e 'open(F, \">\", \"" +
        d +
        "/p.tmp\"); print F $$; close F; "
        "rename(\"" +
        d + "/p.tmp\", \"" + d + "/perl.pid\"); setpgrp(0, 0); exec \"sleep\", \"4545\"' & ";
    if (with_setsid)
        cmd += "setsid sh -c 'echo $$ > \"" + d + "/s.tmp\"; mv \"" + d + "/s.tmp\" \"" + d +
               "/setsid.pid\"; exec sleep 4646' & ";
    return cmd + "wait";
}

// The pids the command's parts wrote, once all are there and have left the group (bounded).
std::vector<pid_t> wait_for_parts(const fs::path& dir, bool with_setsid = true) {
    std::vector<std::string> names = {"timeout.pid", "perl.pid"};
    if (with_setsid) names.push_back("setsid.pid");
    std::vector<pid_t> pids(names.size(), 0);
    for (int i = 0; i < 3000; ++i) {
        bool all = true;
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (pids[k] <= 0) std::ifstream(dir / names[k]) >> pids[k];
            all = all && pids[k] > 0;
        }
        // The perl part has left its group once its group id is its own pid.
        if (all && ::getpgid(pids[1]) == pids[1]) return pids;
        std::this_thread::sleep_for(10ms);
    }
    return {};
}

TEST(CallTree, EachLaunchersEndTakesPartsThatLeftTheGroup) {
    struct Case {
        const char* road;
        // Starts the command and ends it by the launcher's own road once `parts_up` returns.
        std::function<void(const std::string& cmd, const std::function<void()>& parts_up)> run;
    };
    const Case cases[] = {
        {"a shell command cancelled",
         [](const std::string& cmd, const std::function<void()>& parts_up) {
             zv::CancelFlag cancel;
             std::thread t([&] {
                 parts_up();
                 cancel.cancel();
             });
             GroupRunOptions o;
             o.cancel = &cancel;
             o.lifeline = true;
             auto r = run_in_group(lifeline_shell_argv(cmd), o);
             t.join();
             ASSERT_FALSE(r);
             EXPECT_EQ(r.error().kind, RunFailure::Cancelled);
         }},
        {"a hook timed out",
         [](const std::string& cmd, const std::function<void()>& parts_up) {
             // The time-out is passed once the parts are up; the run sees it at its next look.
             GroupRunOptions o;
             o.timeout = 8s;
             o.lifeline = true;
             std::thread t([&] { parts_up(); });
             auto r = run_in_group(lifeline_shell_argv(cmd), o);
             t.join();
             ASSERT_FALSE(r);
             EXPECT_EQ(r.error().kind, RunFailure::TimedOut);
         }},
        {"a job killed after SIGTERM",
         [](const std::string& cmd, const std::function<void()>& parts_up) {
             GuardedGroupOptions o;
             o.lifeline = true;
             auto g = GuardedGroup::spawn(lifeline_shell_argv(cmd), o);
             ASSERT_TRUE(g) << g.error();
             parts_up();
             // The leader dies of the SIGTERM; what ignores it outlives it, then is killed.
             g->signal_group(SIGTERM);
             for (int i = 0; i < 500 && !g->leader_ended(); ++i) std::this_thread::sleep_for(10ms);
             g->finish();
         }},
        {"a piped child killed",
         [](const std::string& cmd, const std::function<void()>& parts_up) {
             SpawnOptions o;
             o.memory = 0;
             auto c = Child::spawn({"sh", "-c", cmd}, o);
             ASSERT_TRUE(c) << c.error();
             parts_up();
             c->kill_and_reap();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.road);
        zv::test::TempDir tmp;
        std::vector<pid_t> parts;
        c.run(escaping_command(tmp.path()), [&] { parts = wait_for_parts(tmp.path()); });
        ASSERT_EQ(parts.size(), 3u) << "the command's parts did not start";
        // Nothing of the call runs once the launcher has returned: no wait here.
        for (pid_t p : parts) {
            EXPECT_FALSE(runs(p)) << "pid " << p << " still runs";
            if (runs(p)) ::kill(p, SIGKILL);
        }
    }
}

// A part that left its parent too (a double fork with setsid) is an orphan, no longer below the
// shell that started it: it comes back to the call's keeper, is still the call's and ends with it
// on each launcher's road. Another call's orphan stays.
TEST(CallTree, OrphansThatCameBackEndWithTheirCall) {
    auto orphan_command = [](const fs::path& dir, const std::string& name) {
        const std::string d = dir.string();
        return "(setsid sh -c 'echo $$ > \"" + d + "/" + name + ".tmp\"; mv \"" + d + "/" + name +
               ".tmp\" \"" + d + "/" + name + ".pid\"; exec sleep 4747' &); sleep 300";
    };
    // The orphan's pid once it has left its parent, in a session of its own (bounded).
    auto came_back = [](const fs::path& file) {
        pid_t pid = 0;
        for (int i = 0; i < 3000; ++i) {
            if (pid <= 0) std::ifstream(file) >> pid;
            if (pid > 0 && ::getsid(pid) == pid) {
                std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
                std::string cmd;
                std::getline(in, cmd, '\0');
                if (cmd == "sleep") return pid;
            }
            std::this_thread::sleep_for(10ms);
        }
        return pid_t{0};
    };
    zv::test::TempDir tmp;
    // Another call that stays, with an orphan of its own.
    GuardedGroupOptions keep;
    keep.lifeline = true;
    keep.pipe_stdout = keep.pipe_stderr = false;
    auto other =
        GuardedGroup::spawn(lifeline_shell_argv(orphan_command(tmp.path(), "other")), keep);
    ASSERT_TRUE(other) << other.error();
    const pid_t other_orphan = came_back(tmp.path() / "other.pid");
    ASSERT_GT(other_orphan, 0);

    {
        SCOPED_TRACE("a shell command cancelled");
        zv::CancelFlag cancel;
        pid_t orphan = 0;
        std::thread t([&] {
            orphan = came_back(tmp.path() / "cancelled.pid");
            cancel.cancel();
        });
        GroupRunOptions o;
        o.cancel = &cancel;
        o.lifeline = true;
        auto r = run_in_group(lifeline_shell_argv(orphan_command(tmp.path(), "cancelled")), o);
        t.join();
        ASSERT_GT(orphan, 0);
        EXPECT_FALSE(runs(orphan));
    }
    {
        SCOPED_TRACE("a job ended");
        auto g = GuardedGroup::spawn(lifeline_shell_argv(orphan_command(tmp.path(), "job")), keep);
        ASSERT_TRUE(g) << g.error();
        const pid_t orphan = came_back(tmp.path() / "job.pid");
        ASSERT_GT(orphan, 0);
        g->finish();
        EXPECT_FALSE(runs(orphan));
    }
    EXPECT_TRUE(runs(other_orphan));
    other->finish();
    EXPECT_FALSE(runs(other_orphan));
}

// What a command leaves running ends at its normal end, in every form, and the run names it: a
// background `timeout`, `setsid -f`, a plain `&`, a daemon whose new title overwrote its
// environment, one that cleared its environment, one carrying another program's call variable,
// one whose command line reads like a watcher's, an ssh-agent, a tmux server (which never reaches
// the tmux the program runs in, nor the user's default server: TMUX is not handed on and
// TMUX_TMPDIR is the call's own). Another call running meanwhile keeps its own part.
TEST(CallTree, WhatACommandLeftRunningEndsAtItsNormalEnd) {
    zv::test::TempDir tmp;
    const std::string d = tmp.path().string();
    // A tmux the program would run in: a child that used it would fail to reach it.
    ::setenv("TMUX", (d + "/no-such-server,1,0").c_str(), 1);
    struct Case {
        const char* form;
        const char* needs;    // a program the form needs, or ""
        std::string command;  // leaves a process running and writes its pid to $D/pid
    };
    const Case cases[] = {
        {"timeout in the background", "", "timeout 300 sleep 7771 & echo $! > \"$D/pid\""},
        {"setsid -f", "", "setsid -f sh -c 'echo $$ > \"$D/pid\"; exec sleep 7772'; sleep 0.2"},
        {"a plain &", "", "sleep 7773 & echo $! > \"$D/pid\""},
        {"a daemon that sets its title", "perl",
         "perl -MPOSIX -e 'exit if fork; POSIX::setsid(); exit if fork; $0 = \"x\" x 400; "
         "open(F, \">\", \"$ENV{D}/pid\"); print F $$; close F; sleep 300'; sleep 0.3"},
        {"a cleared environment", "",
         "env -i D=\"$D\" /bin/sh -c 'setsid -f sh -c \"echo \\$\\$ > $D/pid; exec sleep 7776\"'; "
         "sleep 0.2"},
        {"another program's call variable", "",
         "ZORVINTA_CALL=someone-else setsid -f sh -c 'echo $$ > \"$D/pid\"; exec sleep 6161'; "
         "sleep 0.2"},
        {"a command line like a watcher's", "",
         "mkfifo \"$D/fifo\"; setsid -f sh -c \"( trap '' TERM INT HUP; echo \\$\\$ > "
         "'$D/pid'; read x < '$D/fifo' )\"; sleep 0.2"},
        {"ssh-agent -s", "ssh-agent",
         "eval $(ssh-agent -s) >/dev/null; echo $SSH_AGENT_PID > \"$D/pid\""},
        {"tmux new -d", "tmux",
         "[ -n \"$TMUX_TMPDIR\" ] || exit 9; tmux new -d 'sleep 7775' && tmux display -p "
         "'#{pid}' > \"$D/pid\""},
    };
    // Another call, still running, with a part of its own left in the background.
    GuardedGroupOptions keep;
    keep.lifeline = true;
    keep.pipe_stdout = keep.pipe_stderr = false;
    auto other = GuardedGroup::spawn(
        lifeline_shell_argv("sleep 7779 & echo $! > '" + d + "/other.pid'; wait"), keep);
    ASSERT_TRUE(other) << other.error();
    const pid_t other_part = pid_in(tmp.path() / "other.pid");
    ASSERT_GT(other_part, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        if (*c.needs && !find_program(c.needs)) continue;
        fs::remove(tmp.path() / "pid");
        fs::remove(tmp.path() / "fifo");
        std::vector<std::string> left;
        GroupRunOptions o;
        o.lifeline = true;
        o.timeout = 60s;
        o.left_running = &left;
        auto r = run_in_group(lifeline_shell_argv("export D='" + d + "'; " + c.command), o);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code, 0);
        pid_t part = 0;
        std::ifstream(tmp.path() / "pid") >> part;
        ASSERT_GT(part, 0) << "the command left nothing";
        EXPECT_FALSE(runs(part)) << "pid " << part << " outlived its command";
        if (runs(part)) ::kill(part, SIGKILL);
        EXPECT_FALSE(left.empty()) << "the run did not say what it ended";
    }
    {
        // The call's keeper ends with it but is not the command's: it is never named.
        SCOPED_TRACE("a command that leaves nothing");
        std::vector<std::string> left;
        GroupRunOptions o;
        o.lifeline = true;
        o.left_running = &left;
        ASSERT_TRUE(run_in_group(lifeline_shell_argv("echo done"), o));
        EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
    }
    ::unsetenv("TMUX");
    EXPECT_TRUE(runs(other_part));
    other->finish();
    EXPECT_FALSE(runs(other_part));
}

// `cmd` started as the program starts a job (a group below a keeper, with its lifeline) and as
// it starts an MCP server (a child below a keeper, its input a pipe).
auto start_as_job(const std::string& cmd) {
    GuardedGroupOptions o;
    o.lifeline = true;
    o.pipe_stdout = o.pipe_stderr = false;
    return GuardedGroup::spawn(lifeline_shell_argv(cmd), o);
}
auto start_as_server(const std::string& cmd) {
    SpawnOptions o;
    o.memory = 0;
    o.pipe_stdin = true;
    o.lifeline = true;
    return Child::spawn({"/bin/sh", "-c", cmd}, o);
}

// The program killed outright: the keeper below which a shell command, a job or a server runs
// ends everything of the call, the groups and sessions made in it included, and a part that left
// its parent. The program is a forked process of this test, killed with SIGKILL.
TEST(CallTree, TheKeeperEndsTheCallWhenTheProgramIsKilled) {
    const char* roads[] = {"shell", "server"};
    for (const char* road : roads) {
        SCOPED_TRACE(road);
        zv::test::TempDir tmp;
        const std::string d = tmp.path().string();
        const std::string cmd = "(setsid sh -c 'echo $$ > \"" + d + "/o.tmp\"; mv \"" + d +
                                "/o.tmp\" \"" + d + "/orphan.pid\"; exec sleep 4848' &); " +
                                escaping_command(tmp.path());
        const bool shell = std::string(road) == "shell";
        pid_t program = ::fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            if (shell) {
                auto g = start_as_job(cmd);
                if (!g) ::_exit(2);
                ::pause();
            } else {
                auto c = start_as_server(cmd);
                if (!c) ::_exit(2);
                ::pause();
            }
            ::_exit(0);
        }
        auto parts = wait_for_parts(tmp.path());
        const pid_t orphan = pid_in(tmp.path() / "orphan.pid");
        ::kill(program, SIGKILL);
        ::waitpid(program, nullptr, 0);
        ASSERT_EQ(parts.size(), 3u) << "the command's parts did not start";
        ASSERT_GT(orphan, 0);
        parts.push_back(orphan);
        // A long bound, not a timing.
        for (pid_t p : parts) {
            for (int i = 0; i < 1000 && runs(p); ++i) std::this_thread::sleep_for(10ms);
            EXPECT_FALSE(runs(p)) << "pid " << p << " outlived the program";
            if (runs(p)) ::kill(p, SIGKILL);
        }
    }
}

// A keeper killed outright (SIGKILL, which it cannot catch) takes the process it started along,
// on each road that starts one: the kernel ends it as the keeper's child, so a browser or a server
// whose helpers follow it never goes on under the system's first process.
TEST(CallTree, AKeeperKilledOutrightTakesItsCommandAlong) {
    const char* roads[] = {"job", "server"};
    for (const char* road : roads) {
        SCOPED_TRACE(road);
        zv::test::TempDir tmp;
        const std::string cmd = "echo $$ > '" + tmp.path().string() + "/cmd.pid'; exec sleep 4949";
        std::optional<GuardedGroup> job;
        std::optional<Child> server;
        pid_t keeper = 0;
        if (std::string(road) == "job") {
            auto g = start_as_job(cmd);
            ASSERT_TRUE(g) << g.error();
            keeper = g->pgid();
            job.emplace(std::move(*g));
        } else {
            auto c = start_as_server(cmd);
            ASSERT_TRUE(c) << c.error();
            keeper = c->pid();
            server.emplace(std::move(*c));
        }
        const pid_t command = pid_in(tmp.path() / "cmd.pid");
        ASSERT_GT(command, 0);
        ASSERT_TRUE(runs(command));
        ::kill(keeper, SIGKILL);
        // A long bound, not a timing.
        for (int i = 0; i < 1000 && runs(command); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(runs(command)) << "pid " << command << " outlived its keeper";
        if (runs(command)) ::kill(command, SIGKILL);
        if (job) job->finish();
        if (server) server->kill_and_reap();
    }
}

// A process that came to the program while a call ran, not from the call (a helper's daemon, a
// wrapper's late child), is not the call's, whatever it carries: it outlives the call's end and
// its answer does not name it. The program here is a forked process that is the reaper of its
// orphans, so that they do come to it.
int arrivals_stay(const std::string& d) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return 10;
    // Arrivals while the call runs: a double fork with a cleared environment, one carrying a call
    // variable, one whose command line reads like a watcher's.
    const std::string arrivals =
        "exec >/dev/null 2>&1; sleep 0.3; env -i /bin/sh -c 'setsid -f sleep 5353'; "
        "ZORVINTA_CALL=x setsid -f sleep "
        "5454; setsid -f sh -c \"( trap '' TERM INT HUP; exec sleep 5555 )\"; sleep 0.2; "
        "echo done > '" +
        d + "/arrived'";
    pid_t helper = ::fork();
    if (helper == 0) {
        ::execl("/bin/sh", "sh", "-c", arrivals.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::vector<std::string> left;
    GroupRunOptions o;
    o.lifeline = true;
    o.left_running = &left;
    auto r = run_in_group(lifeline_shell_argv("sleep 1.5"), o);
    ::waitpid(helper, nullptr, 0);
    if (!r) return 11;
    if (!fs::exists(d + "/arrived")) return 12;
    int code = left.empty() ? 0 : 13;
    int staying = 0;
    pid_t kids[64];
    const int n = zv::platform::proc::children_of(::getpid(), kids, 64);
    for (int i = 0; i < n; ++i)
        if (runs(kids[i])) {
            ++staying;
            ::kill(-kids[i], SIGKILL);  // each leads a session and group of its own
            ::kill(kids[i], SIGKILL);
        }
    if (code == 0 && staying < 3) code = 14;
    if (code == 13)
        for (const auto& name : left) std::fprintf(stderr, "named: %s\n", name.c_str());
    return code;
}

TEST(CallTree, AProcessThatOnlyArrivedWhileACallRanIsNotTheCalls) {
    zv::test::TempDir tmp;
    EXPECT_EQ(zv::test::exit_code_in_fork([&] { return arrivals_stay(tmp.path().string()); }), 0)
        << "10 no reaper, 11 the call failed, 12 nothing arrived, "
           "13 the answer named an arrival, 14 an arrival was ended";
}

// Makes the system call `nr` fail with ENOSYS in this process from now on, as an older kernel or
// container profile does; false when no filter could be installed.
bool refuse_system_call(long nr) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Where pidfd_open is refused (a seccomp filter here, as older container profiles have), the
// same rules hold by number with the start time checked: what a command leaves ends at its end
// and is named, on a cancel too, and once the program is killed outright.
int same_rules_without_pidfds(const std::string& d) {
    if (!refuse_system_call(SYS_pidfd_open)) return 10;
    if (::syscall(SYS_pidfd_open, ::getpid(), 0) >= 0) return 11;
    auto part = [&](const char* name) { return pid_in(fs::path(d) / name); };
    auto leave = [&](const char* name, const char* title) {
        return std::string("setsid -f sh -c 'echo $$ > \"") + d + "/" + name + ".tmp\"; mv \"" + d +
               "/" + name + ".tmp\" \"" + d + "/" + name + "\"; exec sleep " + title + "'";
    };
    // At the normal end.
    std::vector<std::string> left;
    GroupRunOptions o;
    o.lifeline = true;
    o.left_running = &left;
    auto r = run_in_group(lifeline_shell_argv(leave("end.pid", "5151") + "; sleep 0.3"), o);
    if (!r) return 12;
    const pid_t at_end = part("end.pid");
    if (at_end <= 0) return 13;
    if (runs(at_end)) return 14;
    if (left.empty()) return 15;
    // On a cancel.
    zv::CancelFlag cancel;
    std::thread t([&] {
        part("cancel.pid");
        cancel.cancel();
    });
    GroupRunOptions c;
    c.lifeline = true;
    c.cancel = &cancel;
    (void)run_in_group(lifeline_shell_argv(leave("cancel.pid", "5252") + "; sleep 300"), c);
    t.join();
    const pid_t cancelled = part("cancel.pid");
    if (cancelled <= 0 || runs(cancelled)) return 16;
    // The program killed outright: its keeper ends the call.
    pid_t program = ::fork();
    if (program == 0) {
        GuardedGroupOptions g;
        g.lifeline = true;
        g.pipe_stdout = g.pipe_stderr = false;
        auto job = GuardedGroup::spawn(
            lifeline_shell_argv(leave("killed.pid", "5353") + "; sleep 300"), g);
        if (!job) ::_exit(2);
        ::pause();
        ::_exit(0);
    }
    const pid_t killed = part("killed.pid");
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    if (killed <= 0) return 17;
    for (int i = 0; i < 1000 && runs(killed); ++i) std::this_thread::sleep_for(10ms);
    if (runs(killed)) {
        ::kill(killed, SIGKILL);
        return 18;
    }
    return 0;
}

TEST(CallTree, WithoutPidfdsTheSameRulesHoldByNumberAndStartTime) {
    zv::test::TempDir tmp;
    EXPECT_EQ(
        zv::test::exit_code_in_fork([&] { return same_rules_without_pidfds(tmp.path().string()); }),
        0)
        << "10 no filter, 11 pidfd_open not refused, 12/13 the command did not run, 14 its part "
           "outlived it, 15 its answer named nothing, 16 a cancel left it, 17/18 the keeper left "
           "it when the program was killed";
}

// A command that would open an editor ends at once, says why, and leaves no swap file: a commit
// without a message, and an interactive rebase whose configured sequence editor is vim.
TEST(CallTree, ACommandWaitingForAnEditorEndsWithTheReason) {
    const std::string commit = "git -c user.name=t -c user.email=t@example.invalid commit";
    const std::string cases[] = {
        commit,
        commit + " -qm one && echo y >> f && " + commit +
            " -qam two && git -c sequence.editor=vim rebase -i HEAD~1",
    };
    for (const auto& tail : cases) {
        SCOPED_TRACE(tail);
        zv::test::TempDir tmp;
        const std::string cmd = "cd '" + tmp.path().string() +
                                "' && git init -q . && echo x > f && git add f && " + tail;
        std::string out;
        GroupRunOptions o;
        o.lifeline = true;
        o.timeout = 120s;  // only a bound for a broken run; the editor fails at once
        o.on_output = [&](int, std::string_view piece) { out.append(piece); };
        auto r = run_in_group(lifeline_shell_argv(cmd), o);
        ASSERT_TRUE(r) << "the command did not end by itself";
        EXPECT_NE(r->code, 0);
        EXPECT_NE(out.find("no editor can run here"), std::string::npos) << out;
        for (const auto& e : fs::recursive_directory_iterator(tmp.path() / ".git"))
            EXPECT_NE(e.path().extension(), ".swp") << e.path();
    }
}

// Where close_range is refused (a seccomp filter here), the child still gets only its three
// standard streams. Run in a forked process: the filter stays with the process that installs it.
int child_sees_only_its_streams() {
    int leak[2];
    if (::pipe(leak) != 0) return 10;  // not close-on-exec: only the spawn point's closing helps
    if (!refuse_system_call(SYS_close_range)) return 11;
    if (::syscall(SYS_close_range, 100U, ~0U, 0U) == 0) return 13;  // the filter holds
    RunOptions o;
    o.spawn.memory = 0;
    // ls holds one descriptor of its own: the folder it lists (3).
    auto r = run_capture({"ls", "/proc/self/fd"}, o);
    if (!r) return 14;
    if (r->out == "0\n1\n2\n3\n") return 0;
    std::fprintf(stderr, "the child saw: %s", r->out.c_str());
    return 15;
}

TEST(CallTree, AChildGetsOnlyItsStreamsWhereCloseRangeIsRefused) {
    EXPECT_EQ(zv::test::exit_code_in_fork([&] { return child_sees_only_its_streams(); }), 0)
        << "11 no filter, 13 close_range not refused, 14 no start, 15 more descriptors";
}

// Helpers are found on PATH's absolute entries only: an empty or relative entry (the folder the
// program stands in) is passed over.
TEST(CallTree, ProgramsAreFoundOnAbsolutePathEntriesOnly) {
    zv::test::TempDir tmp;
    const fs::path fake = tmp.path() / "zv-helper-probe";
    std::ofstream(fake) << "#!/bin/sh\n";
    fs::permissions(fake, fs::perms::owner_all);
    const auto old_cwd = fs::current_path();
    const char* old_path = ::getenv("PATH");
    const std::string saved = old_path ? old_path : "";
    fs::current_path(tmp.path());
    struct Cases {
        const char* path;
        bool found;
    } cases[] = {{":/usr/bin", false}, {".:/usr/bin", false}, {"/usr/bin:", false}};
    for (const auto& c : cases) {
        ::setenv("PATH", c.path, 1);
        EXPECT_EQ(bool(find_program("zv-helper-probe")), c.found) << c.path;
    }
    ::setenv("PATH", (tmp.path().string() + ":/usr/bin").c_str(), 1);
    auto found = find_program("zv-helper-probe");
    EXPECT_TRUE(found && *found == fake.string());
    ::setenv("PATH", saved.c_str(), 1);
    fs::current_path(old_cwd);
}

}  // namespace

namespace {

// How many processes run whose command line is exactly `words` (NUL-separated as /proc gives it).
int running_with_cmdline(const std::string& words) {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (line == words && runs(static_cast<pid_t>(std::stoi(name)))) ++n;
    }
    return n;
}

int wait_until_none(const std::string& words) {
    int left = running_with_cmdline(words);
    for (int i = 0; i < 500 && left > 0; ++i) {
        std::this_thread::sleep_for(20ms);
        left = running_with_cmdline(words);
    }
    return left;
}

// A shell that starts `n` sleeps of `title` seconds in the background, then says so in `up`.
std::string fan_out(int n, const std::string& title, const fs::path& up) {
    return "i=0; while [ $i -lt " + std::to_string(n) + " ]; do sleep " + title +
           " & i=$((i+1)); done; echo up > '" + up.string() + "'";
}

}  // namespace

// A fan-out of a thousand children of one shell ends like one child: every child list is read to
// its end (a thousand numbers are far more than one read of it gives), at the command's end (and
// the answer counts them all), on a cancel, and by the keeper when the program is killed outright.
TEST(CallTree, AWideFanOutEndsLikeOne) {
    zv::test::TempDir tmp;
    constexpr int kChildren = 1000;
    {
        SCOPED_TRACE("the command's end");
        const std::string title = "3171";
        std::vector<std::string> left;
        GroupRunOptions o;
        o.lifeline = true;
        o.left_running = &left;
        auto r = run_in_group(lifeline_shell_argv(fan_out(kChildren, title, tmp / "end")), o);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(left.size(), static_cast<std::size_t>(kChildren));
        if (!left.empty()) EXPECT_EQ(left.front(), "sleep " + title);
        EXPECT_EQ(wait_until_none(std::string("sleep\0", 6) + title + '\0'), 0);
    }
    {
        SCOPED_TRACE("a cancel");
        const std::string title = "3172";
        zv::CancelFlag cancel;
        std::thread t([&] {
            for (int i = 0; i < 3000 && !fs::exists(tmp / "cancel"); ++i)
                std::this_thread::sleep_for(10ms);
            cancel.cancel();
        });
        GroupRunOptions o;
        o.lifeline = true;
        o.cancel = &cancel;
        (void)run_in_group(
            lifeline_shell_argv(fan_out(kChildren, title, tmp / "cancel") + "; sleep 300"), o);
        t.join();
        EXPECT_EQ(wait_until_none(std::string("sleep\0", 6) + title + '\0'), 0);
    }
    {
        SCOPED_TRACE("the program killed outright");
        const std::string title = "3173";
        pid_t program = ::fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            auto job = start_as_job(fan_out(kChildren, title, tmp / "killed") + "; sleep 300");
            if (!job) ::_exit(2);
            ::pause();
            ::_exit(0);
        }
        for (int i = 0; i < 3000 && !fs::exists(tmp / "killed"); ++i)
            std::this_thread::sleep_for(10ms);
        ::kill(program, SIGKILL);
        ::waitpid(program, nullptr, 0);
        EXPECT_EQ(wait_until_none(std::string("sleep\0", 6) + title + '\0'), 0);
    }
}

namespace {

// Runs `body` in a forked copy as an ordinary account (`uid`, when the test runs as root): /proc
// rights are then what they are for a user's processes. 77 when that account cannot run this
// test's executable (it lies in a folder closed to it).
int as_ordinary_user(const std::function<int()>& body, uid_t uid = 65534) {
    return zv::test::exit_code_in_fork([&] {
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
            return 76;
        if (::chdir("/") != 0 || ::access("/proc/self/exe", X_OK) != 0) return 77;
        return body();
    });
}

}  // namespace

// A keeper's lifeline and status are its own: a command below it cannot open them through
// /proc/<keeper>/fd (the lifeline held open would outlive the program; a record written there
// would report another code), so the code reported is the command's.
TEST(CallTree, AKeepersLifelineAndStatusAreItsOwn) {
    const int code = as_ordinary_user([] {
        std::string said;
        GroupRunOptions o;
        o.lifeline = true;
        o.on_output = [&](int, std::string_view piece) { said += piece; };
        auto r = run_in_group(
            lifeline_shell_argv("( : 9>/proc/$PPID/fd/3 ) 2>/dev/null && echo opened-lifeline; "
                                "( printf 'x0\\n' >/proc/$PPID/fd/4 ) 2>/dev/null && echo "
                                "wrote-status; exit 7"),
            o);
        if (!r) return 10;
        if (said.find("opened-lifeline") != std::string::npos) return 11;
        if (said.find("wrote-status") != std::string::npos) return 12;
        return r->code == 7 ? 0 : 13;
    });
    if (code == 77) GTEST_SKIP() << "an ordinary account cannot run this test's executable here";
    EXPECT_EQ(code, 0) << "76 no ordinary account, 10 the command did not run, 11 it opened its "
                          "keeper's lifeline, 12 it wrote its keeper's status, 13 another code "
                          "was reported";
}

// A keeper that cannot fork its command (the account's limit on processes reached) says so: the
// run fails with the reason, never a bare exit code 127.
TEST(CallTree, AKeeperThatCannotStartItsCommandSaysWhy) {
    // An account of its own, which nothing else runs as: its one process (this copy) and room for
    // one more, the keeper, but not the keeper's command.
    if (::geteuid() != 0) GTEST_SKIP() << "needs an account of its own (run as root)";
    const int code = as_ordinary_user(
        [] {
            rlimit limit{2, 2};
            if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return 10;
            GroupRunOptions o;
            o.lifeline = true;
            auto r = run_in_group(lifeline_shell_argv("true"), o);
            if (r) return 11;
            if (r.error().kind != RunFailure::StartFailed) return 12;
            const auto& why = r.error().message;
            if (why.find("could not be started") == std::string::npos ||
                why.find("ulimit -u") == std::string::npos)
                return 13;
            return 0;
        },
        61713);
    if (code == 77) GTEST_SKIP() << "an ordinary account cannot run this test's executable here";
    EXPECT_EQ(code, 0) << "76 no ordinary account, 10 no limit set, 11 the run succeeded, 12 "
                          "another failure, 13 the reason is not said";
}

// Run by AKeeperStartsThroughTheDynamicLoader only: a command below its keeper, from a process
// started through the loader.
TEST(CallTree, LoaderStartHelper) {
    if (!std::getenv("ZV_LOADER_HELPER")) GTEST_SKIP() << "started by the loader test only";
    std::string said;
    GroupRunOptions o;
    o.lifeline = true;
    o.on_output = [&](int, std::string_view piece) { said += piece; };
    auto r = run_in_group(lifeline_shell_argv("echo kept-command-ran"), o);
    std::printf("[%s|%d]\n", said.c_str(), r ? r->code : -1);
}

// Started through the dynamic loader ("ld.so program", as a program kept on a noexec mount is),
// /proc/self/exe is the loader: the keeper is started through it again, and the command runs.
TEST(CallTree, AKeeperStartsThroughTheDynamicLoader) {
    std::string loader;
    {
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);)
            if (auto at = line.find("/ld-linux"); at != std::string::npos) {
                loader = line.substr(line.find('/'));
                break;
            }
    }
    if (loader.empty()) GTEST_SKIP() << "no dynamic loader mapped";
    const auto self = fs::read_symlink("/proc/self/exe").string();
    RunOptions ro;
    ro.spawn.env = {{"ZV_LOADER_HELPER", "1"}};
    ro.spawn.memory = 0;
    ro.timeout = 60s;
    auto r = run_capture({loader, self, "--gtest_filter=CallTree.LoaderStartHelper"}, ro);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NE(r->out.find("[kept-command-ran\n|0]"), std::string::npos) << r->out << r->err;
}
