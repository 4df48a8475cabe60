// Token usage, the event log and checkpoint records through the actor.
#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "persistence/timestamp.hpp"

namespace zv::persistence::test {
namespace {

using LogsTest = ActorTest;

// Only the two named types are matched; any other string, such as the "X" used in the pruning
// test, gives a ToolDispatched. The round is dropped for a ToolResult, so a query by round cannot
// be tested with one.
types::Event event(const std::string& type, std::uint32_t round) {
    if (type == "ToolResult") return types::evlog::ToolResult{"read_file", {}, 5, "ok", false};
    if (type == "UserInterruption") return types::evlog::UserInterruption{round, 7};
    return types::evlog::ToolDispatched{"read_file", "{}", "c1", round};
}

TEST_F(LogsTest, TokenUsageNeedsAStoredSession) {
    create_session("s1");
    // 4000000000 is above the signed 32-bit limit of 2147483647 but still fits std::uint32_t, so
    // reading it back unchanged shows that the count is not narrowed to a signed int on the way.
    send(msg::RecordTokenUsage{"s1", 2, "chat", "model-x", 10, 4000000000u, 0.5, std::nullopt,
                               std::nullopt});
    // The session "ghost" was not created, so this record must be dropped. A send gives no answer
    // here, and the row count of 1 is what shows the refusal.
    send(msg::RecordTokenUsage{"ghost", 1, "chat", "m", 1, 1, {}, {}, {}});
    // The answer is ignored. The ask is there to wait until the actor has worked through the sends
    // above, because scalar reads the database directly and could otherwise look too early.
    ask(msg::GetMaxTurnSeq{"", {}});
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM token_usage"), "1");
    EXPECT_EQ(scalar("SELECT output_tokens FROM token_usage"), "4000000000");
    EXPECT_EQ(scalar("SELECT completion_price FROM token_usage"), "<null>");
}

TEST_F(LogsTest, EventsAreFiledUnderTheSendersSession) {
    create_session("newest");  // the session created last is not where events go
    // No session row named "active" exists, yet its events must be stored: unlike token usage, the
    // event log does not need a stored session.
    send(msg::InsertEvents{"active", {event("UserInterruption", 1), event("ToolResult", 0)}});
    send(msg::InsertEvents{"active", {event("ToolDispatched", 2)}});
    auto rows = ask(msg::QueryEvents{"active", std::nullopt, std::nullopt, std::nullopt, {}});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].session_id, "active");
    EXPECT_EQ(rows[0].event_type, "UserInterruption");
    EXPECT_EQ(nlohmann::json::parse(rows[0].event_data)["data"]["elapsed_ms"], 7);
    // Events of one batch share a single timestamp, so their order has to come from the id and not
    // from the time.
    EXPECT_EQ(rows[0].timestamp_ms, rows[1].timestamp_ms);
    EXPECT_LT(rows[1].id, rows[2].id);
    // The sequence counts within one InsertEvents message: the batch of two gives 0,1 and the next
    // batch starts again at 0.
    EXPECT_EQ(
        scalar("SELECT group_concat(sequence) FROM (SELECT sequence FROM event_logs ORDER BY id)"),
        "0,1,0");
    EXPECT_TRUE(
        ask(msg::QueryEvents{"newest", std::nullopt, std::nullopt, std::nullopt, {}}).empty());
}

TEST_F(LogsTest, QueryFiltersByTypeAndExactRoundAndKeepsTheNewest) {
    std::vector<types::Event> batch;
    for (std::uint32_t i = 1; i <= 150; ++i)
        batch.push_back(i % 2 ? event("ToolDispatched", i) : event("UserInterruption", i));
    send(msg::InsertEvents{"s", batch});
    auto query = [&](std::optional<std::vector<std::string>> kinds,
                     std::optional<std::uint32_t> round, std::optional<std::uint64_t> limit) {
        return ask(msg::QueryEvents{"s", std::move(kinds), round, limit, {}});
    };
    // With 150 events and a limit of 100, rounds 1 to 50 fall away. The rest come back oldest
    // first, so the front is round 51 and the back is round 150.
    auto newest = query(std::nullopt, std::nullopt, 100);
    ASSERT_EQ(newest.size(), 100u);
    EXPECT_EQ(nlohmann::json::parse(newest.front().event_data)["data"]["round"], 51);
    EXPECT_EQ(nlohmann::json::parse(newest.back().event_data)["data"]["round"], 150);
    EXPECT_EQ(query(std::nullopt, std::nullopt, std::nullopt).size(), 150u);
    // An empty list of types means no filter, the same as nullopt; it must not be read as "match
    // no type".
    EXPECT_EQ(query(std::vector<std::string>{}, std::nullopt, std::nullopt).size(), 150u);

    auto r1 = query(std::nullopt, 1, std::nullopt);  // not 10-19 or 100-150
    ASSERT_EQ(r1.size(), 1u);
    EXPECT_EQ(r1[0].event_type, "ToolDispatched");
    // Type and round must both match. Round 1 is odd and so was stored as a ToolDispatched, which
    // leaves nothing for this type.
    EXPECT_TRUE(query(std::vector<std::string>{"UserInterruption"}, 1, std::nullopt).empty());
    EXPECT_EQ(
        query(std::vector<std::string>{"UserInterruption", "ToolDispatched"}, 12, std::nullopt)
            .size(),
        1u);
    EXPECT_EQ(query(std::vector<std::string>{"UserInterruption"}, std::nullopt, 5).size(), 5u);
    // UINT64_MAX does not fit the signed 64-bit integers of SQLite, but as a limit it must still
    // return all the rows.
    EXPECT_EQ(query(std::nullopt, std::nullopt, UINT64_MAX).size(), 150u);
}

TEST_F(LogsTest, PruningRefusesACutOffInTheFuture) {
    send(msg::InsertEvents{"a", {event("X", 1)}});
    send(msg::InsertEvents{"b", {event("X", 1)}});
    ask(msg::GetMaxTurnSeq{"", {}});
    auto prune = [&](std::int64_t before) { return ask(msg::PruneEvents{before, {}}); };
    // One day ahead of now. Such a cut-off would cover each stored event, so it has to come back
    // as an error and not as a count.
    auto refused = prune(now_unix_ms() + 86'400'000);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("refused"), std::string::npos);
    // Zero and INT64_MIN are valid cut-offs that lie before the stored events, so they succeed
    // with a count of 0.
    EXPECT_EQ(*prune(0), 0);
    EXPECT_EQ(*prune(INT64_MIN), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM event_logs"), "2");
    // Backdating the event of "a" to one second after 1970 puts it behind a cut-off of one minute
    // ago, while the event of "b", written just now, stays in front of it.
    raw()->exec("UPDATE event_logs SET timestamp_ms = 1000 WHERE session_id = 'a'");
    EXPECT_EQ(*prune(now_unix_ms() - 60'000), 1);  // every session's old events
    EXPECT_EQ(scalar("SELECT session_id FROM event_logs"), "b");
    send(msg::PruneEvents{now_unix_ms(), {}});  // without a reply
    EXPECT_TRUE(ask(msg::QueryEvents{"b", {}, {}, {}, {}}).empty());
}

TEST(PruneCutoff, RefusesAgesThatWouldDeleteEverything) {
    constexpr std::int64_t day = 86'400'000, now = 1'700'000'000'000;
    EXPECT_EQ(*prune_cutoff_ms(now, 7, day), now - 7 * day);
    // 100000 days are 8,640,000,000,000 ms, more than now, so the plain difference would be
    // negative; the result is held at 0.
    EXPECT_EQ(*prune_cutoff_ms(now, 100000, day), 0);  // before 1970: nothing is pruned
    for (auto count : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN})
        EXPECT_EQ(prune_cutoff_ms(now, count, day).error(), "the age must be a positive number");
    // INT64_MAX / 1000 is about 9.2e15. Times 86,400,000 that is about 8e23, far beyond 64 bits,
    // so the product must be refused before it can wrap round to a plausible cut-off.
    EXPECT_EQ(prune_cutoff_ms(now, INT64_MAX / 1000, day).error(), "the age is too large");
}

TEST_F(LogsTest, CheckpointRecords) {
    auto pid = *ask(msg::FindOrCreateProject{"/p", std::nullopt, {}});
    auto cp = [&](std::string id, std::optional<std::string> project) {
        return msg::CreateCheckpoint{
            std::move(id), std::move(project), "s1", "desc", "stash@{0}", "/p", 3,
            120,           R"({"a":"h"})",     {}};
    };
    send(cp("c1", pid));
    send(cp("c2", pid));
    send(cp("loose", std::nullopt));
    send(cp("bad-project", "ghost"));
    // A second record with an id already in use must leave the first as it was, which the
    // description "desc" shows below.
    auto dup = cp("c1", pid);
    dup.description = "changed";
    send(std::move(dup));
    ask(msg::GetMaxTurnSeq{"", {}});
    // c1 and c2 may be created within the same millisecond. Backdating c1 makes "newest first" a
    // definite order.
    raw()->exec("UPDATE checkpoints SET created_at='2000-01-01T00:00:00.000Z' WHERE id='c1'");

    auto list = ask(msg::ListCheckpoints{pid, {}});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "c2");  // newest first
    EXPECT_EQ(list[1].description, "desc");
    EXPECT_EQ(list[1].file_hashes, R"({"a":"h"})");
    auto loose = ask(msg::GetCheckpoint{"loose", {}});
    ASSERT_TRUE(loose);
    EXPECT_FALSE(loose->project_id);
    EXPECT_FALSE(ask(msg::GetCheckpoint{"bad-project", {}}));
    EXPECT_FALSE(ask(msg::GetCheckpoint{"nope", {}}));

    send(msg::DeleteCheckpoint{"c2"});
    send(msg::DeleteCheckpoint{"nope"});
    EXPECT_EQ(ask(msg::ListCheckpoints{pid, {}}).size(), 1u);
    // A size beyond 32 bits makes the row unreadable rather than wrong.
    raw()->exec("UPDATE checkpoints SET size_bytes = 3000000000 WHERE id = 'loose'");
    // 3,000,000,000 is above the signed 32-bit maximum of 2,147,483,647. The reply is empty, just
    // as for an unknown id.
    EXPECT_FALSE(ask(msg::GetCheckpoint{"loose", {}}));
    // Deleting the project takes its checkpoints with it.
    raw()->exec("PRAGMA foreign_keys=ON; DELETE FROM projects;");
    // SQLite keeps the foreign_keys setting per connection, so the connection that deletes has to
    // turn it on itself for the cascade to run.
    EXPECT_TRUE(ask(msg::ListCheckpoints{pid, {}}).empty());
}

}  // namespace
}  // namespace zv::persistence::test
