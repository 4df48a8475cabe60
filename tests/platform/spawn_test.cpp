// The one spawn point: no other place in the sources starts a process; every launcher's child is
// in a session of its own with no controlling terminal, even when this program has one (a real
// pty here), so it cannot open /dev/tty; the program's own helpers run under the memory bound and
// fail naming it, while the user's commands keep the user's limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/group_run.hpp"
#include "platform/guarded_group.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace zv::platform {
namespace {
namespace fs = std::filesystem;

TEST(SpawnPoint, NoOtherPlaceStartsAProcess) {
    const char* root = std::getenv("ZV_SOURCE_DIR");
    if (!root) GTEST_SKIP() << "ZV_SOURCE_DIR is not set (run through ctest)";
    // Calls that start a process, however spelled: only the spawn point may make them.
    const std::regex call(
        R"((^|[^\w.>:])(::)?(posix_spawnp?|fork|vfork|clone3?|execv|execvp|execvpe|execve|execl|execlp|execle|fexecve|popen)\s*\(|(^|[^\w:])(std)?::system\s*\(|SYS_clone|SYS_execve)");
    const fs::path door = fs::path(root) / "src/platform/spawn_setup.cpp";
    std::vector<std::string> found;
    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(root) / "src")) {
        auto ext = e.path().extension();
        if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".c"))
            continue;
        ++files;
        if (e.path() == door) continue;
        std::ifstream in(e.path());
        std::string line;
        for (int n = 1; std::getline(in, line); ++n) {
            auto code = line.substr(0, line.find("//"));
            if (std::regex_search(code, call))
                found.push_back(e.path().string() + ":" + std::to_string(n) + ": " + line);
        }
    }
    EXPECT_GT(files, 100);
    std::string all;
    for (const auto& f : found) all += f + "\n";
    EXPECT_TRUE(found.empty()) << "a process started beside the spawn point:\n" << all;
}

// The probe each launcher runs: the session it is in beside its own pid, its terminal number
// (0: none), and whether /dev/tty opens.
constexpr const char* kProbe =
    "set -- $(cat /proc/$$/stat); [ \"$6\" = \"$$\" ] && echo own-session; echo tty=$7; "
    "if (: >/dev/tty) 2>/dev/null; then echo tty-opened; else echo tty-refused; fi";

std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
}

// Run in a copy of this executable that leads a session whose controlling terminal is a pty:
// writes what each launcher's child saw to the file named by ZV_SPAWN_PROBE_OUT.
TEST(SpawnPointChild, ProbesEveryLauncher) {
    const char* out_path = std::getenv("ZV_SPAWN_PROBE_OUT");
    if (!out_path) GTEST_SKIP() << "started by SpawnPoint.ChildrenGetNoTerminal only";
    std::ofstream out(out_path);
    // The control: this process itself has the terminal.
    int self = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    out << "parent:" << (self >= 0 ? "tty-opened" : "tty-refused") << "\n";
    if (self >= 0) ::close(self);

    auto r = run_capture({"sh", "-c", kProbe});
    out << "run_capture:" << (r ? r->out : "failed") << "\n";

    std::string grouped;
    GroupRunOptions g;
    g.on_output = [&](int stream, std::string_view piece) {
        if (stream == 0) grouped.append(piece);
    };
    auto gr = run_in_group({"sh", "-c", kProbe}, g);
    out << "run_in_group:" << (gr ? grouped : "failed") << "\n";

    GuardedGroupOptions lifeline;
    lifeline.lifeline = true;
    auto guarded = GuardedGroup::spawn(lifeline_shell_argv(kProbe), lifeline);
    std::string seen = guarded ? read_all(guarded->stdout_fd()) : "failed";
    if (guarded) guarded->finish();
    out << "guarded:" << seen << "\n";
}

TEST(SpawnPoint, ChildrenGetNoTerminal) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    test::TempDir dir;
    const auto out = dir / "probe.txt";
    const std::string env_out = "ZV_SPAWN_PROBE_OUT=" + out.string();
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    env_strings.push_back(env_out);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* argv[] = {"test_platform", "--gtest_filter=SpawnPointChild.*", nullptr};

    pid_t pid = ::fork();
    if (pid == 0) {
        // A session whose controlling terminal is the pty, as the program's is in a terminal.
        ::setsid();
        int tty = ::open(slave.c_str(), O_RDWR);
        if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(90);
        ::dup2(tty, 0);
        ::dup2(tty, 1);
        ::dup2(tty, 2);
        ::execve("/proc/self/exe", const_cast<char* const*>(argv), envp.data());
        ::_exit(91);
    }
    ASSERT_GT(pid, 0);
    // The pty's output is read so the child never blocks on it.
    std::thread drain([master] { read_all(master); });
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    drain.join();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto seen = test::read_file(out);
    EXPECT_NE(seen.find("parent:tty-opened"), std::string::npos) << seen;
    for (const char* launcher : {"run_capture:", "run_in_group:", "guarded:"}) {
        auto at = seen.find(launcher);
        ASSERT_NE(at, std::string::npos) << launcher << "\n" << seen;
        auto part = seen.substr(at, seen.find("tty-", at) + 12 - at);
        EXPECT_NE(part.find("own-session\ntty=0\ntty-refused"), std::string::npos)
            << launcher << "\n"
            << seen;
    }
}

// Run in a copy of this executable by the test below: asks for 3 GB at once, and says so as a C++
// program does when it cannot have it.
TEST(SpawnPointChild, WantsThreeGigabytes) {
    if (!std::getenv("ZV_SPAWN_GREEDY")) GTEST_SKIP() << "started by the memory bound test only";
    try {
        std::vector<char> block(std::size_t(3) << 30, 'x');
        std::printf("%d\n", block[12345]);
    } catch (const std::bad_alloc&) {
        std::fputs("terminate called after throwing an instance of 'std::bad_alloc'\n", stderr);
        std::_Exit(1);
    }
}

// A helper that wants more than the bound fails with the bound named; the user's runs keep the
// user's limits.
TEST(SpawnPoint, TheProgramsHelpersRunUnderTheMemoryBound) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (A sanitized copy of this program cannot start under a data bound: its shadow memory.)
    RunOptions ro;
    ro.spawn.env = {{"ZV_SPAWN_GREEDY", "1"}};
    auto r =
        run_capture({"/proc/self/exe", "--gtest_filter=SpawnPointChild.WantsThreeGigabytes"}, ro);
    ASSERT_FALSE(r) << r->out << r->err;
    EXPECT_EQ(r.error().kind, RunFailure::MemoryLimit);
    EXPECT_NE(r.error().message.find("exe needed more than 2048 MB: terminate called"),
              std::string::npos)
        << r.error().message;
#endif
    if (kChildMemory == 0) GTEST_SKIP() << "a sanitized build leaves the bound off";
    // The bound as a child sees it, and none for a run of the user's.
    auto limit = run_capture({"sh", "-c", "ulimit -d"});
    ASSERT_TRUE(limit);
    EXPECT_EQ(limit->out, std::to_string(kChildMemory / 1024) + "\n");
    RunOptions user;
    user.spawn.memory = 0;
    auto mine = run_capture({"sh", "-c", "ulimit -d"}, user);
    ASSERT_TRUE(mine);
    rlimit own{};
    ::getrlimit(RLIMIT_DATA, &own);
    EXPECT_EQ(mine->out, own.rlim_cur == RLIM_INFINITY
                             ? std::string("unlimited\n")
                             : std::to_string(own.rlim_cur / 1024) + "\n");
}

}  // namespace
}  // namespace zv::platform
