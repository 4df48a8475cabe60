// The reaper: orphans that come back to the program are collected as they end, and a child whose
// owner waits for it keeps its exit status. Run in a forked process of its own: a subreaper test
// binary would collect every other test's orphans.
#include "platform/reaper.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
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
#include "platform/descendants.hpp"
#include "platform/guarded_group.hpp"
#include "platform/live_groups.hpp"
#include "platform/process.hpp"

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
    if (!become_subreaper()) return 10;
    start_reaper();
    // Owners wait for their own children while the reaper is busy with orphans next to them.
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop) reap_orphans();
    });
    int wrong = 0;
    for (int i = 0; i < 30; ++i) {
        // A guarded shell command leaves its watcher behind as an orphan when it ends.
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
    // Every orphan is collected without anyone asking (a long bound, not a timing).
    for (int i = 0; i < 6000 && zombie_children() > 0; ++i) std::this_thread::sleep_for(10ms);
    return zombie_children() == 0 ? 0 : 60;
}

TEST(Reaper, OrphansAreCollectedAndOwnersKeepTheirExitStatus) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(reaper_run());
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10: no subreaper, 11/12: no spawn, 2x: x owners got a wrong status, 60: zombies left";
}

// The state letter of /proc/<pid>/stat; 0 when the process is gone.
char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// A command that left its session (`setsid`) is ended by the watcher as well when this program
// goes without a word: the watcher was told the session's id, and the lifeline closing stands for
// the program being killed.
TEST(Watcher, EndsTheSessionsItWasToldOf) {
    using namespace zv::platform;
    char dir_template[] = "/tmp/zv-watcher-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string pid_file = std::string(dir_template) + "/pid";
    int life[2];
    ASSERT_EQ(::pipe2(life, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, life[0], 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // a group of its own
    posix_spawnattr_setpgroup(&attr, 0);
    auto argv_strings =
        lifeline_shell_argv("setsid sleep 300 & echo $! > '" + pid_file + "'; sleep 300");
    std::vector<char*> argv;
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t shell = -1;
    ASSERT_EQ(::posix_spawnp(&shell, "sh", &fa, &attr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(life[0]);

    pid_t left = 0;
    for (int i = 0; i < 1000 && left <= 0; ++i) {
        std::ifstream in(pid_file);
        if (!(in >> left)) left = 0;
        if (left <= 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(left, 0);
    for (int i = 0; i < 1000 && ::getsid(left) != left; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(::getsid(left), left) << "the command did not leave the session";
    track_lifeline(life[1]);
    announce_sessions();
    untrack_lifeline(life[1]);
    ::close(life[1]);

    // The watcher ends its group, the shell with it (a long bound, not a timing).
    for (int i = 0; i < 1000 && ::waitpid(shell, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    if (::kill(shell, 0) == 0) {
        ADD_FAILURE() << "the watcher did not end its group";
        ::kill(-shell, SIGKILL);
        ::waitpid(shell, nullptr, 0);
    }
    // The command in its own session ends too (a long bound, not a timing).
    for (int i = 0; i < 1000; ++i) {
        char st = process_state(left);
        if (st == 0 || st == 'Z') break;
        std::this_thread::sleep_for(10ms);
    }
    char st = process_state(left);
    EXPECT_TRUE(st == 0 || st == 'Z') << "state " << st;
    if (st != 0 && st != 'Z') ::kill(left, SIGKILL);
    std::filesystem::remove_all(dir_template);
}

// A program killed outright after the command that left its session had ended: the keeper the
// program started for that session ends it. The program is a forked process of this test.
TEST(Watcher, TheKeeperEndsSessionsThatOutlivedTheirCommand) {
    using namespace zv::platform;
    char dir_template[] = "/tmp/zv-keeper-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string pid_file = std::string(dir_template) + "/pid";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        ::close(ready[0]);
        if (!become_subreaper()) ::_exit(10);
        auto c = Child::spawn(
            {"sh", "-c",
             "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! > '" + pid_file + "'"},
            SpawnOptions{});
        if (!c || c->wait().code != 0) ::_exit(11);
        // `$!` is known before the command has left the session.
        pid_t sleeper = 0;
        std::ifstream(pid_file) >> sleeper;
        for (int i = 0; i < 1000 && (sleeper <= 0 || ::getsid(sleeper) != sleeper); ++i)
            std::this_thread::sleep_for(10ms);
        announce_sessions();
        if (::write(ready[1], "x", 1) != 1) ::_exit(12);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char b = 0;
    ASSERT_EQ(::read(ready[0], &b, 1), 1) << "the program did not get ready";
    ::close(ready[0]);
    pid_t left = 0;
    std::ifstream(pid_file) >> left;
    ASSERT_GT(left, 0);
    EXPECT_EQ(::getsid(left), left);
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    for (int i = 0; i < 1000; ++i) {
        char st = process_state(left);
        if (st == 0 || st == 'Z') break;
        std::this_thread::sleep_for(10ms);
    }
    char st = process_state(left);
    EXPECT_TRUE(st == 0 || st == 'Z') << "state " << st;
    if (st != 0 && st != 'Z') ::kill(left, SIGKILL);
    std::filesystem::remove_all(dir_template);
}

// A clipboard helper's status reaches the copy that started it while the reaper collects
// orphans beside it: a helper that fails (no display) gives way to the next one every time.
int clipboard_run(const std::string& dir) {
    using namespace zv::platform;
    if (!become_subreaper()) return 10;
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
        << "10: no subreaper, 2x: x copies reported the failing helper or lost the text";
}

}  // namespace
