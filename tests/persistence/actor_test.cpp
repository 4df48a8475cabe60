// The actor's life: serving what was queued, ending on a closed inbox, queries that time out, a
// failed opening, and turns that survive the process being killed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>

#include "fixture.hpp"
#include "persistence/schema.hpp"

namespace zv::persistence::test {
namespace {

TEST(PersistActorLife, ServesWhatWasQueuedThenEndsWhenTheLastSenderGoes) {
    zv::test::TempDir dir;
    auto path = dir / "new/folder/sessions.db";
    {
        auto p = start_persistence(path);
        // Sent before the database is open: they wait in the inbox.
        ASSERT_TRUE(
            p.tx.send(msg::CreateSession{"s", std::nullopt, "m", "p", std::nullopt, "normal"}));
        ASSERT_TRUE(p.tx.send(msg::Shutdown{}));  // logs, keeps serving
        for (int i = 1; i <= 200; ++i)
            ASSERT_TRUE(p.tx.send(msg::SaveTurn{TurnRecord::make("s", i, "user", "t")}));
        auto copy = p.tx;
        // Leaving the scope drops the last sender, then joins the actor.
    }
    auto p = start_persistence(path);
    EXPECT_EQ(ask(p.tx, msg::GetMaxTurnSeq{"s", {}}, 30s), std::optional<std::int32_t>(200));
}

TEST(PersistActorLife, FailedOpeningClosesTheInboxAndEveryReply) {
    zv::test::TempDir dir;
    auto blocker = dir.write("file", "x");
    auto p = start_persistence(blocker / "sessions.db");
    // Unbounded wait on purpose: the reply closes when the actor drops the command.
    EXPECT_EQ(ask(p.tx, msg::ListSessions{}), std::nullopt);
    p.actor.join();
    EXPECT_FALSE(p.tx.send(msg::Shutdown{}));
}

using PersistActorTest = ActorTest;

TEST_F(PersistActorTest, TimedOutQueryNeverBlocksAndStillRuns) {
    send(msg::SaveMemory{"note", "c", "user", std::nullopt, std::nullopt, MemoryType::General,
                         Domain::Coding});
    sync();
    auto before = scalar("SELECT last_accessed_at FROM memories");
    // Another process holds the write lock: the actor's next write waits for it.
    auto other = raw();
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").ok());
    send(msg::UpdateTitle{"x", "y"});
    auto r = persistence::ask(
        tx(), msg::SearchMemories{{"note"}, Domain::Coding, std::nullopt, std::nullopt, 5, {}},
        std::chrono::milliseconds(20));
    EXPECT_FALSE(r);  // given up; the caller goes on
    ASSERT_TRUE(other->exec("COMMIT").ok());
    other.reset();
    sync();
    EXPECT_GT(scalar("SELECT last_accessed_at FROM memories"), before);
}

// --- Crash safety --------------------------------------------------------------------------------

constexpr const char* kChildDbEnv = "ZV_PERSIST_CRASH_DB";

// Runs only as the child of the crash test: saves turns until it is killed, printing "ack N" once
// the actor has answered a query sent after turn N (so turn N is committed).
TEST(PersistCrashChild, SaveTurnsUntilKilled) {
    const char* path = std::getenv(kChildDbEnv);
    if (!path) GTEST_SKIP() << "runs as the crash test's child";
    auto p = start_persistence(path);
    if (ask(p.tx, msg::ListSessions{}, 30s)->empty())
        p.tx.send(msg::CreateSession{"crash", std::nullopt, "m", "p", std::nullopt, "normal"});
    auto start = ask(p.tx, msg::GetMaxTurnSeq{"crash", {}}, 30s);
    if (!start || !*start) std::_Exit(2);
    const std::string body(2000, 'x');  // big enough for the WAL to checkpoint now and then
    for (std::int32_t seq = **start + 1;; ++seq) {
        p.tx.send(msg::SaveTurn{TurnRecord::make("crash", seq, "user", body)});
        auto max = ask(p.tx, msg::GetMaxTurnSeq{"crash", {}}, 30s);
        if (!max || *max != seq) std::_Exit(3);  // the turn was refused (a numbering clash)
        auto line = "ack " + std::to_string(seq) + "\n";
        if (::write(1, line.data(), line.size()) < 0) std::_Exit(4);
    }
}

struct Child {
    pid_t pid;
    FILE* out;
};

Child spawn_child(const std::string& db) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        ::setenv(kChildDbEnv, db.c_str(), 1);
        ::execl("/proc/self/exe", "test_persistence", "--gtest_filter=PersistCrashChild.*",
                static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    ::close(fds[1]);
    return {pid, ::fdopen(fds[0], "r")};
}

TEST(PersistCrash, AcknowledgedTurnsSurviveSigkill) {
    zv::test::TempDir dir;
    const auto path = (dir / "sessions.db").string();
    {
        // The session exists with turn 1 before the first child runs.
        auto p = start_persistence(path);
        p.tx.send(msg::CreateSession{"crash", std::nullopt, "m", "p", std::nullopt, "normal"});
        p.tx.send(msg::SaveTurn{TurnRecord::make("crash", 1, "user", "first")});
        ASSERT_EQ(ask(p.tx, msg::GetMaxTurnSeq{"crash", {}}, 30s), 1);
    }
    std::mt19937 rng(std::random_device{}());
    std::set<int> acked = {1};
    for (int round = 0; round < 5; ++round) {
        auto child = spawn_child(path);
        const int kill_after = std::uniform_int_distribution<int>(1, 300)(rng);
        int seen = 0;
        char line[64];
        while (seen < kill_after && std::fgets(line, sizeof line, child.out)) {
            int seq = 0;
            if (std::sscanf(line, "ack %d", &seq) == 1) {
                acked.insert(seq);
                ++seen;
            }
        }
        ::kill(child.pid, SIGKILL);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        std::fclose(child.out);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;
        ASSERT_EQ(seen, kill_after);

        auto db = open_database(path);
        ASSERT_TRUE(db.ok()) << db.error().display();
        auto st = (*db)->prepare("PRAGMA integrity_check");
        ASSERT_TRUE(st.ok());
        ASSERT_EQ(st->step(), Stmt::Step::Row);
        EXPECT_EQ(st->row().text(0), "ok");
        std::set<int> stored;
        auto turns = (*db)->prepare("SELECT seq FROM turns WHERE session_id = 'crash'");
        while (turns->step() == Stmt::Step::Row) stored.insert(turns->row().i32(0));
        for (int seq : acked) ASSERT_TRUE(stored.count(seq)) << "acknowledged turn lost: " << seq;
        auto count = (*db)->prepare("SELECT message_count FROM sessions WHERE id = 'crash'");
        ASSERT_EQ(count->step(), Stmt::Step::Row);
        EXPECT_EQ(count->row().i32(0), static_cast<int>(stored.size()));  // counter in step
    }
    // Numbering goes on above everything stored.
    auto p = start_persistence(path);
    auto max = ask(p.tx, msg::GetMaxTurnSeq{"crash", {}}, 30s);
    ASSERT_TRUE(max && *max);
    p.tx.send(msg::SaveTurn{TurnRecord::make("crash", **max + 1, "user", "after")});
    EXPECT_EQ(ask(p.tx, msg::GetMaxTurnSeq{"crash", {}}, 30s), **max + 1);
}

}  // namespace
}  // namespace zv::persistence::test
