// Memories through the actor: saving, ranked search, content, user list, ageing and the profile.
#include <cmath>
#include <map>

#include "fixture.hpp"
#include "persistence/store.hpp"
#include "persistence/timestamp.hpp"

namespace zv::persistence::test {
namespace {

constexpr std::int64_t kDay = 86'400'000;
// Recent enough that the ageing run at start-up leaves it alone, old enough that a touch shows.
const std::string kHourAgo = format_timestamp(now_unix_ms() - 3'600'000);

// Rows are written straight into the table through a second connection, because the tests need
// freshness, use counts and dates that SaveMemory has no arguments for. The behaviour under test
// is then reached through the actor, or through Store in the decay test.
class MemoriesTest : public ActorTest {
  protected:
    // The defaults describe a Fresh, project-scoped memory without a project, last used an hour
    // ago. Tests name only the fields they care about, and designated initialisers must follow the
    // order of declaration, so moving a field here can break the calls below.
    struct Mem {
        std::string id;
        std::string domain = "Coding";
        std::string summary = "s";
        std::string freshness = "Fresh";
        int ref_count = 0;
        std::string scope = "project";
        std::optional<std::string> project = std::nullopt;
        std::string last_accessed = kHourAgo;
        std::string type = "General";
        std::string created = "2026-01-01T00:00:00.000Z";
    };
    // The content is built from the id, 'full ' || id, which lets a test foresee it: "u1" holds
    // "full u1". A failed ASSERT leaves this helper only, and the calling test runs on with the
    // failure recorded.
    void insert(const Mem& m) {
        auto db = raw();
        auto st = db->prepare(
            "INSERT INTO memories (id, session_id, domain, memory_type, summary, full_content, "
            "freshness, ref_count, last_accessed_at, created_at, scope, project_id) "
            "VALUES (?1, NULL, ?2, ?3, ?4, 'full ' || ?1, ?5, ?6, ?7, ?8, ?9, ?10)");
        ASSERT_TRUE(st.ok()) << st.error();
        ASSERT_TRUE(st->bind_all(m.id, m.domain, m.type, m.summary, m.freshness, m.ref_count,
                                 m.last_accessed, m.created, m.scope, m.project)
                        .run()
                        .ok());
    }
    std::string freshness(const std::string& id) {
        return scalar("SELECT freshness FROM memories WHERE id='" + id + "'");
    }
    std::string accessed(const std::string& id) {
        return scalar("SELECT last_accessed_at FROM memories WHERE id='" + id + "'");
    }
    // A failed search is recorded as a test failure and then turned into an empty list. A test
    // that expects no hits therefore cannot pass by mistake on an error.
    std::vector<MemoryRecord> search(std::vector<std::string> kws, Domain d, std::int64_t limit) {
        auto r = ask(msg::SearchMemories{std::move(kws), d, std::nullopt, std::nullopt, limit, {}});
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        return r.ok() ? *r : std::vector<MemoryRecord>{};
    }
};

TEST_F(MemoriesTest, SearchMergesDomainAndKeywordHitsAndRanksThem) {
    insert({.id = "dom_fresh", .summary = "unrelated"});
    insert({.id = "dom_aging", .summary = "unrelated", .freshness = "Aging"});
    insert({.id = "both", .summary = "the Parser crashed"});
    insert({.id = "kw_other", .domain = "Ops", .summary = "parser deploy"});
    insert({.id = "archived", .summary = "parser", .freshness = "Archived"});
    // This summary lacks the keyword, so popular gets in through its domain and owes its first
    // place to the ref_count of 5.
    insert({.id = "popular", .summary = "x", .ref_count = 5, .project = std::nullopt});

    // Only what is returned is marked as used.
    auto top = search({"parser"}, Domain::Coding, 3);
    ASSERT_EQ(top.size(), 3u);
    // The three returned are popular, both and dom_fresh. Timestamps have a fixed width with the
    // largest unit first, so comparing them as strings compares the times.
    EXPECT_GT(accessed("both"), kHourAgo);
    for (auto id : {"dom_aging", "kw_other", "archived"}) EXPECT_EQ(accessed(id), kHourAgo) << id;

    auto got = search({"parser"}, Domain::Coding, 10);
    std::vector<std::pair<std::string, float>> ranked;
    for (auto& m : got) ranked.emplace_back(m.id, m.relevance);
    // popular scores 1.2 (reported as 1); a Fresh keyword hit of another domain (0.55) outranks
    // an Aging domain hit (0.5); the archived memory never comes back.
    std::vector<std::pair<std::string, float>> want = {{"popular", 1.0f},
                                                       {"both", 1.0f},
                                                       {"dom_fresh", 0.7f},
                                                       {"kw_other", 0.55f},
                                                       {"dom_aging", 0.5f}};
    // popular and both are both reported as 1, so the relevance in the result is not enough to
    // explain the order. The ids are compared by position for that reason.
    ASSERT_EQ(ranked.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(ranked[i].first, want[i].first) << i;
        EXPECT_NEAR(ranked[i].second, want[i].second, 1e-5) << want[i].first;
    }
    // A limit of 0 is a valid request with an empty answer; search would record a failure if it
    // came back as an error.
    EXPECT_TRUE(search({"parser"}, Domain::Coding, 0).empty());
}

TEST_F(MemoriesTest, KeywordsMatchLiterallyWithoutWildcardsOrInjection) {
    struct Case {
        std::string keyword;
        std::vector<std::string> hits;
    };
    // Each row is in the Ops domain while the search below asks for Daily, so no row can come in
    // through its domain and each hit is due to the keyword.
    insert({.id = "pct", .domain = "Ops", .summary = "100% done"});
    insert({.id = "nopct", .domain = "Ops", .summary = "100 done"});
    insert({.id = "under", .domain = "Ops", .summary = "a_b"});
    insert({.id = "nounder", .domain = "Ops", .summary = "axb"});
    insert({.id = "slash", .domain = "Ops", .summary = R"(c:\tmp)"});
    insert({.id = "quote", .domain = "Ops", .summary = "it's fine"});
    // % and _ are wildcards in LIKE: unescaped, either of them would match all six summaries
    // instead of one. The backslash must also be found as plain text, the quote must not end the
    // SQL string, and FINE shows that case is ignored.
    for (const auto& c : std::vector<Case>{{"%", {"pct"}},
                                           {"_", {"under"}},
                                           {R"(\)", {"slash"}},
                                           {"it's", {"quote"}},
                                           {"' OR 1=1 --", {}},
                                           {"FINE", {"quote"}}}) {
        auto got = search({c.keyword}, Domain::Daily, 10);
        std::vector<std::string> ids;
        for (auto& m : got) ids.push_back(m.id);
        // No case expects more than one hit, so the comparison does not depend on ranking.
        EXPECT_EQ(ids, c.hits) << c.keyword;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM memories"), "6");
}

TEST_F(MemoriesTest, SaveFilesUnderTheSendersSessionOrNone) {
    create_session("s1");
    send(msg::SaveMemory{"no session", "c1", "project", std::nullopt, std::nullopt,
                         MemoryType::Decision, Domain::Architecture});
    send(msg::SaveMemory{"with session", "c2", "user", "s1", std::nullopt, MemoryType::Preference,
                         Domain::Daily});
    // "ghost" is given as a session here and as a project in the next message. Neither exists, so
    // both saves must fail without leaving a row behind.
    send(msg::SaveMemory{"bad session", "c3", "user", "ghost", std::nullopt, MemoryType::General,
                         Domain::Daily});
    send(msg::SaveMemory{"bad project", "c4", "user", std::nullopt, "ghost", MemoryType::General,
                         Domain::Daily});
    // The search also waits for the four sends. "no session" matches by domain and keyword, "with
    // session" by keyword alone as its domain is Daily, and "bad session" would match too if it
    // had been stored.
    auto rows = search({"session"}, Domain::Architecture, 10);
    ASSERT_EQ(rows.size(), 2u);
    // Looking the rows up by summary keeps the test free of the ranking order, which is checked
    // elsewhere.
    std::map<std::string, MemoryRecord> by_summary;
    for (auto& r : rows) by_summary[r.summary] = r;
    EXPECT_FALSE(by_summary["no session"].session_id);
    EXPECT_EQ(by_summary["no session"].memory_type, MemoryType::Decision);
    EXPECT_EQ(by_summary["with session"].session_id, "s1");
    EXPECT_EQ(by_summary["with session"].domain, Domain::Daily);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM memories"), "2");
}

TEST_F(MemoriesTest, ContentAndUserList) {
    insert({.id = "u1", .summary = "likes tabs", .ref_count = 1, .scope = "user"});
    insert({.id = "u2", .summary = "likes vim", .ref_count = 3, .scope = "user"});
    // This one has the user scope but is archived, and p1 below is active but has the project
    // scope. Both must stay out of the user list, each for a different reason.
    insert({.id = "u3", .freshness = "Archived", .scope = "user"});
    insert({.id = "p1"});

    // The reply is a result around an optional. The star takes off the result, and an empty
    // optional then stands for a memory that is unknown or archived, which is not an error.
    auto content = [&](const std::string& id) { return *ask(msg::GetMemoryContent{id, {}}); };
    EXPECT_EQ(content("u1"), "full u1");
    EXPECT_EQ(content("u3"), std::nullopt);  // archived
    EXPECT_EQ(content("none"), std::nullopt);

    auto list = ask(msg::ListUserMemories{10, {}});
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 2u);
    // u2 leads because its ref_count of 3 beats the 1 of u1.
    EXPECT_EQ((*list)[0].id, "u2");
    EXPECT_EQ((*list)[0].relevance, 1.0f);
    EXPECT_FALSE((*list)[0].session_id);
    // By now u1 has been read and listed, and its access time must have moved on from an hour ago.
    EXPECT_GT(accessed("u1"), kHourAgo);
}

TEST_F(MemoriesTest, DecayMovesIdleMemoriesByWholeDays) {
    // The actor ages memories itself when it starts. Stopping it first leaves the two decay runs
    // below as the only ones to touch these rows, so their counts are exact.
    stop();
    const auto now = now_unix_ms();
    // Cutting off the remainder of the day gives the last midnight in UTC, so the cases below keep
    // the same distance from a day boundary whatever time the test runs.
    const auto today = now - now % kDay;
    auto at = [&](std::int64_t ms) { return format_timestamp(ms); };
    struct Case {
        std::string id;
        std::string from;
        std::string last_used;
        std::string want;
    };
    // Idle time counts in calendar days. Midnight seven days ago is 7 days and stays Fresh,
    // although more than 7 times 24 hours have passed by the afternoon; one millisecond earlier
    // belongs to the day before, makes 8 and turns to Aging. In the same way the "aging_15d" row
    // falls on the 16th day back. A freshness outside the known steps is left alone, however old.
    std::vector<Case> cases = {
        {"fresh_7d_midnight", "Fresh", at(today - 7 * kDay), "Fresh"},
        {"fresh_8d_late", "Fresh", at(today - 7 * kDay - 1), "Aging"},
        {"aging_10d", "Aging", at(today - 10 * kDay), "Aging"},
        {"aging_15d", "Aging", at(today - 15 * kDay - 1), "Stale"},
        {"fresh_40d", "Fresh", at(today - 40 * kDay), "Archived"},
        {"odd_value", "Unknown", at(today - 90 * kDay), "Unknown"},
    };
    for (auto& c : cases) insert({.id = c.id, .freshness = c.from, .last_accessed = c.last_used});
    {
        auto db = open_database(db_path());
        ASSERT_TRUE(db.ok());
        Store store(**db);
        auto n = store.decay_memories();
        ASSERT_TRUE(n.ok()) << n.error();
        // The count is of steps, not memories: one for fresh_8d_late, one for aging_15d, and three
        // for fresh_40d, which goes from Fresh through Aging and Stale to Archived.
        EXPECT_EQ(*n, 1 + 1 + 3);  // the 40-day memory moves three steps in one run
        // A second run straight after must find nothing left to do, so running the ageing more
        // often does not age memories faster.
        EXPECT_EQ(*store.decay_memories(), 0);
    }
    for (auto& c : cases) EXPECT_EQ(freshness(c.id), c.want) << c.id;
}

TEST_F(MemoriesTest, FirstTickAgesMemoriesRightAfterStart) {
    // The rows have to be in place before the actor starts, since the run under test is the one at
    // start-up.
    stop();
    insert({.id = "old", .last_accessed = format_timestamp(now_unix_ms() - 40 * kDay)});
    insert({.id = "new", .last_accessed = now_timestamp()});
    start();
    // Archived memories leave the pending-embedding list; ask until the first tick has run.
    std::vector<PendingEmbedding> pending;
    // Both memories are pending until "old" is archived, so the list shrinks from two entries to
    // one. The bound on the loop turns a tick that does not come into a failed check instead of a
    // test that hangs.
    for (int i = 0; i < 100000; ++i) {
        pending = ask(msg::ListPendingEmbeddings{10, {}});
        if (pending.size() == 1) break;
    }
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].memory_id, "new");
    EXPECT_EQ(freshness("old"), "Archived");
}

TEST_F(MemoriesTest, UserProfileIsReplacedInOneStep) {
    EXPECT_EQ(*ask(msg::GetUserProfile{}), std::nullopt);
    create_session("s1");
    send(msg::UpsertUserProfile{"v1", "profile one", std::nullopt});
    // The second profile has a new id but must take the place of the first, leaving one row of
    // this type.
    send(msg::UpsertUserProfile{"v2", "profile two", "s1"});
    EXPECT_EQ(*ask(msg::GetUserProfile{}), "profile two");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM memories WHERE memory_type='UserProfile'"), "1");
    EXPECT_EQ(scalar("SELECT session_id FROM memories"), "s1");
    // An insert that fails (unknown session) keeps the previous profile.
    send(msg::UpsertUserProfile{"v3", "profile three", "ghost"});
    EXPECT_EQ(*ask(msg::GetUserProfile{}), "profile two");
    send(msg::UpsertUserProfile{"v4", "profile four", std::nullopt});
    EXPECT_EQ(*ask(msg::GetUserProfile{}), "profile four");
    // The session belongs to the profile that was written with it: v4 came without one, so the
    // "s1" of v2 must not linger.
    EXPECT_EQ(scalar("SELECT session_id FROM memories"), "<null>");
}

TEST_F(MemoriesTest, RecentMemoriesGroupedByMostRecentProject) {
    auto db = raw();
    ASSERT_TRUE(db->exec("INSERT INTO projects VALUES ('pa','a','/a',NULL,'x'),"
                         "('pb','b','/b',NULL,'x'),('pc','c','/c',NULL,'x')")
                    .ok());
    insert(
        {.id = "a1", .summary = "a old", .project = "pa", .created = "2026-01-01T00:00:00.000Z"});
    insert(
        {.id = "a2", .summary = "a new", .project = "pa", .created = "2026-01-05T00:00:00.000Z"});
    insert({.id = "n1", .summary = "none", .created = "2026-01-04T00:00:00.000Z"});
    insert({.id = "b1",
            .summary = "history only",
            .project = "pb",
            .type = "HistorySummary",
            .created = "2026-01-06T00:00:00.000Z"});
    // The newest memory of all, but archived, so pc must not use up a place. If it did, the three
    // places would go to pc, pb and pa, and the group without a project would be missing below.
    insert({.id = "c1",
            .summary = "archived",
            .freshness = "Archived",
            .project = "pc",
            .created = "2026-01-09T00:00:00.000Z"});

    // At most three groups with one memory each. By their newest memory the groups are pb (6
    // January), pa (5 January) and no project (4 January); within pa the limit of one keeps "a
    // new" and drops "a old".
    auto lists = ask(msg::RecentMemoriesPerProject{3, 1, {}});
    ASSERT_TRUE(lists.ok()) << lists.error();
    // pb takes a place (newest) but gives no list; pa then the no-project group follow.
    ASSERT_EQ(lists->size(), 2u);
    ASSERT_EQ((*lists)[0].memories.size(), 1u);
    EXPECT_EQ((*lists)[0].project_id, "pa");
    EXPECT_EQ((*lists)[0].memories[0].summary, "a new");
    EXPECT_EQ((*lists)[1].project_id, "unknown");
    EXPECT_EQ((*lists)[1].memories[0].summary, "none");
    // With a single place, pb takes it and has nothing but a history summary to show, so the
    // answer is empty and pa does not move up.
    EXPECT_EQ(ask(msg::RecentMemoriesPerProject{1, 5, {}})->size(), 0u);
}

}  // namespace
}  // namespace zv::persistence::test
