// Projects, introductions, metadata, embeddings and long-term memories through the actor.
#include <cmath>
#include <map>

#include "fixture.hpp"
#include "persistence/schema.hpp"

namespace zv::persistence::test {
namespace {

using KnowledgeTest = ActorTest;

TEST_F(KnowledgeTest, ProjectsAreFoundByRemoteThenRootOrCreated) {
    auto find = [&](std::string root, std::optional<std::string> remote) {
        auto r = ask(msg::FindOrCreateProject{std::move(root), std::move(remote), {}});
        EXPECT_TRUE(r.ok());
        return r.ok() ? *r : std::string();
    };
    auto a = find("/src/app", "https://host/org/app.git");
    EXPECT_EQ(a.size(), 36u);
    EXPECT_EQ(a[8], '-');
    EXPECT_EQ(a[14], '4');                                             // version 4
    EXPECT_EQ(find("/elsewhere/app", "https://host/org/app.git"), a);  // same remote
    EXPECT_EQ(find("/src/app", "https://host/other.git"), a);          // same root
    EXPECT_NE(find("/src/app/", std::nullopt), a);  // a trailing separator is another project
    EXPECT_NE(find("/SRC/APP", ""), a);

    auto list = ask(msg::ListProjects{});
    ASSERT_EQ(list.size(), 3u);
    std::map<std::string, ProjectRecord> by_root;
    for (auto& p : list) by_root[p.root_path] = p;
    EXPECT_EQ(by_root["/src/app"].name, "app");
    EXPECT_EQ(by_root["/src/app"].git_remote, "https://host/org/app.git");  // never refreshed
    EXPECT_EQ(by_root["/src/app/"].name, "app");
    EXPECT_EQ(by_root["/SRC/APP"].git_remote, "");  // an empty remote is stored as given
    EXPECT_EQ(by_root["/SRC/APP"].created_at.size(), 24u);
    auto root = find("/", std::nullopt);
    for (auto& p : ask(msg::ListProjects{}))
        if (p.id == root) {
            EXPECT_EQ(p.name, "/");  // no last component: the whole path
        }
}

TEST_F(KnowledgeTest, RemoteCredentialsAreNeverStored) {
    struct Case {
        std::string given, stored;
    };
    for (const auto& c : std::vector<Case>{
             {"https://user:s3cret@host/org/r.git", "https://host/org/r.git"},
             {"https://ghp_token@host:8443/r", "https://host:8443/r"},
             {"ssh://git@host/r.git", "ssh://host/r.git"},
             {"git@host:org/r.git", "git@host:org/r.git"},
             {"https://host/path@v1", "https://host/path@v1"},
         }) {
        EXPECT_EQ(strip_url_credentials(c.given), c.stored) << c.given;
    }
    auto id = ask(msg::FindOrCreateProject{"/p", "https://me:tok@host/r.git", {}});
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(scalar("SELECT git_remote FROM projects"), "https://host/r.git");
    // The same remote with other (or no) credentials is the same project.
    EXPECT_EQ(*ask(msg::FindOrCreateProject{"/q", "https://host/r.git", {}}), *id);
}

TEST_F(KnowledgeTest, SessionsLinkOnlyToStoredProjects) {
    auto pid = *ask(msg::FindOrCreateProject{"/p", std::nullopt, {}});
    create_session("s1");
    send(msg::SetSessionProject{"s1", "no-such-project"});  // refused by the reference
    EXPECT_FALSE(ask(msg::ListSessions{})[0].project_id);
    send(msg::SetSessionProject{"s1", pid});
    send(msg::SetSessionProject{"nobody", pid});  // no row: nothing changes, no failure
    EXPECT_EQ(ask(msg::ListSessions{})[0].project_id, pid);
}

TEST_F(KnowledgeTest, IntroductionsAndMetadata) {
    EXPECT_EQ(*ask(msg::GetProjectIntro{"p1", {}}), std::nullopt);
    EXPECT_TRUE(ask(msg::ListProjectIntros{})->empty());
    send(msg::SaveProjectIntro{"p1", "first", "[\"c++\"]", "early", "abc"});
    auto first = **ask(msg::GetProjectIntro{"p1", {}});
    EXPECT_EQ(first.generated_at, first.updated_at);
    send(msg::SaveProjectIntro{"p2", "other", "[]", "late", std::nullopt});
    send(msg::SaveProjectIntro{"p1", "second", "[]", "mature", std::nullopt});
    auto second = **ask(msg::GetProjectIntro{"p1", {}});
    EXPECT_EQ(second.intro_text, "second");
    EXPECT_EQ(second.generated_at, first.generated_at);
    EXPECT_FALSE(second.last_commit);  // replaced, even with nothing
    auto list = *ask(msg::ListProjectIntros{});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].project_id, "p1");

    // The schema seeds the profile date marker with an empty value.
    EXPECT_EQ(*ask(msg::GetMetadata{"last_profile_update", {}}), "");
    EXPECT_EQ(*ask(msg::GetMetadata{"unknown", {}}), std::nullopt);
    send(msg::SetMetadata{"k", "v1"});
    send(msg::SetMetadata{"k", "v2"});
    EXPECT_EQ(*ask(msg::GetMetadata{"k", {}}), "v2");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM metadata WHERE key='k'"), "1");
}

class EmbeddingsTest : public ActorTest {
  protected:
    void memory(const std::string& summary, MemoryType type = MemoryType::General) {
        send(msg::SaveMemory{summary, "c", "project", std::nullopt, std::nullopt, type,
                             Domain::Coding});
    }
    std::map<std::string, std::string> ids_by_summary() {
        std::map<std::string, std::string> out;
        for (auto& p : ask(msg::ListPendingEmbeddings{-1, {}})) out[p.summary] = p.memory_id;
        return out;
    }
    std::vector<ScoredMemory> search(std::vector<float> q, std::uint64_t limit = 10) {
        auto r = ask(msg::SemanticSearch{std::move(q), std::nullopt, std::nullopt, limit, {}});
        EXPECT_TRUE(r.ok());
        return r.ok() ? *r : std::vector<ScoredMemory>{};
    }
};

TEST_F(EmbeddingsTest, VectorsAreStoredLittleEndianAndReplaced) {
    memory("a");
    memory("history", MemoryType::HistorySummary);
    auto ids = ids_by_summary();
    ASSERT_EQ(ids.size(), 1u);  // history summaries never need a vector
    send(msg::SaveEmbedding{ids["a"], {1.0f, -2.0f}, "m1", 2});
    EXPECT_EQ(scalar("SELECT hex(embedding) FROM memory_embeddings"), "0000803F000000C0");
    EXPECT_EQ(scalar("SELECT has_embedding FROM memories WHERE summary='a'"), "1");
    auto created = scalar("SELECT created_at FROM memory_embeddings");
    send(msg::SaveEmbedding{ids["a"], {3.0f}, "m2", 1});
    EXPECT_EQ(scalar("SELECT COUNT(*) || model_id || dimension || status || "
                     "COALESCE(error_msg,'-') FROM memory_embeddings"),
              "1m21ready-");
    EXPECT_EQ(scalar("SELECT created_at FROM memory_embeddings"), created);
    EXPECT_TRUE(ask(msg::ListPendingEmbeddings{10, {}}).empty());

    send(msg::SaveEmbedding{"no-such-memory", {1.0f}, "m", 1});
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_embeddings"), "1");
}

TEST_F(EmbeddingsTest, SemanticSearchRanksByCosine) {
    for (auto s : {"same", "opposite", "orthogonal", "short", "baddim", "zero", "archived"})
        memory(s);
    auto ids = ids_by_summary();
    send(msg::SaveEmbedding{ids["same"], {1, 1}, "m", 2});
    send(msg::SaveEmbedding{ids["opposite"], {-1, -1}, "m", 2});
    send(msg::SaveEmbedding{ids["orthogonal"], {1, -1}, "m", 2});
    send(msg::SaveEmbedding{ids["short"], {1}, "m", 1});      // other length: score 0
    send(msg::SaveEmbedding{ids["baddim"], {1, 1}, "m", 3});  // BLOB does not decode: left out
    send(msg::SaveEmbedding{ids["zero"], {0, 0}, "m", 2});    // zero vector: score 0
    send(msg::SaveEmbedding{ids["archived"], {1, 1}, "m", 2});
    ask(msg::GetMaxTurnSeq{"", {}});
    raw()->exec("UPDATE memories SET freshness='Archived' WHERE summary='archived'");

    auto got = search({2, 2});
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got.front().memory_id, ids["same"]);
    EXPECT_NEAR(got.front().score, 1.0f, 1e-6);
    EXPECT_EQ(got.back().memory_id, ids["opposite"]);
    EXPECT_NEAR(got.back().score, -1.0f, 1e-6);
    for (std::size_t i = 1; i + 1 < got.size(); ++i) EXPECT_EQ(got[i].score, 0.0f);
    EXPECT_EQ(search({2, 2}, 2).size(), 2u);
    EXPECT_TRUE(search({2, 2}, 0).empty());
    for (auto& s : search({})) EXPECT_EQ(s.score, 0.0f);
}

TEST(EmbeddingCodec, DecodesOnlyMatchingLengths) {
    std::vector<std::uint8_t> ten(10), twelve(12);
    auto bad = decode_embedding_blob(ten, 3);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "embedding blob length mismatch: got 10, expected 12 (dim=3)");
    EXPECT_EQ(decode_embedding_blob(twelve, 3)->size(), 3u);
    EXPECT_TRUE(decode_embedding_blob({}, 0)->empty());
    std::vector<float> v = {0.5f, -3.25f, 1e-20f};
    EXPECT_EQ(*decode_embedding_blob(encode_embedding_blob(v), 3), v);
}

TEST_F(KnowledgeTest, LongTermMemoriesAndConflicts) {
    auto pid = *ask(msg::FindOrCreateProject{"/p", std::nullopt, {}});
    EXPECT_EQ(*ask(msg::GetLatestLtm{pid, {}}), std::nullopt);
    for (int v : {1, 3, 2})
        send(msg::SaveLtm{pid, "content v" + std::to_string(v), "s", "m", v, 4, 0, 100,
                          std::nullopt, std::nullopt});
    send(msg::SaveLtm{pid, "duplicate", "s", "m", 3, 0, 0, 0, std::nullopt, std::nullopt});
    send(msg::SaveLtm{"no-project", "x", "s", "m", 1, 0, 0, 0, std::nullopt, std::nullopt});
    auto latest = **ask(msg::GetLatestLtm{pid, {}});
    EXPECT_EQ(latest.version, 3);
    EXPECT_EQ(latest.content, "content v3");
    EXPECT_FALSE(latest.source_time_start);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM long_term_memories"), "3");

    send(msg::SaveMemory{"m1", "c", "project", std::nullopt, pid, MemoryType::HistorySummary,
                         Domain::Ops});
    send(
        msg::SaveMemory{"m2", "c", "project", std::nullopt, pid, MemoryType::General, Domain::Ops});
    send(msg::SaveMemory{"other", "c", "project", std::nullopt, std::nullopt, MemoryType::General,
                         Domain::Ops});
    auto all = *ask(msg::GetMemoriesSince{pid, "1970-01-01T00:00:00Z", {}});
    ASSERT_EQ(all.size(), 2u);  // history summaries included, memories without project not
    auto first_at = all[0].created_at;
    raw()->exec("UPDATE memories SET created_at='2000-01-01T00:00:00.000Z' WHERE summary='m1'");
    auto since = *ask(msg::GetMemoriesSince{pid, "2000-01-01T00:00:00.000Z", {}});
    ASSERT_EQ(since.size(), 1u);  // strictly after
    EXPECT_EQ(since[0].summary, "m2");

    send(msg::UpsertLtmConflict{pid, "tabs", "old", "new", 1, 2});
    ask(msg::GetMaxTurnSeq{"", {}});
    auto id = scalar("SELECT id FROM ltm_conflicts");
    auto first = scalar("SELECT first_detected_at FROM ltm_conflicts");
    send(msg::UpsertLtmConflict{pid, "tabs", "old2", "new2", 3, 4});
    send(msg::UpsertLtmConflict{pid, "Tabs", "a", "b", 1, 1});
    ask(msg::GetMaxTurnSeq{"", {}});
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ltm_conflicts"), "2");
    EXPECT_EQ(scalar("SELECT id FROM ltm_conflicts WHERE topic='tabs'"), id);
    EXPECT_EQ(scalar("SELECT first_detected_at FROM ltm_conflicts WHERE topic='tabs'"), first);
    EXPECT_EQ(scalar("SELECT new_content || new_support_count || status FROM ltm_conflicts "
                     "WHERE topic='tabs'"),
              "new24active");
}

}  // namespace
}  // namespace zv::persistence::test
