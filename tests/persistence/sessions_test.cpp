// Sessions and turns through the actor on a real database file.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "fixture.hpp"
#include "persistence/store_util.hpp"
#include "platform/fd_io.hpp"
#include "platform/process.hpp"

namespace zv::persistence::test {
namespace {

using SessionsTest = ActorTest;

TEST_F(SessionsTest, TurnsAreStoredCountedAndLoadedInOrder) {
    create_session("s1");
    auto t2 =
        TurnRecord::make("s1", 2, "assistant", "answer", R"([{"id":"c"}])", std::nullopt, "Coding");
    save_turn("s1", 1, "user", "first question");
    send(msg::SaveTurn{t2});
    save_turn("s1", 3, "user", "second question");

    auto turns = ask(msg::LoadTurns{"s1", {}});
    ASSERT_EQ(turns.size(), 3u);
    EXPECT_EQ(turns[0].seq, 1);
    EXPECT_EQ(turns[1].tool_calls, R"([{"id":"c"}])");
    EXPECT_EQ(turns[1].domain, "Coding");
    EXPECT_EQ(turns[1].id, t2.id);
    EXPECT_EQ(turns[2].content, "second question");

    auto latest = ask(msg::LoadLatestSession{});
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->session.id, "s1");
    EXPECT_EQ(latest->session.message_count, 3);
    EXPECT_EQ(latest->session.preview, "first question");
    EXPECT_EQ(latest->session.session_type, "normal");
    // updated_at follows the last turn's own time, not the time it was stored.
    auto last = TurnRecord::make("s1", 4, "assistant", "late");
    last.created_at = "2099-01-01T00:00:00.000Z";
    send(msg::SaveTurn{last});
    EXPECT_EQ(ask(msg::LoadLatestSession{})->session.updated_at, "2099-01-01T00:00:00.000Z");
    EXPECT_EQ(ask(msg::GetMaxTurnSeq{"s1", {}}), 4);
}

// A long session read from its newest end, page by page: every turn once, in order, with another
// session's turns between its own in the file; the limited resume says whether older ones remain.
TEST_F(SessionsTest, PagesReadFromTheNewestEndGiveEveryTurnOnceInOrder) {
    create_session("long");
    create_session("other");
    for (int i = 1; i <= 24; ++i) {
        save_turn("long", i, i % 2 ? "user" : "assistant", "long " + std::to_string(i));
        if (i % 4 == 0) save_turn("other", i, "user", "other " + std::to_string(i));
    }
    auto last = TurnRecord::make("long", 25, "user", "long 25");
    last.created_at = "2099-01-01T00:00:00.000Z";  // the newest session, whatever the clock
    send(msg::SaveTurn{last});
    auto seqs = [](const std::vector<TurnRecord>& turns) {
        std::vector<int> out;
        for (const auto& t : turns) out.push_back(t.seq);
        return out;
    };
    for (auto [limit, older] : {std::pair{10, true}, {25, false}, {30, false}}) {
        auto latest = ask(msg::LoadLatestSession{{}, limit});
        ASSERT_TRUE(latest);
        EXPECT_EQ(latest->session.id, "long");
        EXPECT_EQ(latest->older_turns, older) << limit;
        ASSERT_EQ(latest->turns.size(), std::size_t(std::min(limit, 25))) << limit;
        EXPECT_EQ(latest->turns.back().content, "long 25");
        EXPECT_EQ(latest->turns.front().seq, 25 - std::min(limit, 25) + 1);
    }
    // Pages of 7 below the oldest one read, until one comes back short.
    std::vector<int> read;
    std::int32_t before = 0;
    for (;;) {
        auto page = ask(msg::LoadTurnPage{"long", before, 7, {}});
        auto s = seqs(page);
        EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
        read.insert(read.begin(), s.begin(), s.end());
        if (page.size() < 7) break;
        before = page.front().seq;
    }
    std::vector<int> all(25);
    std::iota(all.begin(), all.end(), 1);
    EXPECT_EQ(read, all);
    // Without a limit: every turn below the bound; without either, the whole session.
    EXPECT_EQ(seqs(ask(msg::LoadTurnPage{"long", 4, 0, {}})), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(seqs(ask(msg::LoadTurnPage{"long", 0, 0, {}})), all);
    EXPECT_TRUE(ask(msg::LoadTurnPage{"long", 1, 7, {}}).empty());
    // The texts alone, for a history: number, role and content.
    msg::LoadTurnPage texts{"long", 3, 0, {}};
    texts.texts_only = true;
    auto two = ask(std::move(texts));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].seq, 2);
    EXPECT_EQ(two[1].role, "assistant");
    EXPECT_EQ(two[1].content, "long 2");
    EXPECT_TRUE(two[1].id.empty());
    EXPECT_TRUE(ask(msg::LoadTurnPage{"nobody", 0, 7, {}}).empty());
}

TEST_F(SessionsTest, TheStoreNumbersTurnsAndRefusedTurnsLeaveCountersInStep) {
    create_session("s1");
    save_turn("s1", 1, "user", "a");
    // A sender that guessed a number already used: the turn still gets the next one.
    auto [tx, rx] = reply_channel<std::int32_t>();
    send(msg::SaveTurn{TurnRecord::make("s1", 1, "user", "same guess"), std::move(tx)});
    EXPECT_EQ(rx.recv_for(30s), 2);
    auto [gtx, grx] = reply_channel<std::int32_t>();
    send(msg::SaveTurn{TurnRecord::make("ghost", 1, "user", "no such session"), std::move(gtx)});
    EXPECT_EQ(grx.recv_for(30s), std::nullopt);  // foreign key: refused, the reply closed
    auto turns = ask(msg::LoadTurns{"s1", {}});
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].content, "a");
    EXPECT_EQ(turns[1].seq, 2);
    EXPECT_EQ(turns[1].content, "same guess");
    EXPECT_EQ(ask(msg::ListSessions{})[0].message_count, 2);
    EXPECT_EQ(ask(msg::LoadTurns{"ghost", {}}).size(), 0u);
}

// Two programs resuming one session, each with its own actor on the same file and its own idea
// of the next number, saving turns alternately: every turn is kept, numbered in saving order.
TEST_F(SessionsTest, TwoProgramsOnOneSessionLoseNoTurn) {
    create_session("s1");
    save_turn("s1", 1, "user", "before both");
    sync();
    const char* bin = std::getenv("ZV_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    platform::SpawnOptions so;
    so.pipe_stdin = true;
    auto child = platform::Child::spawn(
        {std::string(bin) + "/tests/persistence/zv_turn_writer", db_path().string(), "s1"}, so);
    ASSERT_TRUE(child.ok()) << child.error();
    auto read_line = [&] {
        std::string line;
        char c;
        while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
        return line;
    };
    std::vector<std::string> saved = {"before both"};
    std::int32_t guess = 1;  // what an engine resumed after "before both" would count from
    for (int round = 0; round < 6; ++round) {
        auto [tx, rx] = reply_channel<std::int32_t>();
        std::string mine = "here " + std::to_string(round);
        send(msg::SaveTurn{TurnRecord::make("s1", ++guess, "user", mine), std::move(tx)});
        EXPECT_EQ(rx.recv_for(30s), static_cast<std::int32_t>(saved.size() + 1));
        saved.push_back(mine);
        std::string theirs = "there " + std::to_string(round) + "\n";
        ASSERT_TRUE(platform::write_all(child->stdin_fd(), theirs) == 0);
        EXPECT_EQ(read_line(), std::to_string(saved.size() + 1));
        saved.push_back(theirs.substr(0, theirs.size() - 1));
    }
    child->close_stdin();
    EXPECT_TRUE(child->wait_for(30s).has_value());

    auto turns = ask(msg::LoadTurns{"s1", {}});
    ASSERT_EQ(turns.size(), saved.size());
    for (std::size_t i = 0; i < turns.size(); ++i) {
        EXPECT_EQ(turns[i].seq, static_cast<std::int32_t>(i + 1));
        EXPECT_EQ(turns[i].content, saved[i]);
        if (i) {
            EXPECT_LE(turns[i - 1].created_at, turns[i].created_at);
        }
    }
    EXPECT_EQ(ask(msg::ListSessions{})[0].message_count, static_cast<std::int32_t>(saved.size()));
}

TEST_F(SessionsTest, LatestSkipsEmptySessionsAndListShowsAllNewestFirst) {
    EXPECT_FALSE(ask(msg::LoadLatestSession{}));
    create_session("old");
    auto t = TurnRecord::make("old", 1, "assistant", "no user turn");
    t.created_at = "2000-01-01T00:00:00.000Z";
    send(msg::SaveTurn{t});
    create_session("empty");
    auto list = ask(msg::ListSessions{});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "empty");
    EXPECT_EQ(list[0].message_count, 0);
    auto latest = ask(msg::LoadLatestSession{});
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->session.id, "old");
    EXPECT_FALSE(latest->session.preview);  // only assistant turns
}

// `resume` takes the newest chat session: a governance session written after it (by its type or
// by its id) is passed over, so the chat never opens on it.
TEST_F(SessionsTest, LatestIsTheNewestChatSessionNeverAGovernanceOne) {
    create_session("chat");
    save_turn("chat", 1, "user", "chat prompt");
    const std::string gov = "gov-00000000-0000-4000-8000-000000000000";
    send(msg::CreateSession{gov, "/work", "m", "p", std::nullopt, "governance"});
    send(msg::CreateSession{"gov-typed-normal", "/work", "m", "p", std::nullopt, "normal"});
    for (const auto& id : {gov, std::string("gov-typed-normal")}) {
        auto t = TurnRecord::make(id, 1, "user", "governance prompt");
        t.created_at = "2099-01-01T00:00:00.000Z";
        send(msg::SaveTurn{t});
    }
    auto latest = ask(msg::LoadLatestSession{});
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->session.id, "chat");
    EXPECT_EQ(latest->turns.back().content, "chat prompt");
}

TEST_F(SessionsTest, TitleTokensAndUnknownSessions) {
    create_session("s1");
    EXPECT_EQ(ask(msg::GetSessionTitle{"s1", {}}), "");
    auto before = ask(msg::ListSessions{})[0].updated_at;
    send(msg::UpdateTokens{"s1", 1234});
    send(msg::SetScopePath{"s1", {"/a"}});
    auto after = ask(msg::ListSessions{})[0];
    EXPECT_EQ(after.total_tokens, 1234);
    EXPECT_EQ(after.updated_at, before);  // tokens and scope leave updated_at alone
    send(msg::UpdateTitle{"s1", "Named"});
    EXPECT_EQ(ask(msg::GetSessionTitle{"s1", {}}), "Named");
    EXPECT_EQ(ask(msg::GetSessionTitle{"nope", {}}), "");
    EXPECT_EQ(ask(msg::GetMaxTurnSeq{"nope", {}}), 0);
}

TEST_F(SessionsTest, ScopePathsRoundTrip) {
    create_session("s1");
    struct Case {
        std::vector<std::string> paths;
        std::string stored;
    };
    for (const auto& c : std::vector<Case>{
             {{}, "<null>"}, {{"/one"}, "/one"}, {{"/a", "/b c"}, R"(["/a","/b c"])"}}) {
        send(msg::SetScopePath{"s1", c.paths});
        EXPECT_EQ(ask(msg::GetScopePath{"s1", {}}), c.paths);
        EXPECT_EQ(scalar("SELECT scope_path FROM sessions WHERE id='s1'"), c.stored);
    }
    EXPECT_EQ(parse_scope_paths(std::string("[not json")), std::vector<std::string>{"[not json"});
    EXPECT_EQ(parse_scope_paths(std::string("[1,2]")), std::vector<std::string>{"[1,2]"});
    EXPECT_EQ(parse_scope_paths(std::string("")), std::vector<std::string>{""});
}

// A step that fails after some rows is the query's failure, not a shorter list.
TEST(CollectRows, AFailingStepIsTheQuerysError) {
    auto db = Db::open(":memory:");
    ASSERT_TRUE(db.ok()) << db.error();
    auto st = (*db)->prepare(
        "SELECT CASE WHEN x = 3 THEN abs(-9223372036854775807 - 1) ELSE x END "
        "FROM (SELECT 1 AS x UNION ALL SELECT 2 UNION ALL SELECT 3) ORDER BY x");
    ASSERT_TRUE(st.ok()) << st.error();
    auto rows = collect_rows<std::int64_t>(*st, [](RowReader& r) { return r.i64(0); });
    ASSERT_FALSE(rows.ok());
    EXPECT_NE(rows.error().find("overflow"), std::string::npos) << rows.error();
    auto fine = (*db)->prepare("SELECT 1 UNION ALL SELECT 2");
    auto two = collect_rows<std::int64_t>(*fine, [](RowReader& r) { return r.i64(0); });
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(two->size(), 2u);
}

// A turn whose text is not UTF-8 is stored mended, and one stored so by an earlier version is
// mended when it is read back: a resumed session can be sent again.
TEST_F(SessionsTest, TextThatIsNotUtf8IsMendedOnTheWayInAndOut) {
    create_session("s1");
    save_turn("s1", 1, "user", "new \xff name");
    ask(msg::GetMaxTurnSeq{"s1", {}});
    {
        auto db = raw();
        ASSERT_TRUE(db->exec("INSERT INTO turns (id, session_id, seq, role, content, created_at) "
                             "VALUES ('old', 's1', 2, 'assistant', "
                             "CAST(X'6F6C64FE' AS TEXT), '2026-01-01T00:00:00.000Z')")
                        .ok());
    }
    auto turns = ask(msg::LoadTurns{"s1", {}});
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].content, "new \xEF\xBF\xBD name");
    EXPECT_EQ(turns[1].content, "old\xEF\xBF\xBD");
    EXPECT_EQ(scalar("SELECT hex(content) FROM turns WHERE seq = 1"), "6E657720EFBFBD206E616D65");
}

TEST_F(SessionsTest, DeleteRemovesTurnsAndReferencesKeepsMemoriesAndUsage) {
    create_session("s1");
    create_session("s2");
    save_turn("s1", 1, "user", "hello");
    save_turn("s2", 1, "user", "other");
    send(msg::SaveMemory{"sum", "full", "project", "s1", std::nullopt, MemoryType::General,
                         Domain::Coding});
    send(msg::RecordTokenUsage{"s1", 1, "chat", "m", 10, 20, {}, {}, {}});
    send(msg::InsertEvents{"s1", {types::evlog::SessionStarted{"s1", "p", "m", "Coding"}}});
    ask(msg::GetMaxTurnSeq{"s1", {}});
    {
        auto db = raw();
        ASSERT_TRUE(db->exec("INSERT INTO memory_references (id, memory_id, turn_id, created_at) "
                             "SELECT 'r1', m.id, t.id, 'x' FROM memories m, turns t "
                             "WHERE t.session_id = 's1'")
                        .ok());
    }
    send(msg::DeleteSession{"s1"});
    auto list = ask(msg::ListSessions{});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "s2");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM turns"), "1");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_references"), "0");
    EXPECT_EQ(scalar("SELECT session_id FROM memories"), "<null>");
    EXPECT_EQ(scalar("SELECT session_id FROM token_usage"), "<null>");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM event_logs WHERE session_id='s1'"), "1");
}

TEST_F(SessionsTest, FailedDeleteLeavesTheWholeSession) {
    create_session("s1");
    save_turn("s1", 1, "user", "hello");
    ask(msg::GetMaxTurnSeq{"s1", {}});
    {
        // A checkpoint-like child that refuses the delete of the session's row.
        auto db = raw();
        ASSERT_TRUE(db->exec("CREATE TABLE pin (s TEXT REFERENCES sessions(id));"
                             "INSERT INTO pin VALUES ('s1');")
                        .ok());
    }
    send(msg::DeleteSession{"s1"});
    EXPECT_EQ(ask(msg::LoadTurns{"s1", {}}).size(), 1u);  // turns not deleted half-way
    EXPECT_EQ(ask(msg::ListSessions{}).size(), 1u);
}

}  // namespace
}  // namespace zv::persistence::test
