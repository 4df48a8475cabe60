// The journal of unsaved turns on real files: filed first by the next start in order, items the
// store already holds or can never hold passed over, and nothing read or written through a link.
#include "persistence/journal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "fixture.hpp"
#include "support/temp_dir.hpp"

namespace zv::persistence::test {
namespace {

namespace fs = std::filesystem;

TurnRecord turn(const std::string& session, const std::string& content) {
    return TurnRecord::make(session, 0, "user", content);
}

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The next start files the journal before any command: a session, its turns, in order; a turn
// already stored (its answer lost at the quit), a torn line and a turn of a session the store
// does not hold are passed over, and the journal is gone.
TEST_F(ActorTest, TheNextStartFilesTheJournalFirstAndRemovesIt) {
    create_session("old");
    auto stored = turn("old", "stored before the quit");
    send(msg::SaveTurn{stored});
    stop();
    const auto journal = journal_path(db_path());
    ASSERT_TRUE(write_journal(journal, {stored, JournalSession{"new", "/w", "m", "p", {}, "normal"},
                                        turn("new", "one"), turn("nowhere", "orphan")}));
    { std::ofstream(journal, std::ios::app) << "{\"type\":\"turn\",\"id\":\n"; }  // torn
    ASSERT_TRUE(write_journal(journal, {turn("new", "two")}));
    struct stat st {};
    ASSERT_EQ(::stat(journal.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_journal(journal).size(), 5u);

    start();
    auto turns = ask(msg::LoadTurns{"new", {}});
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].content, "one");
    EXPECT_EQ(turns[1].content, "two");
    EXPECT_EQ(ask(msg::LoadTurns{"old", {}}).size(), 1u);
    EXPECT_EQ(ask(msg::LoadTurns{"nowhere", {}}).size(), 0u);
    EXPECT_FALSE(fs::exists(journal));
}

// An append is whole lines or nothing: one cut off by a full disk (here the file-size limit, in
// a child of its own) is taken back, and a line torn by a crash (no line feed at its end) does not
// swallow the first item of the next batch.
TEST_F(ActorTest, AnAppendCutShortLeavesNoHalfLine) {
    stop();
    const auto journal = journal_path(db_path());
    ASSERT_TRUE(write_journal(journal, {turn("s", "kept")}));
    const auto before = file_text(journal);
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{static_cast<rlim_t>(before.size() + 100), RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        auto r = write_journal(journal, {turn("s", std::string(5000, 'x'))});
        ::_exit(r ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the cut append was reported written";
    EXPECT_EQ(file_text(journal), before);

    { std::ofstream(journal, std::ios::app) << "{\"type\":\"turn\",\"id\":"; }  // torn, no \n
    ASSERT_TRUE(write_journal(journal, {turn("s", "after the tear"), turn("s", "last")}));
    auto items = read_journal(journal);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(std::get<TurnRecord>(items[1]).content, "after the tear");
    EXPECT_EQ(std::get<TurnRecord>(items[2]).content, "last");
}

// A link at the journal's place is neither written through nor read: what it names is left as
// it is, and the start goes on.
TEST_F(ActorTest, ALinkAtTheJournalsPlaceIsNeverFollowed) {
    stop();
    zv::test::TempDir other;
    const auto target = other / "precious.txt";
    { std::ofstream(target) << "keep me\n"; }
    const auto journal = journal_path(db_path());
    fs::create_symlink(target, journal);
    EXPECT_FALSE(write_journal(journal, {turn("s", "x")}));
    EXPECT_EQ(file_text(target), "keep me\n");
    EXPECT_TRUE(read_journal(journal).empty());
    start();
    EXPECT_EQ(file_text(target), "keep me\n");
    EXPECT_TRUE(fs::is_symlink(journal));
}

// A second program appends to the journal while starts file it: each item ends in the store or
// stays in the journal, none lost between a start's reading and its removal.
TEST_F(ActorTest, TwoProgramsSharingTheJournalLoseNothing) {
    create_session("s");
    stop();
    const auto journal = journal_path(db_path());
    constexpr int kTurns = 150;
    std::thread writer([&] {
        for (int i = 0; i < kTurns; ++i)
            ASSERT_TRUE(write_journal(journal, {turn("s", "t" + std::to_string(i))}));
    });
    for (int round = 0; round < 30; ++round) {
        start();
        stop();
    }
    writer.join();
    start();
    EXPECT_EQ(ask(msg::LoadTurns{"s", {}}).size(), static_cast<std::size_t>(kTurns));
    EXPECT_FALSE(fs::exists(journal));
}

// What stands at the journal's place and is not a regular file (a FIFO) holds up no start and
// no count, and is left as it is.
TEST_F(ActorTest, AFifoAtTheJournalsPlaceHoldsNothingUp) {
    stop();
    const auto journal = journal_path(db_path());
    ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
    EXPECT_EQ(count_journal_turns(journal), 0u);
    EXPECT_TRUE(journal_unwritable(journal).has_value());
    start();
    create_session("after");
    struct stat st {};
    ASSERT_EQ(::lstat(journal.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The journal is written only under its lock. While another program holds it past the wait, or
// something that is no file of ours stands at its place, an append is refused whole (the caller
// reports the turns lost rather than kept), the question before quitting says why, and a start
// leaves the journal for later; once the lock is free again nothing is lost.
TEST_F(ActorTest, TheJournalIsWrittenOnlyUnderItsLock) {
    create_session("s");
    stop();
    const auto journal = journal_path(db_path());
    auto lock_path = journal;
    lock_path += ".lock";
    ASSERT_TRUE(write_journal(journal, {turn("s", "first")}));

    int held = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_EQ(journal_unwritable(journal), "another Zorvinta holds the journal");
    auto refused = write_journal(journal, {turn("s", "lost if written")});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("another Zorvinta holds the journal"), std::string::npos);
    start();
    stop();
    EXPECT_EQ(read_journal(journal).size(), 1u);
    ::close(held);

    ASSERT_TRUE(write_journal(journal, {turn("s", "second")}));
    fs::remove(lock_path);
    ASSERT_EQ(::mkfifo(lock_path.c_str(), 0600), 0);
    EXPECT_TRUE(journal_unwritable(journal).has_value());
    EXPECT_FALSE(write_journal(journal, {turn("s", "lost if written")}));
    fs::remove(lock_path);

    start();
    auto turns = ask(msg::LoadTurns{"s", {}});
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].content, "first");
    EXPECT_EQ(turns[1].content, "second");
    EXPECT_FALSE(fs::exists(journal));
}

}  // namespace
}  // namespace zv::persistence::test
