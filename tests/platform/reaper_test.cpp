// The reaper: children nobody waits for are collected as they end, and a child whose owner waits
// for it keeps its exit status. Run in forked processes of their own.
#include "platform/reaper.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard.hpp"
#include "platform/guarded_group.hpp"
#include "platform/process.hpp"
#include "support/forked.hpp"

namespace {

using namespace std::chrono_literals;

// This process's children that have ended and not been reaped.
int zombie_children() {
    int zombies = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream list(task.path() / "children");
        long pid;
        while (list >> pid) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            auto close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
                ++zombies;
        }
    }
    return zombies;
}

int reaper_run() {
    using namespace zv::platform;
    start_reaper();
    // Owners wait for their own children while the reaper looks at every child next to them.
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop) reap_orphans();
    });
    int wrong = 0;
    for (int i = 0; i < 30; ++i) {
        // A guarded shell command, below a keeper that the command's end leaves running.
        auto g = GuardedGroup::spawn(
            lifeline_shell_argv("exit 3"),
            GuardedGroupOptions{.pipe_stdout = false, .pipe_stderr = false, .lifeline = true});
        if (!g) return 11;
        while (!g->leader_ended()) std::this_thread::sleep_for(1ms);
        if (g->finish().code != 3) ++wrong;
        auto c = Child::spawn({"sh", "-c", "exit 7"}, SpawnOptions{});
        if (!c) return 12;
        if (c->wait().code != 7) ++wrong;
    }
    stop = true;
    busy.join();
    if (wrong) return 20 + std::min(wrong, 30);
    // Nothing is left unreaped (a long bound, not a timing).
    for (int i = 0; i < 6000 && zombie_children() > 0; ++i) std::this_thread::sleep_for(10ms);
    return zombie_children() == 0 ? 0 : 60;
}

TEST(Reaper, OrphansAreCollectedAndOwnersKeepTheirExitStatus) {
    EXPECT_EQ(zv::test::exit_code_in_fork([&] { return reaper_run(); }), 0)
        << "11/12: no spawn, 2x: x owners got a wrong status, 60: zombies left";
}

// A clipboard helper's status reaches the copy that started it while the reaper collects
// orphans beside it: a helper that fails (no display) gives way to the next one every time.
int clipboard_run(const std::string& dir) {
    using namespace zv::platform;
    start_reaper();
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop) reap_orphans();
    });
    ClipboardOptions opt;
    opt.terminal_fd = -1;
    const std::string failing = dir + "/no-display-copy", taking = dir + "/taking-copy";
    const std::string out = dir + "/out";
    opt.commands = {{failing}, {taking}};
    int wrong = 0;
    for (int i = 0; i < 40; ++i) {
        std::filesystem::remove(out);
        auto used = copy_to_clipboard("text " + std::to_string(i), opt);
        std::ifstream f(out);
        std::string got;
        std::getline(f, got);
        if (used != taking || got != "text " + std::to_string(i)) ++wrong;
    }
    stop = true;
    busy.join();
    return wrong ? 20 + std::min(wrong, 40) : 0;
}

TEST(Reaper, AClipboardHelpersStatusIsTakenByItsCopyNotTheReaper) {
    auto dir = std::filesystem::temp_directory_path() / ("zv-clip-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto script = [&](const char* name, const std::string& body) {
        auto p = dir / name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    };
    script("no-display-copy", "cat >/dev/null; exit 1");
    script("taking-copy", "cat > '" + (dir / "out").string() + "'");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(clipboard_run(dir.string()));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "2x: x copies reported the failing helper or lost the text";
}

}  // namespace
