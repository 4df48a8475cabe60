// A crash while the interface owns the terminal, in a real pty: the terminal is back in its
// normal modes, the log holds the "Panic: " line and the process ends with status 101.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"
#include "support/tmux.hpp"

namespace {

using zv::test::read_file;

}  // namespace

TEST(Panic, RestoresTheTerminalLogsAndExits101) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    zv::test::TempDir dir;
    zv::test::TmuxServer t("zv-panic");
    const std::string done = t.sock + "-done";
    const auto driver =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zv_panic_driver";
    ASSERT_TRUE(std::filesystem::exists(driver)) << driver;
    const auto logs = dir.path() / "logs";
    const auto status = dir.path() / "status";
    const auto stty = dir.path() / "stty";
    // The status is saved straight after the driver, since the next command would overwrite $?.
    // stty then records the modes the driver left behind, and the signal comes after both files
    // are written. The final sleep keeps the pane alive so that its screen state can still be
    // queried.
    const std::string script = driver.string() + " " + logs.string() + " 2>/dev/null; echo $? > " +
                               status.string() + "; stty -a > " + stty.string() +
                               "; tmux wait-for -S " + done + "; sleep 60";
    t.start(script, 80, 24);
    // A driver that hangs makes timeout end the wait with a non-zero status. That status is
    // asserted after kill-server, so a failure does not leave the tmux server running.
    const int waited = std::system(("timeout 30 tmux -L " + t.sock + " wait-for " + done).c_str());
    const std::string modes = t.tmux("display -p -t s '#{alternate_on} #{cursor_flag}'");
    t.tmux("kill-server");
    ASSERT_EQ(waited, 0) << "the driver did not end";

    EXPECT_EQ(read_file(status), "101\n");
    EXPECT_EQ(modes, "0 1\n") << "alternate screen left, cursor shown";
    const std::string tty = read_file(stty);
    // stty prints a disabled mode with a leading minus, so the blank before the name tells
    // "icanon" from "-icanon". The blank after "echo" also rules out longer names such as "echoe".
    EXPECT_NE(tty.find(" icanon"), std::string::npos) << tty;
    EXPECT_NE(tty.find(" echo "), std::string::npos) << tty;

    std::string log;
    // The log file's name contains a date, so every file in the folder is read instead of guessing
    // the name.
    for (const auto& e : std::filesystem::directory_iterator(logs)) log += read_file(e.path());
    EXPECT_NE(log.find("Panic: panicked at <unknown>:\nworker failed"), std::string::npos) << log;
}
