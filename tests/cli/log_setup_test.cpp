// Log outputs: line format, the standard-error filter, the daily file, forwarding, and the
// program's exit statuses as a user sees them.
#include "cli/log_setup.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "runtime/log.hpp"
#include "runtime/log_forward.hpp"
#include "support/temp_dir.hpp"

using namespace zv::cli;
using namespace std::chrono;

namespace {

// Builds a UTC time point from calendar fields. timegm reads the fields as UTC whatever the
// machine's time zone is, where mktime would shift them, and the expected log texts end in Z. A tm
// counts years from 1900 and months from 0, so 2026 and 12 become 126 and 11. The microseconds are
// added last because a time_t holds whole seconds.
system_clock::time_point at(int y, int mo, int d, int h, int mi, int s, int us) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return system_clock::from_time_t(timegm(&tm)) + microseconds(us);
}

// Result of one program run: status is the exit code, or -1 when the command did not end by
// exiting; out holds standard output and standard error merged in the order they were written.
struct Run {
    int status;
    std::string out;
};

// Runs the program through the shell: env is put in front of the command as NAME=value
// assignments, so both arguments are split and expanded by the shell and a value with a blank
// would need quoting.
Run run_program(const std::string& args, const std::string& env) {
    std::string cmd = env + " " + ZV_EXECUTABLE + " " + args + " 2>&1";
    // Closes the pipe should anything throw while the output is collected; the normal path takes
    // the pointer back before the deleter can run.
    std::unique_ptr<FILE, decltype(&pclose)> p(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
    // The wait status is the return value of pclose, which a deleter would drop. Releasing the
    // pointer first keeps the pipe from being closed twice.
    int raw = pclose(p.release());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
}

}  // namespace

TEST(LogLine, FormatWithAndWithoutTarget) {
    auto t = at(2026, 12, 12, 1, 20, 10, 123456);
    EXPECT_EQ(format_log_line(t, spdlog::level::err, "zorvinta", "Zorvinta exited with error: x",
                              false, false),
              "2026-12-12T01:20:10.123456Z ERROR Zorvinta exited with error: x\n");
    // Levels are right-aligned to five columns, so INFO follows two blanks where ERROR follows
    // one. The fourth argument adds the target and a colon, the fifth adds colour.
    EXPECT_EQ(format_log_line(t, spdlog::level::info, "zorvinta", "hi", true, false),
              "2026-12-12T01:20:10.123456Z  INFO zorvinta: hi\n");
    EXPECT_NE(format_log_line(t, spdlog::level::warn, "a", "b", true, true).find("\x1b["),
              std::string::npos);
    EXPECT_EQ(log_file_name(t), "zorvinta.log.2026-12-12");
    // The argument is treated as a NO_COLOR value: unset or empty leaves colour on, a non-empty
    // text turns it off.
    EXPECT_TRUE(colour_enabled(nullptr));
    EXPECT_TRUE(colour_enabled(""));
    EXPECT_FALSE(colour_enabled("1"));
}

TEST(LogFilter, DirectivesAndFallback) {
    std::vector<std::string> notes;
    // An empty filter falls back to errors alone: WARN is refused, ERROR admitted.
    auto f = parse_log_filter("", notes);
    EXPECT_FALSE(f.admits("zorvinta", spdlog::level::warn));
    EXPECT_TRUE(f.admits("zorvinta", spdlog::level::err));

    // A bare level is the default and target=level overrides it for that target and the modules
    // below it. zorvinta_core::engine therefore admits debug, while zorvinta_tui::app stays at
    // warn. most_verbose gives the lowest level over all directives, here debug.
    f = parse_log_filter("warn,zorvinta_core=debug", notes);
    EXPECT_TRUE(notes.empty());
    EXPECT_TRUE(f.admits("zorvinta_core::engine", spdlog::level::debug));
    EXPECT_FALSE(f.admits("zorvinta_tui::app", spdlog::level::info));
    EXPECT_TRUE(f.admits("zorvinta_tui::app", spdlog::level::warn));
    EXPECT_EQ(f.most_verbose(), spdlog::level::debug);

    // An unknown level, an empty target and another unknown level: each bad directive adds one
    // note instead of failing the parse. With none left to apply, the filter is the errors-only
    // fallback again.
    f = parse_log_filter("loud,=x,also=bad", notes);
    EXPECT_EQ(notes.size(), 3u);
    EXPECT_FALSE(f.admits("zorvinta", spdlog::level::warn));
    EXPECT_TRUE(f.admits("zorvinta", spdlog::level::err));
}

// One process-wide installation: the file gets INFO and above, the forwarding channel WARN and
// ERROR except from the browser client, and nothing below ERROR reaches standard error.
TEST(LogOutputs, FileAndForwardingReceiveTheirLevels) {
    zv::test::TempDir dir;
    {
        // Colour on, as when NO_COLOR is unset: only the terminal may get it, never the file.
        auto guard = install_log_outputs({dir.path() / "logs", "", true, true});
        zv::log::get("zorvinta").info("started");
        zv::log::get("zorvinta").debug("hidden");
        zv::log::get("zorvinta_tui::app").warn("careful");
        zv::log::get(zv::log::kBrowserClientTarget).warn("browser noise");
        // An empty message is not forwarded, although its level would qualify; the count of two
        // lines further down depends on this.
        zv::log::get("zorvinta").warn("");
        zv::log::get("zorvinta").error("broken");
    }
    std::string file =
        zv::test::read_file(dir.path() / "logs" / log_file_name(system_clock::now()));
    EXPECT_NE(file.find(" INFO zorvinta: started\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("hidden"), std::string::npos);
    EXPECT_NE(file.find(" WARN zorvinta_tui::app: careful\n"), std::string::npos);
    EXPECT_NE(file.find("browser noise"), std::string::npos);
    EXPECT_NE(file.find("ERROR zorvinta: broken\n"), std::string::npos);
    EXPECT_EQ(file.find('\x1b'), std::string::npos) << file;

    // Of the six messages above two arrive: "started" and "hidden" are below WARN, "browser noise"
    // has the excluded target, and one text is empty. Draining also removes the lines, so a second
    // call returns none.
    auto lines = zv::log::drain_forwarded_logs();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (zv::log::ForwardedLine{"warn", "careful"}));
    EXPECT_EQ(lines[1], (zv::log::ForwardedLine{"error", "broken"}));
    EXPECT_TRUE(zv::log::drain_forwarded_logs().empty());

    // A second channel's lines are lost; the first keeps working.
    auto second = zv::log::log_forward_channel();
    EXPECT_NE(second.try_send({"warn", "lost"}), zv::TrySend::Ok);
}

TEST(LogOutputs, StandardErrorIsSilentWhileTheInterfaceOwnsTheTerminal) {
    zv::test::TempDir dir;
    std::string err;
    {
        auto guard = install_log_outputs({dir.path() / "logs", "", false, false});
        testing::internal::CaptureStderr();
        // While held, an error is dropped from standard error rather than kept for later: it is
        // still absent from the capture after the hold ends, yet the log file has it.
        zv::log::hold_stderr(true);
        zv::log::get("zorvinta_core::engine").error("Engine: provider error: while drawing");
        zv::log::hold_stderr(false);
        zv::log::get("zorvinta_core::engine").error("after the terminal came back");
        std::fflush(stderr);
        err = testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(err.find("while drawing"), std::string::npos) << err;
    EXPECT_NE(err.find("after the terminal came back"), std::string::npos) << err;
    std::string file =
        zv::test::read_file(dir.path() / "logs" / log_file_name(system_clock::now()));
    EXPECT_NE(file.find("while drawing"), std::string::npos) << file;
}

TEST(Program, StatusesAndLogFolder) {
    zv::test::TempDir home;
    // HOME points into the temporary folder, so that the run does not work on the profile of
    // whoever runs the tests.
    std::string env = "HOME=" + home.path().string() + " USERPROFILE= NO_COLOR=1";
    auto v = run_program("--version", env);
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "zorvinta 0.1.21\n");
    // "12k" is not a plain number, so the command line is refused with status 2.
    EXPECT_EQ(run_program("--max-tokens 12k", env).status, 2);
    auto st = run_program("tunnel status", env);
    EXPECT_EQ(st.status, 0);
    EXPECT_NE(st.out.find("Tunnel status check not yet implemented."), std::string::npos);
}
