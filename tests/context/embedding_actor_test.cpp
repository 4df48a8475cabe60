// The embedding actor against the fake embedding service and a real SQLite file.
#include "context/embedding_actor.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "persistence/fixture.hpp"
#include "persistence/schema.hpp"
#include "support/fake_embedding_service.hpp"
#include "support/fake_http_server.hpp"
#include "support/threads.hpp"

namespace zv::context {
namespace {

using namespace std::chrono_literals;
using persistence::Domain;
using persistence::MemoryType;
namespace msg = persistence::msg;
using test::FakeEmbeddingService;
using test::FakeHttpServer;
using test::Reply;

// Polls start 20 ms apart and widen to 40, 80 and then 100 ms, so a test sees results quickly. The
// retry delay of an hour keeps a failed memory from being tried again within a test; a test about
// retries has to shorten it.
EmbeddingTimings quick() {
    EmbeddingTimings t;
    t.first_poll = 20ms;
    t.max_interval = 100ms;
    t.request_timeout = 5s;
    t.retry_after = 3600s;
    return t;
}

class EmbeddingActorTest : public persistence::test::ActorTest {
  protected:
    // Leaves the key unset, so a test that wants one sets `api_key` on the returned copy.
    config::EmbeddingConfig settings(std::string provider, std::string base) {
        config::EmbeddingConfig c;
        c.enabled = true;
        c.provider = std::move(provider);
        c.model = "embed-m";
        c.base_url = std::move(base);
        c.batch_size = 10;
        return c;
    }
    // Only the summary differs between memories, and the queries in these tests use it to find a
    // memory's row again. A test should therefore not save the same summary twice.
    void memory(const std::string& summary) {
        send(msg::SaveMemory{summary, "{}", "project", std::nullopt, std::nullopt,
                             MemoryType::General, Domain::Coding});
    }
    // Waits until `sql` reads `want` (the actor works in the background).
    bool eventually(const std::string& sql, const std::string& want,
                    std::chrono::milliseconds limit = 10s) {
        // A steady clock keeps the limit right even if the system time is changed during the wait.
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (scalar(sql) == want) return true;
            std::this_thread::sleep_for(10ms);
        }
        // Records a failure without ending the test, so callers wrap the call in ASSERT_TRUE to
        // stop there. The value is read once more for the message and may differ from the last one
        // compared.
        ADD_FAILURE() << sql << " never read " << want << " (last: " << scalar(sql) << ")";
        return false;
    }
    // Reads the vector straight from the database file's tables rather than through the actor. A
    // missing row and a blob that cannot be decoded both give an empty vector, which cannot equal
    // a real one.
    std::vector<float> stored(const std::string& summary) {
        auto db = raw();
        auto st = db->prepare(
            "SELECT e.embedding, e.dimension FROM memory_embeddings e JOIN memories m ON "
            "m.id = e.memory_id WHERE m.summary = ?1");
        st->bind_all(summary);
        if (st->step() != persistence::Stmt::Step::Row) return {};
        auto r = st->row();
        auto bytes = r.blob_view(0);
        auto dim = r.i32(1);
        auto v = persistence::decode_embedding_blob(bytes, dim);
        return v.ok() ? *v : std::vector<float>{};
    }
    FakeEmbeddingService svc;
};

TEST_F(EmbeddingActorTest, EachKindStoresTheServicesVectorAndSendsTheKeyOnlyWhereItBelongs) {
    struct Case {
        std::string name, provider;
        bool multimodal, data_object;
        std::optional<std::string> key;
        std::string path, auth;
    };
    // The ollama row has a key but expects no authorization header, since the key belongs to the
    // openai kind only. No key and an empty key differ as well: the first sends no header, the
    // second sends one without a token.
    const std::vector<Case> cases = {
        {"ollama", "ollama", false, false, "secret", "/api/embed", ""},
        {"openai", "openai", false, false, "sk-1", "/embeddings", "Bearer sk-1"},
        {"openai-no-key", "openai", false, false, std::nullopt, "/embeddings", ""},
        // Sent as "Bearer "; the trailing blank is not part of a header value on arrival.
        {"openai-empty-key", "openai", false, false, "", "/embeddings", "Bearer"},
        {"openai-object", "openai", false, true, std::nullopt, "/embeddings", ""},
        {"multimodal", "openai", true, false, "k",
         "/multimodal-embeddings.invalid/v1/embeddings/multimodal", "Bearer k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto summary = "the parser fails on " + c.name;
        memory(summary);
        // The extra slashes at the end must be trimmed before the path is added, or the paths
        // compared below would hold doubled ones. The multimodal row uses the same provider name
        // as the openai rows, so it is the host name inside the base URL that selects the other
        // path and body.
        auto base = c.multimodal ? svc.base_url_with(kMultimodalEmbeddingHost) + "///"
                                 : svc.base_url() + "//";
        auto s = settings(c.provider, base);
        s.api_key = c.key;
        // Scripts one reply whose "data" is a single object instead of an array; the other rows
        // take the service's usual answer.
        if (c.data_object) svc.push({.data_as_object = true});
        // The service keeps the requests of earlier rows, so this count is the index of the first
        // request made by the actor spawned next.
        const auto before = svc.requests().size();
        auto actor = EmbeddingActor::spawn(tx(), s, quick());
        // Embeddings of earlier rows stay in the same database, so the third row has to wait for a
        // count of 3. The row number comes from pointer distance, which works only while `c` is a
        // reference into `cases`.
        ASSERT_TRUE(eventually("SELECT COUNT(*) FROM memory_embeddings WHERE status='ready'",
                               std::to_string(&c - &cases[0] + 1)));
        actor.reset();
        auto reqs = svc.requests();
        ASSERT_GT(reqs.size(), before);
        const auto& r = reqs[before];
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.header("authorization"), c.auth);
        // An absent header and an empty one could look alike through header(), so presence is
        // checked separately.
        EXPECT_EQ(r.has_header("authorization"), !c.auth.empty());
        EXPECT_EQ(r.header("content-type"), "application/json");
        // The body is compared as text, which also pins the order of the keys and the lack of
        // blanks. The summaries hold no character that JSON would escape, so they can be pasted in
        // as they are.
        const auto want_body = c.multimodal ? R"({"input":[{"text":")" + summary +
                                                  R"(","type":"text"}],"model":"embed-m"})"
                                            : R"({"input":")" + summary + R"(","model":"embed-m"})";
        EXPECT_EQ(r.body, want_body);
        auto v = stored(summary);
        // Exact equality on floats: the values must survive both the JSON answer and the stored
        // blob without loss.
        EXPECT_EQ(v, svc.vector_for(summary));
        EXPECT_EQ(scalar("SELECT e.dimension || e.model_id FROM memory_embeddings e JOIN "
                         "memories m ON m.id = e.memory_id WHERE m.summary = '" +
                         summary + "'"),
                  "64embed-m");
    }
}

TEST(GenerateEmbedding, ErrorTextsNameTheKindAndNeverTheKey) {
    FakeEmbeddingService svc;
    config::EmbeddingConfig s;
    s.provider = "openai";
    s.model = "m";
    s.base_url = svc.base_url();
    s.api_key = "sk-secretsecretsecret1234";
    struct Case {
        std::string name;
        FakeEmbeddingService::Script script;
        std::string want;
    };
    // Each `want` is only the start of the message. The two 401 rows show that the body is parsed
    // before the status is reported: a JSON body is quoted after the status, while a plain text
    // body ends as a parse failure that does not begin with the status.
    const std::vector<Case> cases = {
        {"401 json",
         {.status = 401, .body = R"({"error":{"message":"bad key"}})"},
         R"(openai returned 401 Unauthorized: {"error":{"message":"bad key"}})"},
        {"401 text",
         {.status = 401, .body = "Unauthorized", .content_type = "text/plain"},
         "openai parse failed: "},
        {"no data", {.body = R"({"x":1})"}, R"(openai: no embedding in response: {"x":1})"},
        {"empty data", {.body = R"({"data":[]})"}, "openai: no embedding in response: "},
        {"not array",
         {.body = R"({"data":[{"embedding":"x"}]})"},
         "openai: embedding is not an array"},
        {"empty", {.body = R"({"data":{"embedding":[]}})"}, "openai: empty embedding vector"},
        {"mixed",
         {.body = R"({"data":[{"embedding":[1,"2",3]}]})"},
         "openai: embedding holds a value that is not a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        svc.push(c.script);
        auto r = generate_embedding(s, "text", 5s);
        ASSERT_FALSE(r.ok());
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(r.error().rfind(c.want, 0), 0u) << r.error();
        // Looks for the middle of the key, so a message that quoted only its two ends would still
        // pass.
        EXPECT_EQ(r.error().find("secretsecret"), std::string::npos);
    }
    auto o = s;
    o.provider = "ollama";
    svc.push({.body = R"({"embeddings":[]})"});
    EXPECT_EQ(generate_embedding(o, "t", 5s).error(),
              R"(ollama: no embeddings in response: {"embeddings":[]})");
    svc.push({.body = R"({"embeddings":[3]})"});
    EXPECT_EQ(generate_embedding(o, "t", 5s).error(), "ollama: embedding is not an array");
    // The vector is the first element of an array of arrays, unlike the openai answer, and whole
    // numbers, fractions and exponents are all accepted as floats.
    svc.push({.body = R"({"embeddings":[[1, 2.5, -3e-1]]})"});
    EXPECT_EQ(*generate_embedding(o, "t", 5s), (std::vector<float>{1.0f, 2.5f, -0.3f}));

    // Provider names are matched with their case, so the capital letter makes this an unknown
    // provider.
    o.provider = "Ollama";
    EXPECT_EQ(generate_embedding(o, "t", 5s).error(), "unsupported embedding provider: Ollama");
    o.provider = "openai";
    o.base_url = "";
    EXPECT_EQ(generate_embedding(o, "t", 5s).error().rfind("openai request failed: ", 0), 0u);

    // A proxy's own refusal of a plain http:// address is named as the proxy's, not read as the
    // service's answer.
    FakeHttpServer proxy;
    proxy.on_any(Reply(403, "blocked by policy", "text/html"));
    // The .invalid ending is reserved and does not resolve, so the answer can come only from the
    // proxy, which receives plain http requests in the target's place.
    o.base_url = "http://embed.invalid:9/v1";
    EXPECT_EQ(generate_embedding(o, "t", 5s, nullptr, {proxy.base_url(), std::nullopt}).error(),
              "openai request failed: the proxy " + proxy.base_url() +
                  " answered HTTP 403 Forbidden, not the embedding service: blocked by policy");
}

TEST(EmbeddingPollInterval, DoublesFromTheFirstPollUpToTheCap) {
    EmbeddingTimings t;  // 1 s, capped at 60 s
    std::vector<long> got;
    // Six doublings would give 64 s, so the cap of 60 sets in at n = 6. The huge last value guards
    // against computing the doubling by a shift or product that overflows before the cap is
    // applied.
    for (std::uint32_t n : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 4000000000u})
        got.push_back(static_cast<long>(embedding_poll_interval(n, t).count() / 1000));
    EXPECT_EQ(got, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
}

TEST_F(EmbeddingActorTest, AFailureIsRecordedAndRetriedOnlyAfterItsDelayWhileOthersGoOn) {
    memory("first memory fails");
    memory("");  // never listed, never requested
    // Covers one request only; the second memory and the later retry get the service's usual
    // answer.
    svc.push({.status = 500, .body = R"({"error":"down"})"});
    auto t = quick();
    // Long enough for the second memory to be served first, and well inside the 10 s that
    // eventually() waits for the retry.
    t.retry_after = 2s;
    auto actor = EmbeddingActor::spawn(tx(), settings("ollama", svc.base_url()), t);
    // The query needs no WHERE because the failed memory has the only row so far; the empty one
    // gets none.
    ASSERT_TRUE(
        eventually("SELECT status || '|' || error_msg FROM memory_embeddings",
                   R"(failed|ollama returned 500 Internal Server Error: {"error":"down"})"));
    // Newer memories are served while the failed one waits.
    memory("second memory works");
    ASSERT_TRUE(eventually("SELECT COUNT(*) FROM memory_embeddings WHERE status='ready'", "1"));
    EXPECT_EQ(svc.requests().size(), 2u);  // no second try inside the delay
    ASSERT_TRUE(eventually("SELECT COUNT(*) FROM memory_embeddings WHERE status='ready'", "2"));
    // Success must clear the old error text. COALESCE turns NULL into "-", so a cleared column can
    // be told from one holding empty text.
    EXPECT_EQ(scalar("SELECT COALESCE(error_msg, '-') FROM memory_embeddings e JOIN memories m "
                     "ON m.id = e.memory_id WHERE m.summary = 'first memory fails'"),
              "-");
    // The failed try, the second memory and the retry make three; the empty summary adds none.
    EXPECT_EQ(svc.requests().size(), 3u);
}

TEST_F(EmbeddingActorTest, EndingWithARequestInFlightLeavesNoThreadAndSavesNothing) {
    memory("stalled memory");
    svc.set_fallback({.stall = true});
    // Taken before the spawn, so the count after the actor's end has to come back to this number.
    const int threads_before = test::thread_count();
    auto actor = EmbeddingActor::spawn(tx(), settings("openai", svc.base_url()), quick());
    auto until = std::chrono::steady_clock::now() + 10s;
    // Waits until the service really holds the request; otherwise the actor might be ended while
    // idle and the test would show nothing about a request in flight.
    while (svc.stalled_now() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(svc.stalled_now(), 1);
    auto t0 = std::chrono::steady_clock::now();
    actor.reset();
    // The request's own timeout is 5 s, so an end within 2 s shows that the wait was cut short and
    // did not simply run out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(test::thread_count(), threads_before);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_embeddings"), "0");
    // Done only after the checks, so the actor's quick end cannot be due to an answer arriving.
    svc.release_stalls();
}

}  // namespace
}  // namespace zv::context
