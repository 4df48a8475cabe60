// A crash while the interface owns the terminal, in a real pty: the terminal is back in its
// normal modes, the log holds the "Panic: " line and the process ends with status 101.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"

namespace {

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
    return out;
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(Panic, RestoresTheTerminalLogsAndExits101) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is not installed";
    zv::test::TempDir dir;
    const std::string sock = "zv-panic-" + std::to_string(getpid());
    const std::string done = sock + "-done";
    const auto driver =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zv_panic_driver";
    ASSERT_TRUE(std::filesystem::exists(driver)) << driver;
    const auto logs = dir.path() / "logs";
    const auto status = dir.path() / "status";
    const auto stty = dir.path() / "stty";
    const std::string script = driver.string() + " " + logs.string() +
                               " 2>/dev/null; echo \\$? > " + status.string() + "; stty -a > " +
                               stty.string() + "; tmux wait-for -S " + done + "; sleep 60";
    auto tmux = [&](const std::string& args) {
        return run("tmux -L " + sock + " " + args + " 2>&1");
    };
    tmux("-f /dev/null new-session -d -s s -x 80 -y 24 \"" + script + "\"");
    const int waited = std::system(("timeout 30 tmux -L " + sock + " wait-for " + done).c_str());
    const std::string modes = tmux("display -p -t s '#{alternate_on} #{cursor_flag}'");
    tmux("kill-server");
    ASSERT_EQ(waited, 0) << "the driver did not end";

    EXPECT_EQ(slurp(status), "101\n");
    EXPECT_EQ(modes, "0 1\n") << "alternate screen left, cursor shown";
    const std::string tty = slurp(stty);
    EXPECT_NE(tty.find(" icanon"), std::string::npos) << tty;
    EXPECT_NE(tty.find(" echo "), std::string::npos) << tty;

    std::string log;
    for (const auto& e : std::filesystem::directory_iterator(logs)) log += slurp(e.path());
    EXPECT_NE(log.find("Panic: panicked at <unknown>:\nworker failed"), std::string::npos) << log;
}
