// The keyword index: both search paths give the same rows in the same order, the triggers keep
// the index in step, and the one-time fill runs in the background after an open.
#include "persistence/keyword_index.hpp"

#include <thread>

#include "fixture.hpp"
#include "persistence/actor.hpp"
#include "persistence/store_util.hpp"
#include "persistence/timestamp.hpp"

namespace zv::persistence::test {
namespace {

class KeywordIndexTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = open_database(dir_ / "k.db");
        ASSERT_TRUE(opened.ok());
        db_ = std::move(*opened);
    }
    void insert(const std::string& id, const std::string& summary, int ref = 0,
                const std::string& freshness = "Fresh", const std::string& scope = "project",
                std::optional<std::string> project = std::string("p1"),
                const std::string& accessed = "2026-01-01T00:00:00.000Z") {
        if (project)
            run_sql(*db_,
                    "INSERT OR IGNORE INTO projects (id, name, root_path, created_at) VALUES (?1, "
                    "?1, ?1, 'x')",
                    *project);
        auto r = run_sql(*db_,
                         "INSERT INTO memories (id, session_id, domain, memory_type, summary, "
                         "full_content, freshness, ref_count, last_accessed_at, created_at, scope, "
                         "project_id) VALUES (?1, NULL, 'Coding', 'General', ?2, '', ?3, ?4, ?5, "
                         "?5, ?6, ?7)",
                         id, summary, freshness, ref, accessed, scope, project);
        ASSERT_TRUE(r.ok()) << r.error();
    }
    std::vector<std::string> ids(const std::vector<std::string>& kws, bool index,
                                 std::optional<std::string> scope = {},
                                 std::optional<std::string> project = {}, std::int64_t limit = 50) {
        auto r = search_by_keywords(*db_, kws, limit, scope, project, index);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        std::vector<std::string> out;
        if (r.ok())
            for (auto& m : *r) out.push_back(m.id);
        return out;
    }
    zv::test::TempDir dir_;
    std::unique_ptr<Db> db_;
};

TEST_F(KeywordIndexTest, IndexAndScanAgreeOnEveryKindOfKeyword) {
    insert("a", "Parser crashed on Windows");
    insert("b", "the PARSER is slow", 2);
    insert("c", "100% done with the_build");
    insert("d", "path C:\\temp\\x used");
    insert("e",
           "\xc3\x84rger mit dem \xc3\x9c"
           "bersetzer");  // Ärger mit dem Übersetzer
    insert("f", "parser archived", 9, "Archived");
    insert("g", "parser for the user", 0, "Fresh", "user", std::nullopt);
    insert("h", "parser in another project", 0, "Fresh", "project", "p2");
    insert("t1", "tie parser one", 1);
    insert("t2", "tie parser two", 1);
    insert("q", "say \"quoted\" words");
    KeywordIndex index(*db_);
    index.fill_all();
    ASSERT_TRUE(index.ready());

    struct Case {
        std::vector<std::string> kws;
        std::optional<std::string> scope, project;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {{"parser"}, {}, {}, {"b", "t2", "t1", "h", "g", "a"}},
        {{"PARSER"}, "project", "p1", {"b", "t2", "t1", "a"}},
        {{"parser"}, "user", {}, {"g"}},
        {{"%"}, {}, {}, {"c"}},
        {{"_"}, {}, {}, {"c"}},
        {{"\\"}, {}, {}, {"d"}},
        {{"100%"}, {}, {}, {"c"}},
        {{"the_b"}, {}, {}, {"c"}},
        {{"the%b"}, {}, {}, {}},
        {{"\\temp"}, {}, {}, {"d"}},
        {{"\xc3\xa4rger"}, {}, {}, {}},  // LIKE folds ASCII only
        {{"\xc3\x84rger"}, {}, {}, {"e"}},
        {{"\xc3\x9c"
          "bers"},
         {},
         {},
         {"e"}},
        {{"ab"}, {}, {}, {}},  // short: the scan
        {{"ow", "crash"}, {}, {}, {"b", "a"}},
        {{"\"quoted\""}, {}, {}, {"q"}},
        {{"zzz", "slow"}, {}, {}, {"b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kws.front());
        auto scan = ids(c.kws, false, c.scope, c.project);
        EXPECT_EQ(scan, c.want);
        EXPECT_EQ(ids(c.kws, true, c.scope, c.project), scan);
        // A limit the first ranked rows fill: the ranked walk answers.
        EXPECT_EQ(ids(c.kws, true, c.scope, c.project, 2),
                  ids(c.kws, false, c.scope, c.project, 2));
    }
}

TEST_F(KeywordIndexTest, TriggersFollowInsertsUpdatesAndDeletes) {
    insert("a", "alpha parser");
    KeywordIndex index(*db_);
    index.fill_all();
    ASSERT_TRUE(index.ready());
    insert("b", "beta parser");
    EXPECT_EQ(ids({"parser"}, true), ids({"parser"}, false));
    EXPECT_EQ(ids({"beta"}, true), std::vector<std::string>{"b"});
    ASSERT_TRUE(run_sql(*db_, "UPDATE memories SET summary = 'gamma' WHERE id = 'b'").ok());
    EXPECT_TRUE(ids({"beta"}, true).empty());
    EXPECT_EQ(ids({"gamma"}, true), std::vector<std::string>{"b"});
    ASSERT_TRUE(run_sql(*db_, "DELETE FROM memories WHERE id = 'a'").ok());
    EXPECT_TRUE(ids({"alpha"}, true).empty());
    // VACUUM may renumber the rowids of `memories`; the index is keyed by id.
    ASSERT_TRUE(db_->exec("VACUUM").ok());
    EXPECT_EQ(ids({"gamma"}, true), std::vector<std::string>{"b"});
    EXPECT_TRUE(KeywordIndex(*db_).ready());
}

TEST_F(KeywordIndexTest, AnOpenedFileWithoutTheIndexIsFilledInTheBackground) {
    for (int i = 0; i < 300; ++i)
        insert("m" + std::to_string(i), "memory parser " + std::to_string(i));
    // As an older file: no index rows for the memories already there.
    ASSERT_TRUE(db_->exec("DELETE FROM memories_fts; DELETE FROM memories_fts_keys; DROP INDEX "
                          "IF EXISTS idx_memories_domain_rank")
                    .ok());
    EXPECT_TRUE(KeywordIndex(*db_).pending());
    db_.reset();
    ActorOptions opt;
    opt.index_fill_delay = std::chrono::milliseconds(0);
    auto p = start_persistence(dir_ / "k.db", opt);
    auto r = ask(
        p.tx, msg::SearchMemories{{"parser 29"}, Domain::Ops, std::nullopt, std::nullopt, 20, {}},
        std::chrono::seconds(30));
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(r->value().size(), 11u);  // 29 and 290..299, whichever path served it
    auto db = open_database(dir_ / "k.db");
    ASSERT_TRUE(db.ok());
    for (int i = 0; i < 1000 && !KeywordIndex(**db).ready(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(KeywordIndex(**db).ready());
    p.tx.close();
    p.actor.join();
}

}  // namespace
}  // namespace zv::persistence::test
