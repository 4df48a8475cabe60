// Descendants that left their group come back to the program and end with it. Run in a forked
// process of its own: a subreaper test binary would collect every other test's orphans.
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

#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

bool alive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

// In the forked process: a shell starts a grandchild in a session of its own and is killed with
// its group, as an owner kills a child; the grandchild lives on until end_descendants.
int escaped_grandchild_ends(const std::string& pid_file) {
    if (!zv::platform::become_subreaper()) return 10;
    pid_t sh = ::fork();
    if (sh == 0) {
        ::setpgid(0, 0);
        std::string cmd = "setsid sleep 300 & echo $! > '" + pid_file + "'; wait";
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    pid_t grandchild = 0;
    for (int i = 0; i < 500 && grandchild <= 0; ++i) {
        std::this_thread::sleep_for(10ms);
        std::ifstream(pid_file) >> grandchild;
    }
    if (grandchild <= 0) return 11;
    ::kill(-sh, SIGKILL);
    ::waitpid(sh, nullptr, 0);
    std::this_thread::sleep_for(50ms);
    if (!alive(grandchild)) return 12;  // the group kill alone must not have reached it
    if (zv::platform::end_descendants(2s) != 0) return 13;
    if (alive(grandchild)) return 14;  // killed and reaped: no zombie either
    return 0;
}

TEST(Descendants, AGrandchildThatLeftItsGroupEndsWithTheProgram) {
    zv::test::TempDir tmp;
    std::string pid_file = (tmp.path() / "grandchild.pid").string();
    pid_t p = ::fork();
    ASSERT_GE(p, 0);
    if (p == 0) ::_exit(escaped_grandchild_ends(pid_file));
    int status = 0;
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no subreaper, 11 no grandchild, 12 the group kill "
                                         "reached it, 13 descendants left, 14 still there";
}

}  // namespace
