// The real program in a real pty while another program holds the database's write lock: an answer
// shown is on disk at once, so a SIGKILL right after it loses nothing, and SIGTERM or SIGHUP quit
// as the user's quit does (terminal restored, no question). The next start saves what waited and
// says so; `resume` shows it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"
#include "support/tmux.hpp"

namespace {

namespace fs = std::filesystem;

pid_t program_in_pane(const zv::test::TmuxServer& t) {
    const std::string shell = t.tmux("display -p -t s '#{pane_pid}'");
    FILE* p = popen(("pgrep -P " + std::to_string(std::stoi(shell)) + " -x zorvinta").c_str(), "r");
    if (!p) return -1;
    char buf[64] = {};
    std::string found;
    if (fgets(buf, sizeof buf, p)) found = buf;
    pclose(p);
    return found.empty() ? -1 : std::stoi(found);
}

struct KillCase {
    const char* name;
    int signal;
    const char* after;  // what the pane shows once the program has ended
    bool resume;        // the next start resumes the conversation, or starts a new one
};

class ShownTurnsSurvive : public ::testing::TestWithParam<KillCase> {};

TEST_P(ShownTurnsSurvive, ASignalAfterTheAnswerLosesNothing) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    const auto& c = GetParam();
    zv::test::TempDir home;
    fs::create_directories(home / "project");
    zv::test::TmuxServer t("zv-kill");
    zv::test::ZorvintaRun run(home.path());
    t.start_zorvinta(run);
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.screen();
    ASSERT_TRUE(t.prompt("stored first"));
    ASSERT_TRUE(t.wait_for("You said: stored first")) << t.screen();

    const fs::path db = home / ".zorvinta" / "memory" / "sessions.db";
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_busy_timeout(other, 10000), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(t.prompt("shown while locked"));
    ASSERT_TRUE(t.wait_for("You said: shown while locked")) << t.screen();
    ASSERT_TRUE(t.wait_for("could not be saved")) << t.screen();

    const pid_t pid = program_in_pane(t);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, c.signal), 0);
    ASSERT_TRUE(t.wait_for(c.after)) << t.screen();
    // Quit on a signal, the terminal is handed back; killed, tmux has the screen.
    if (c.signal != SIGKILL) {
        EXPECT_EQ(t.tmux("display -p -t s '#{alternate_on} #{cursor_flag}'"), "0 1\n");
    }
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    // The next start says what it saved, a new conversation as well as `resume`.
    run.args = c.resume ? "resume" : "";
    t.start_zorvinta(run);
    ASSERT_TRUE(t.wait_for("2 turn(s) that an earlier run showed but could not save are saved now"))
        << t.screen();
    if (c.resume) {
        ASSERT_TRUE(t.wait_for("You said: shown while locked")) << t.screen();
        EXPECT_NE(t.screen().find("You said: stored first"), std::string::npos) << t.screen();
    }
    ASSERT_TRUE(t.quit()) << t.screen();
}

INSTANTIATE_TEST_SUITE_P(Signals, ShownTurnsSurvive,
                         ::testing::Values(KillCase{"kill", SIGKILL, "EXITED-137", true},
                                           KillCase{"term", SIGTERM, "EXITED-0", true},
                                           KillCase{"hangup", SIGHUP, "EXITED-0", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
