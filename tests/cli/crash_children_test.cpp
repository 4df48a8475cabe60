// Children never outlive the program: when it dies through the panic hook or a fatal signal,
// every process group it started (piped child, guarded group, shell command, a job below its
// keeper) is killed, the grandchildren in them too.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How many processes of the group still run (zombies waiting for a reaper do not count).
int live_in_group(pid_t pgid) {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;  // not a process
        std::string stat;
        try {
            std::ifstream in(e.path() / "stat");
            stat.assign(std::istreambuf_iterator<char>(in), {});
        } catch (const std::exception&) {
            continue;  // the process ended while it was read: it no longer runs
        }
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 &&
            pgrp == pgid && state != 'Z')
            ++n;
    }
    return n;
}

std::string first_line(int fd, std::chrono::milliseconds limit) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char c;
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (::read(fd, &c, 1) != 1) break;
        got += c;
    }
    return got;
}

}  // namespace

TEST(CrashChildren, EveryGroupDiesWithTheProgram) {
    const auto driver =
        fs::read_symlink("/proc/self/exe").parent_path() / "zv_crash_children_driver";
    ASSERT_TRUE(fs::exists(driver)) << driver;
    for (const std::string mode : {"panic", "signal"}) {
        SCOPED_TRACE(mode);
        zv::platform::SpawnOptions so;
        so.pipe_stdin = true;
        so.pipe_stderr = false;
        auto d = zv::platform::Child::spawn({driver.string(), mode}, so);
        ASSERT_TRUE(d.ok()) << d.error();
        // The bound only keeps a broken driver from hanging the test (a loaded start is slow).
        std::istringstream line(first_line(d->stdout_fd(), 120s));
        std::vector<pid_t> groups;
        for (pid_t g; line >> g;) groups.push_back(g);
        if (groups.size() != 4u) {
            // Say how the driver ended, so a failure here can be told apart from a slow start.
            auto early = d->wait_for(2s);
            FAIL() << "driver printed '" << line.str() << "'; exit code "
                   << (early ? std::to_string(early->code) : std::string("(still running)"))
                   << ", signal " << (early ? std::to_string(early->signal) : std::string("-"));
        }
        for (pid_t g : groups) EXPECT_GE(live_in_group(g), 2) << "leader and grandchild of " << g;

        if (mode == "signal")
            ::kill(d->pid(), SIGTERM);
        else
            ASSERT_EQ(::write(d->stdin_fd(), "\n", 1), 1);
        auto status = d->wait_for(120s);
        ASSERT_TRUE(status) << "the driver did not end";
        if (mode == "panic")
            EXPECT_EQ(status->code, 101);
        else
            EXPECT_EQ(status->signal, SIGTERM);

        // The kills were sent before the program ended; their effect needs a moment.
        auto deadline = std::chrono::steady_clock::now() + 2s;
        auto left = [&] {
            int n = 0;
            for (pid_t g : groups) n += live_in_group(g);
            return n;
        };
        while (left() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(left(), 0);
        for (pid_t g : groups) ::kill(-g, SIGKILL);  // nothing left behind by a failure
    }
}
