// The process layer: argument vectors, captured streams, start failures, and kills that reach
// the whole process group.
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"

using namespace zv::platform;

namespace {
// True while a process exists and is not a zombie.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

pid_t read_pid_from_fifo(const std::filesystem::path& fifo) {
    std::ifstream in(fifo);  // blocks until the child opens it for writing
    pid_t pid = 0;
    in >> pid;
    return pid;
}
}  // namespace

TEST(Process, CapturesBothStreamsFeedsInputAndPassesArgumentsVerbatim) {
    RunOptions o;
    o.input = "from stdin";
    auto r = run_capture({"sh", "-c", "cat; printf '%s|' \"$@\"; echo oops >&2; exit 3", "sh",
                          "a b", "$HOME", ";rm -rf x"},
                         o);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out, "from stdina b|$HOME|;rm -rf x|");
    EXPECT_EQ(r->err, "oops\n");
    EXPECT_EQ(r->status.code, 3);
    EXPECT_FALSE(r->status.success());
}

TEST(Process, MissingProgramIsAStartFailureWithTheSystemText) {
    auto r = run_capture({"zv-no-such-program-here"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, RunFailure::StartFailed);
    EXPECT_NE(r.error().message.find("No such file or directory"), std::string::npos);
}

TEST(Process, TimeOutKillsTheWholeGroup) {
    zv::test::TempDir t;
    auto fifo = t / "pid";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    pid_t grandchild = 0;
    std::thread reader([&] { grandchild = read_pid_from_fifo(fifo); });
    RunOptions o;
    o.timeout = std::chrono::milliseconds(1000);
    o.spawn.env = {{"FIFO", fifo.string()}};
    auto r = run_capture({"sh", "-c", "sleep 1000 & echo $! > \"$FIFO\"; wait"}, o);
    // A shell stopped before it reached the echo (a loaded machine) must not leave the reader
    // waiting for a writer for ever: a writer that writes nothing lets it go.
    if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
    reader.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, RunFailure::TimedOut);
    ASSERT_GT(grandchild, 0);
    // The grandchild got SIGKILL with its group; it may linger as a zombie until it is reaped.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (alive(grandchild) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(alive(grandchild));
}

TEST(Process, DroppingAChildKillsAndReapsIt) {
    pid_t pid;
    {
        auto c = Child::spawn({"sleep", "1000"});
        ASSERT_TRUE(c.ok());
        pid = c->pid();
        EXPECT_FALSE(c->try_wait().has_value());
    }
    EXPECT_NE(::kill(pid, 0), 0);  // reaped: the pid is gone
}

// A caller's bound (the decoder child's resident memory, say) is asked about the running child
// and ends its whole group once it says so.
TEST(Process, ACallersStopEndsTheGroup) {
    RunOptions o;
    o.timeout = std::chrono::seconds(120);
    o.check_every = std::chrono::milliseconds(10);
    pid_t seen = 0;
    o.stop_when = [&](pid_t pid) {
        seen = pid;
        std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
        std::string first;
        std::getline(cmdline, first, '\0');
        return first == "sleep";  // once the shell has become the long sleep
    };
    RunOutput partial;
    o.partial = &partial;
    auto r = run_capture({"sh", "-c", "exec sleep 1000"}, o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, RunFailure::Stopped);
    EXPECT_EQ(partial.status.signal, SIGKILL);
    ASSERT_GT(seen, 0);
    EXPECT_FALSE(alive(seen));
}
