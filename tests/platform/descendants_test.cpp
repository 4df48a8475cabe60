// The program's end takes what it started and what those started, whatever group or session a
// part moved to, and nothing a wrapper left it: not the wrapper's job, nor a process that job
// starts later. A process is held by a pidfd, or, where the kernel refuses pidfds, by its number
// and start time, never signalled once the number is someone else's. Run in forked processes.
#include "platform/descendants.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "support/forked.hpp"
#include "support/process_tree.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

using zv::test::pid_in;
using zv::test::runs;

pid_t start_shell(const std::string& cmd) {
    pid_t sh = ::fork();
    if (sh == 0) {
        ::setpgid(0, 0);
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return sh;
}

// In the forked process, as the program is: a wrapper's job it found at its start, which starts
// a process in a session of its own only later, and a child of its own whose grandchild left its
// group and session.
int the_end_takes_only_what_the_program_started(const std::string& dir) {
    const pid_t wrapper_job =
        start_shell("sleep 0.3; setsid -f sh -c 'echo $$ > \"" + dir + "/late.tmp\"; mv \"" + dir +
                    "/late.tmp\" \"" + dir + "/late.pid\"; exec sleep 300'; sleep 300");
    zv::platform::note_inherited_children();
    const pid_t own = start_shell("setsid sleep 300 & echo $! > '" + dir + "/own.pid'; wait");
    const pid_t late = pid_in(dir + "/late.pid");
    const pid_t grandchild = pid_in(dir + "/own.pid");
    if (late <= 0 || grandchild <= 0) return 11;
    for (int i = 0; i < 500 && ::getsid(grandchild) != grandchild; ++i)
        std::this_thread::sleep_for(10ms);
    if (zv::platform::end_descendants(2s) != 0) return 13;
    int code = 0;
    if (runs(grandchild) || runs(own))
        code = 14;
    else if (!runs(wrapper_job))
        code = 15;
    else if (!runs(late))
        code = 16;
    ::kill(-wrapper_job, SIGKILL);
    ::kill(late, SIGKILL);
    return code;
}

TEST(Descendants, TheEndTakesWhatTheProgramStartedAndSparesAWrappersJobAndItsLateChild) {
    zv::test::TempDir tmp;
    EXPECT_EQ(zv::test::exit_code_in_fork(
                  [&] { return the_end_takes_only_what_the_program_started(tmp.path().string()); }),
              0)
        << "11 nothing started, 13 descendants left, 14 the program's own still runs, 15 the "
           "wrapper's job was ended, 16 the wrapper's late child was ended";
}

// Held by number (no pidfd): a signal reaches the process only while the number is still the
// one taken (its start time); a process the number names later is never signalled.
TEST(Descendants, AProcessHeldByItsNumberIsSignalledOnlyWhileItIsTheSameOne) {
    using namespace zv::platform;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    proc::Held h;
    ASSERT_TRUE(proc::hold(child, ::getpid(), &h));
    proc::drop(h);
    ASSERT_TRUE(proc::hold(child, ::getpid(), &h));
    HeldProcess by_number{h.pid, -1, h.start};
    // The same number, started at another time: someone else's process.
    HeldProcess reused{h.pid, -1, h.start + 1};
    EXPECT_FALSE(proc::send(reused, SIGKILL));
    EXPECT_TRUE(runs(child));
    EXPECT_FALSE(proc::ended(by_number));
    EXPECT_TRUE(proc::ended(reused));
    EXPECT_TRUE(proc::send(by_number, SIGKILL));
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(proc::send(by_number, 0));
    EXPECT_TRUE(proc::ended(by_number));
    proc::drop(h);
    // A process is taken only under the parent it was found under.
    EXPECT_FALSE(proc::hold(::getpid(), ::getpid(), &h));
}

}  // namespace
