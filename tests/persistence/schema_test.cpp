// Opening the database: the schema of a new file, migrations of older files, refusals, references.
#include "persistence/schema.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>
#include <vector>

#include "persistence/actor.hpp"
#include "persistence/timestamp.hpp"
#include "support/temp_dir.hpp"

namespace zv::persistence::test {
namespace {

// Runs a query and gives the first column of its first row as text, so a check fits on one line.
// Null, no row and a statement that cannot be prepared each have their own marker. A column that
// is not text makes the row reader fail, and a fresh reader then takes it as an integer: COUNT(*)
// comes back as "14".
std::string one(Db& db, const std::string& sql) {
    auto st = db.prepare(sql);
    if (!st) return "error: " + st.error();
    if (st->step() != Stmt::Step::Row) return "<none>";
    auto r = st->row();
    auto v = r.opt_text(0);
    if (r.ok()) return v.value_or("<null>");
    auto r2 = st->row();
    return std::to_string(r2.i64(0));
}

// Opens with the full start-up work. On failure the reason is recorded and null returned, so a
// test should check the pointer before using it.
std::unique_ptr<Db> open_ok(const std::filesystem::path& p) {
    auto db = open_database(p);
    if (!db) ADD_FAILURE() << db.error().display();
    return db ? std::move(db.value()) : nullptr;
}

// A bare connection without the migrations, settings and refusals of open_database. Tests use it
// to build files that open_database would change and to look at files without altering them.
std::unique_ptr<Db> plain(const std::filesystem::path& p) {
    return Db::open(p.string()).value();
}

// The whole schema as one string, for comparing before and after. The inner ORDER BY fixes the
// order. Automatic indexes have a null sql, and without COALESCE their whole entry would become
// null and be skipped by group_concat.
constexpr const char* kSchemaDump =
    "SELECT group_concat(type || ':' || name || ':' || COALESCE(sql, ''), '|') FROM "
    "(SELECT * FROM sqlite_master ORDER BY name)";

// path_ is built from dir_, so dir_ must stay declared first. The folders a/b do not exist yet:
// open_database makes them, while a test that starts with a plain connection has to create them
// itself.
class SchemaTest : public ::testing::Test {
  protected:
    zv::test::TempDir dir_;
    std::filesystem::path path_ = dir_ / "a/b/sessions.db";
};

TEST_F(SchemaTest, NewFileGetsEveryTableAtTheCurrentVersion) {
    auto db = open_ok(path_);  // creates the missing folders
    ASSERT_TRUE(db);
    EXPECT_EQ(one(*db,
                  "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                  "'sqlite_%' AND name NOT LIKE 'memories_fts%'"),
              "14");
    // The keyword index: its id table and the FTS table (with its own five).
    EXPECT_EQ(one(*db,
                  "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name LIKE "
                  "'memories_fts%'"),
              "7");
    EXPECT_EQ(one(*db,
                  "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE "
                  "'idx_%'"),
              "12");
    // Each migration from 10 to 16 leaves its own row, also in a new file. This is why the count
    // is seven when the file is reopened.
    EXPECT_EQ(one(*db, "SELECT group_concat(version) FROM schema_version"), "10,11,12,13,14,15,16");
    // Sorting by cid from the top gives the last column of the table.
    EXPECT_EQ(one(*db, "SELECT name FROM pragma_table_info('turns') ORDER BY cid DESC LIMIT 1"),
              "domain");
    EXPECT_EQ(one(*db,
                  "SELECT \"notnull\" FROM pragma_table_info('memories') WHERE "
                  "name='session_id'"),
              "0");
    // Deleting a session must keep its memories and just clear the reference, which is also why
    // session_id has to allow null.
    EXPECT_EQ(one(*db,
                  "SELECT on_delete FROM pragma_foreign_key_list('memories') WHERE "
                  "\"table\"='sessions'"),
              "SET NULL");
    EXPECT_EQ(one(*db, "SELECT value FROM metadata WHERE key='last_profile_update'"), "");
    EXPECT_EQ(one(*db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(one(*db, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(one(*db, "PRAGMA synchronous"), "1");  // NORMAL
    // The schema is recorded and the metadata changed before closing. A second opening that ran
    // steps again would show up as a different dump, more version rows or an overwritten value.
    auto dump = one(*db, kSchemaDump);
    ASSERT_TRUE(db->exec("UPDATE metadata SET value='2026-03-01'").ok());
    db.reset();

    auto again = open_ok(path_);
    EXPECT_EQ(one(*again, kSchemaDump), dump);
    EXPECT_EQ(one(*again, "SELECT COUNT(*) FROM schema_version"), "7");
    EXPECT_EQ(one(*again, "SELECT value FROM metadata"), "2026-03-01");
}

TEST_F(SchemaTest, OlderVersionIsMigratedKeepingItsRows) {
    std::filesystem::create_directories(path_.parent_path());
    {
        auto db = plain(path_);
        // Stops at version 13 to get a file as an older program would leave it; opening it must
        // then run 14, 15 and 16.
        ASSERT_TRUE(migrate_schema(*db, 13).ok());
        ASSERT_TRUE(db->exec("INSERT INTO projects VALUES ('p','p','/p',NULL,'t');"
                             "INSERT INTO checkpoints (id, project_id, description, stash_ref, "
                             "created_at, workspace_path) VALUES ('c','p','d','s','t','/p');")
                        .ok());
    }
    auto db = open_ok(path_);
    ASSERT_TRUE(db);
    EXPECT_EQ(one(*db, "SELECT group_concat(version) FROM schema_version"), "10,11,12,13,14,15,16");
    // The row was inserted without a value for file_hashes, and must read as an empty JSON object
    // after the migration, not as null.
    EXPECT_EQ(one(*db, "SELECT file_hashes FROM checkpoints"), "{}");
    EXPECT_EQ(one(*db,
                  "SELECT COUNT(*) FROM pragma_table_info('sessions') WHERE "
                  "name='session_type'"),
              "1");
}

// The update-time index is added to files of this version that lack it, without a new version
// number, and the files stay readable by the queries of a program that does not know it.
TEST_F(SchemaTest, SessionTimeIndexIsAddedWithoutChangingTheVersion) {
    constexpr const char* kNewest =
        "SELECT id FROM sessions WHERE message_count > 0 ORDER BY updated_at DESC LIMIT 1";
    {
        auto db = open_ok(path_);
        ASSERT_TRUE(db);
        // The session "empty" has the latest update time but no messages, so the query must pass
        // over it and pick "new". Dropping the index at the end turns this into a file that lacks
        // it.
        ASSERT_TRUE(db->exec("INSERT INTO sessions (id, created_at, updated_at, message_count) "
                             "VALUES ('old','t','2026-01-01T00:00:00.000Z',2), "
                             "('new','t','2026-03-01T00:00:00.000Z',1), "
                             "('empty','t','2026-04-01T00:00:00.000Z',0);"
                             "INSERT INTO turns (id, session_id, seq, role, content, created_at) "
                             "VALUES ('t1','new',1,'user','hello','t');"
                             "DROP INDEX idx_sessions_updated;")
                        .ok());
    }
    // Written without the index (as by the release before it): the next open adds it.
    auto db = open_ok(path_);
    ASSERT_TRUE(db);
    EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name='idx_sessions_updated'"),
              "1");
    // Still version 16 with seven rows: the index was added without a migration being recorded.
    EXPECT_EQ(one(*db, "SELECT MAX(version) || '/' || COUNT(*) FROM schema_version"), "16/7");
    std::string plan;
    {
        // Column 3 of EXPLAIN QUERY PLAN holds the readable description of each step; the columns
        // before it are numbers.
        auto st = db->prepare(std::string("EXPLAIN QUERY PLAN ") + kNewest);
        ASSERT_TRUE(st);
        while (st->step() == Stmt::Step::Row) plan += st->row().text(3) + ";";
    }
    EXPECT_NE(plan.find("idx_sessions_updated"), std::string::npos) << plan;
    // SQLite names a temporary B-tree when it has to sort for ORDER BY. Its absence shows that the
    // index already delivers the rows in order and the LIMIT 1 can stop early.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;  // no sort of the table
    // Closes this connection first, so that the reader below works on the file alone.
    db.reset();

    // A reader of the same version that knows nothing of the index: a plain connection running
    // the session queries as they were, with the index kept out of them.
    auto reader = plain(path_);
    EXPECT_EQ(one(*reader,
                  "SELECT id FROM sessions NOT INDEXED WHERE message_count > 0 "
                  "ORDER BY updated_at DESC LIMIT 1"),
              "new");
    // Without the filter on message_count the order follows updated_at alone: April, March,
    // January.
    EXPECT_EQ(one(*reader,
                  "SELECT group_concat(id) FROM (SELECT id FROM sessions NOT INDEXED "
                  "ORDER BY updated_at DESC)"),
              "empty,new,old");
    EXPECT_EQ(one(*reader, "SELECT content FROM turns WHERE session_id='new'"), "hello");
    EXPECT_EQ(one(*reader, "PRAGMA integrity_check"), "ok");
}

TEST_F(SchemaTest, ConnectionsMapNoMoreThanStartUpReads) {
    auto db = open_ok(path_);
    ASSERT_TRUE(db);
    // SQLite holds mmap_size to a maximum fixed when it was built, so equality also shows that
    // kMapBytes lies within that limit.
    EXPECT_EQ(one(*db, "PRAGMA mmap_size"), std::to_string(kMapBytes));
    EXPECT_EQ(one(*db, "PRAGMA cache_size"), std::to_string(kPageCacheSize));
}

TEST_F(SchemaTest, FileFromBeforeTheRebuildKeepsItsMemories) {
    std::filesystem::create_directories(path_.parent_path());
    {
        auto db = plain(path_);
        ASSERT_TRUE(migrate_schema(*db, 9).ok());  // base tables only: session_id NOT NULL
        EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM schema_version"), "0");
        // The memory is written in the old layout, with a session and without naming a scope. The
        // token usage row is there so that its reference can be checked as well.
        ASSERT_TRUE(db->exec("INSERT INTO sessions (id, created_at, updated_at) VALUES "
                             "('s','t','t');"
                             "INSERT INTO memories (id, session_id, summary, last_accessed_at, "
                             "created_at) VALUES ('m','s','kept','t','t');"
                             "INSERT INTO token_usage (session_id, scenario, model_id, "
                             "created_at) VALUES ('s','chat','m','t');")
                        .ok());
    }
    auto db = open_ok(path_);
    ASSERT_TRUE(db);
    // Three columns joined: the summary "kept", then "project" and 0 as the values that scope and
    // has_embedding must have for a row that did not name them.
    EXPECT_EQ(one(*db, "SELECT summary || scope || has_embedding FROM memories"), "keptproject0");
    // No table or other object with the _v10 ending may be left behind by the rebuild.
    EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%_v10'"), "0");
    ASSERT_TRUE(db->exec("DELETE FROM sessions").ok());  // no turns: allowed, references cleared
    EXPECT_EQ(one(*db, "SELECT session_id FROM memories"), "<null>");
    EXPECT_EQ(one(*db, "SELECT session_id FROM token_usage"), "<null>");
}

TEST_F(SchemaTest, FailedMigrationRecordsNothingAndIsReported) {
    std::filesystem::create_directories(path_.parent_path());
    {
        auto db = plain(path_);
        // With 15 recorded, migration 16 is the single step left, so the failure below can come
        // from nowhere else.
        ASSERT_TRUE(migrate_schema(*db, 15).ok());
        // An object in the way of migration 16's index.
        ASSERT_TRUE(db->exec("CREATE TABLE idx_sessions_type (x)").ok());
    }
    auto failed = open_database(path_);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().display().find("Database error: migration 16 failed"),
              std::string::npos)
        << failed.error().display();
    // A plain connection is needed here, as open_database would try the migration again before
    // anything could be looked at.
    auto db = plain(path_);
    // The version row and the changes of a step stand or fall together; a recorded 16 would make
    // the next start skip work that was not done.
    EXPECT_EQ(one(*db, "SELECT MAX(version) FROM schema_version"), "15");
    // The column added before the failing statement went back with it.
    EXPECT_EQ(one(*db,
                  "SELECT COUNT(*) FROM pragma_table_info('sessions') WHERE "
                  "name='session_type'"),
              "0");
    ASSERT_TRUE(db->exec("DROP TABLE idx_sessions_type").ok());
    // The repaired file is closed before the next opening, which then runs migration 16 from its
    // beginning.
    db.reset();
    EXPECT_TRUE(open_database(path_).ok());  // the next start finishes the job
}

TEST_F(SchemaTest, NewerFileIsRefusedUntouched) {
    std::filesystem::create_directories(path_.parent_path());
    {
        auto db = plain(path_);
        // A file with nothing but a version of 17, one above the 16 supported. Having a single
        // table makes any later addition easy to see.
        ASSERT_TRUE(db->exec("CREATE TABLE schema_version (version INTEGER NOT NULL);"
                             "INSERT INTO schema_version VALUES (17);")
                        .ok());
    }
    auto r = open_database(path_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(),
              "Database error: database schema version 17 is newer than this program supports "
              "(16); refusing to open it");
    auto db = plain(path_);
    EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM sqlite_master"), "1");
    // "delete" is the journal mode SQLite starts with, while WAL is stored in the file. The
    // version must therefore be checked before the switch to WAL, or a refused file would already
    // have been changed.
    EXPECT_EQ(one(*db, "PRAGMA journal_mode"), "delete");
}

TEST_F(SchemaTest, OpenFailuresAreReportedInWords) {
    // A regular file stands where a folder is needed, so creating "sub" beneath it has to fail.
    auto blocker = dir_.write("file", "x");
    auto io = open_database(blocker / "sub/sessions.db");
    ASSERT_FALSE(io.ok());
    // rfind with position 0 tests for a prefix. The rest of the message comes from the system and
    // may differ between platforms.
    EXPECT_EQ(io.error().display().rfind("I/O error: ", 0), 0u) << io.error().display();
    // 4096 bytes of 'j' have the size of a usual page but lack the header each SQLite file begins
    // with.
    auto junk = dir_.write("junk.db", std::string(4096, 'j'));
    auto bad = open_database(junk);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display(), "Database error: file is not a database");
}

// A file at the current version whose header is sound but whose page of the turns table is
// garbage; returns its bytes.
std::string write_damaged_file(zv::test::TempDir& dir, const std::filesystem::path& path) {
    int page_size = 0, turns_page = 0;
    {
        auto db = open_ok(path);
        if (!db) return {};
        EXPECT_TRUE(db->exec("INSERT INTO sessions (id, created_at, updated_at) VALUES "
                             "('s','t','t');"
                             "INSERT INTO turns (id, session_id, seq, role, content, created_at) "
                             "VALUES ('t1','s',1,'user','hello','t');")
                        .ok());
        // Both numbers must be read while the database is still open and intact, since they are
        // needed after the connection is gone.
        page_size = std::stoi(one(*db, "PRAGMA page_size"));
        turns_page = std::stoi(one(*db, "SELECT rootpage FROM sqlite_master WHERE name='turns'"));
    }  // the last connection folds the journal back into the file
    std::string bytes = zv::test::read_file(path);
    // Page numbers start at 1, so turns_page * page_size is the end of the page. The file must
    // reach that far, or the loop below would write past the string.
    EXPECT_GE(bytes.size(), static_cast<std::size_t>(turns_page * page_size));
    // Overwrites exactly one page. With pages of 4096 bytes and the table on page 5, that is
    // offsets 16384 to 20479. The header sits on page 1, which belongs to sqlite_master, so it
    // stays sound and the damage shows up only when the pages are read.
    for (int i = 0; i < page_size; ++i)
        bytes[static_cast<std::size_t>((turns_page - 1) * page_size + i)] =
            static_cast<char>(0xA5 ^ (i * 7));
    // The path is made relative to the temporary folder because the file is written through dir,
    // which is given names below that folder.
    dir.write(std::filesystem::relative(path, dir.path()).string(), bytes);
    return bytes;
}

TEST_F(SchemaTest, DamagedPagesAreRefusedAtOpeningAndTheFileIsLeftAlone) {
    // Opening must say so, not let every later query read as "no sessions" and every new turn
    // fail one by one.
    auto bytes = write_damaged_file(dir_, path_);
    auto r = open_database(path_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display().rfind("Database error: ", 0), 0u) << r.error().display();
    // "malformed" is part of the text SQLite gives for a corrupt file, unlike "file is not a
    // database", which is about the header.
    EXPECT_NE(r.error().display().find("malformed"), std::string::npos) << r.error().display();
    // Comparing all the bytes shows that neither the refusal nor the closing wrote to the file,
    // which keeps it fit for a rescue.
    EXPECT_EQ(zv::test::read_file(path_), bytes);
}

TEST_F(SchemaTest, TheActorChecksPagesAfterTheStartUpsReadAndBeforeAnythingElse) {
    using namespace std::chrono_literals;
    {  // a sound file: the check passes and the reply closes without a reason
        auto p = start_persistence(dir_.path() / "sound.db");
        // The ask waits until the actor has opened the file and answered, so the check requested
        // next runs on a working store.
        ASSERT_TRUE(ask(p.tx, msg::ListSessions{}, 30s));
        p.tx.send(msg::CheckPages{});
        EXPECT_EQ(p.open_failure.recv_for(30s), std::nullopt);
        // An empty answer alone would not tell that the check had come to an end; the settled
        // reply does.
        EXPECT_TRUE(p.open_failure.settled());
    }
    auto bytes = write_damaged_file(dir_, path_);
    // The start-up's read is served unchecked; the first other command runs the check first, is
    // refused with everything after it, and the reason is given as for a failed opening.
    {
        auto p = start_persistence(path_);
        (void)ask(p.tx, msg::LoadLatestSession{}, 30s);
        // The read of the latest session was answered, yet no verdict on the file exists so far:
        // the check has not been run.
        EXPECT_FALSE(p.open_failure.settled());
        // This first command after the read triggers the check and must not be carried out. The
        // turn sent behind it must not slip through either.
        p.tx.send(msg::CreateSession{"n", std::nullopt, "m", "p", std::nullopt, "normal"});
        p.tx.send(msg::SaveTurn{TurnRecord::make("n", 1, "user", "lost")});
        auto why = p.open_failure.recv_for(30s);
        ASSERT_TRUE(why);
        EXPECT_EQ(why->rfind("Database error: ", 0), 0u) << *why;
        EXPECT_NE(why->find("malformed"), std::string::npos) << *why;
        // No Shutdown was sent. That join returns at all shows that the actor ends by itself after
        // a failed check, and from then on a send reports false.
        p.actor.join();
        EXPECT_FALSE(p.tx.send(msg::Shutdown{}));
    }
    EXPECT_EQ(zv::test::read_file(path_), bytes);
    // Asked for once the interface has drawn its first frame.
    {
        // The other way to the same result: the check is asked for outright, with no read or write
        // before it.
        auto p = start_persistence(path_);
        p.tx.send(msg::CheckPages{});
        auto why = p.open_failure.recv_for(30s);
        ASSERT_TRUE(why);
        EXPECT_NE(why->find("malformed"), std::string::npos) << *why;
    }
    EXPECT_EQ(zv::test::read_file(path_), bytes);
}

TEST_F(SchemaTest, ReferencesAreEnforcedAndCascade) {
    auto db = open_ok(path_);
    // One row in each table that refers to another, all hanging from the project, the session or
    // the memory. The memory has no session, so the session is held by its turn alone.
    ASSERT_TRUE(db->exec(R"sql(
        INSERT INTO projects VALUES ('p','p','/p',NULL,'t');
        INSERT INTO sessions (id, created_at, updated_at) VALUES ('s','t','t');
        INSERT INTO turns (id, session_id, seq, role, content, created_at)
            VALUES ('t1','s',1,'user','x','t');
        INSERT INTO memories (id, summary, last_accessed_at, created_at) VALUES ('m','','t','t');
        INSERT INTO memory_embeddings (memory_id, embedding, model_id, dimension, created_at,
            updated_at) VALUES ('m', x'', 'e', 0, 't', 't');
        INSERT INTO checkpoints (id, project_id, description, stash_ref, created_at,
            workspace_path) VALUES ('c','p','d','s','t','/p');
        INSERT INTO long_term_memories (id, project_id, version, content, model_id,
            synthesized_at) VALUES ('l','p',1,'c','m','t');
        INSERT INTO ltm_conflicts (id, project_id, topic, old_content, new_content,
            first_detected_at, last_updated_at) VALUES ('k','p','t','o','n','t','t');
    )sql")
                    .ok());
    // Turns are neither deleted nor detached with their session: they block the delete. This
    // differs from memories and token usage, whose reference is cleared.
    EXPECT_FALSE(db->exec("DELETE FROM sessions").ok());  // it still has a turn
    EXPECT_FALSE(db->exec("INSERT INTO turns (id, session_id, seq, role, content, created_at) "
                          "VALUES ('t2','ghost',1,'user','x','t')")
                     .ok());
    ASSERT_TRUE(db->exec("DELETE FROM projects; DELETE FROM memories;").ok());
    // Counts cannot be negative, so a sum of 0 proves that each of the four tables is empty.
    EXPECT_EQ(one(*db,
                  "SELECT (SELECT COUNT(*) FROM checkpoints) + (SELECT COUNT(*) FROM "
                  "long_term_memories) + (SELECT COUNT(*) FROM ltm_conflicts) + (SELECT "
                  "COUNT(*) FROM memory_embeddings)"),
              "0");
}

// Two programs started at once on a new profile: each reads the version, then migrates. The one
// that waited for the other's lock must not run a step the other has already recorded.
TEST_F(SchemaTest, ProgramsOpeningANewFileAtOnceBothSucceed) {
    // Whether the openers really collide depends on timing, so the race is run five times, each
    // with a folder and file that do not exist yet.
    for (int round = 0; round < 5; ++round) {
        auto path = dir_ / ("round" + std::to_string(round)) / "sessions.db";
        constexpr int kOpeners = 4;
        // Sized before the threads start, and each thread writes to its own entry, so no lock is
        // needed. The checks wait until after the joins and run on the main thread.
        std::vector<std::string> failures(kOpeners);
        std::vector<std::thread> openers;
        for (int i = 0; i < kOpeners; ++i)
            openers.emplace_back([&, i] {
                auto db = open_database(path);
                if (!db) failures[i] = db.error().display();
            });
        for (auto& t : openers) t.join();
        for (const auto& f : failures) EXPECT_EQ(f, "") << "round " << round;
        auto db = open_ok(path);
        ASSERT_TRUE(db);
        // Each version appears once. An opener that repeated a step after waiting for the lock
        // would leave a number twice or fail on something that already exists.
        EXPECT_EQ(one(*db, "SELECT group_concat(version) FROM schema_version"),
                  "10,11,12,13,14,15,16");
    }
}

TEST(SqliteBuild, HasTheExtensionsTheStoreUses) {
    EXPECT_EQ(sqlite3_compileoption_used("ENABLE_FTS5"), 1);
    EXPECT_EQ(sqlite3_compileoption_used("ENABLE_RTREE"), 1);
    auto db = Db::open(":memory:").value();
    // Finding an event by its round depends on reaching into nested JSON like this; the number
    // comes back as an integer and passes through the fallback in one.
    EXPECT_EQ(one(*db, R"(SELECT json_extract('{"data":{"round":12}}', '$.data.round'))"), "12");
}

TEST(Timestamps, UtcWithTruncatedMilliseconds) {
    struct Case {
        std::int64_t ms;
        const char* text;
    };
    // Times before 1970 are held at the epoch, and 999 ms stay .999 without rounding up to the
    // next second. The year 2000 has a 29 February because it divides by 400; 2100 has none, so
    // the day after 28 February is 1 March.
    for (const auto& c : std::vector<Case>{{0, "1970-01-01T00:00:00.000Z"},
                                           {-5000, "1970-01-01T00:00:00.000Z"},
                                           {1709164800999, "2024-02-29T00:00:00.999Z"},
                                           {4107542400000, "2100-03-01T00:00:00.000Z"},
                                           {951782400000, "2000-02-29T00:00:00.000Z"},
                                           {1772874303042, "2026-03-07T09:05:03.042Z"}}) {
        EXPECT_EQ(format_timestamp(c.ms), c.text) << c.ms;
    }
    // The length is the same for each date: 10 for the day, the T, 12 for the time with
    // milliseconds, and the Z. Comparing and sorting timestamps as text relies on this fixed
    // width.
    EXPECT_EQ(now_timestamp().size(), 24u);
}

}  // namespace
}  // namespace zv::persistence::test
