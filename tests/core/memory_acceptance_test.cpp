// The memory pipeline end to end: a real engine and store, the fake chat service for the model and
// the fake embedding service for vectors. Turns leave memories, the memories get vectors, a later
// turn is given them, a query in other words finds them by meaning, and the daily run distils a
// profile and a long-term memory once per day.
#include <gtest/gtest.h>

#include <thread>

#include "context/daily_scheduler.hpp"
#include "core/engine.hpp"
#include "llm/openai.hpp"
#include "persistence/actor.hpp"
#include "platform/http_client.hpp"
#include "support/fake_chat_service.hpp"
#include "support/fake_embedding_service.hpp"
#include "support/temp_dir.hpp"
#include "tools/builtin_tools.hpp"

namespace zv::core::test {
namespace {

using namespace std::chrono_literals;
namespace msg = persistence::msg;
using zv::test::ChatAnswer;
using zv::test::FakeChatService;

const std::vector<std::string> kPrompts = {
    "Fix the parser crash when the input file is empty",
    "Set up the database migration for the storage layer",
    "Speed up the slow build of the compiler targets",
    "Deploy the release to the staging servers tonight",
    "Write unit tests for the cache eviction logic",
    "Investigate the memory leak in the socket server",
};

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(MemoryAcceptance, TurnsLeaveMemoriesWithVectorsThatLaterTurnsAndTheDailyRunUse) {
    zv::test::TempDir tmp;
    auto project = tmp.path() / "project";
    std::filesystem::create_directories(project);
    FakeChatService chat;
    chat.add_kind("profile",
                  FakeChatService::prompt_starts_with("You are a user profile analysis"));
    chat.add_kind("ltm", FakeChatService::prompt_starts_with("You are a project memory analyst"));
    chat.set_answer("profile", ChatAnswer::reply(R"({"industry":"AI","preferred_name":"Sam"})"));
    chat.set_answer("ltm", ChatAnswer::reply(R"({"schema_version":"v1","conflicts_summary":[]})"));
    zv::test::FakeEmbeddingService embed;

    auto store = persistence::start_persistence(tmp.path() / "sessions.db");
    store.tx.send(
        msg::CreateSession{"s1", project.string(), "m", "openai", std::nullopt, "normal"});
    auto provider = std::make_shared<llm::OpenAiProvider>(platform::HttpClient::create_default(),
                                                          "sk-test", "m", chat.base_url());
    auto count = [&](const std::string& sql) {
        auto r = persistence::ask(store.tx, msg::GetSessionTitle{"s1", {}}, 10s);
        (void)r;
        auto db = persistence::Db::open((tmp.path() / "sessions.db").string());
        auto st = (*db)->prepare(sql);
        if (st->step() != persistence::Stmt::Step::Row) return std::int64_t{-1};
        auto row = st->row();
        return row.i64(0);
    };

    {
        Channel<types::EngineOp> ops(32);
        Channel<types::EngineEvent> events(256);
        EngineSetup s;
        s.op_rx = ops;
        s.event_tx = events;
        s.provider = provider;
        s.model = "m";
        s.provider_name = "openai";
        s.persist_tx = store.tx;
        s.session_id = "s1";
        s.workspace = project;
        s.config.data_dir = tmp.path() / "data";
        s.config.embedding.enabled = true;
        s.config.embedding.provider = "openai";
        s.config.embedding.model = "embed";
        s.config.embedding.base_url = embed.base_url();
        s.timings.embedding.first_poll = 50ms;
        s.timings.embedding.max_interval = 200ms;
        // The store answers here; a loaded machine must not make the turns go on without it.
        s.timings.memory_wait = 10s;
        s.registry = tools::builtin_tools(std::make_shared<tools::ActivePlan>());
        Engine engine(std::move(s));
        std::jthread loop([&] { engine.run(); });
        auto turn = [&](const std::string& prompt) {
            ops.send(types::op::SubmitPrompt{prompt, types::InteractionMode::Act});
            for (;;) {
                auto got = events.recv_for(30s);
                ASSERT_TRUE(got.value) << "no event";
                if (std::holds_alternative<types::ev::TurnCompleted>(*got.value)) return;
            }
        };
        for (const auto& p : kPrompts) turn(p);
        EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE scope = 'project'"), 6);
        // Within seconds each has a ready vector.
        EXPECT_TRUE(eventually([&] {
            return count("SELECT COUNT(*) FROM memory_embeddings WHERE status = 'ready'") == 6;
        }));
        // A later turn's memory block holds the memory found by its keywords.
        turn("The parser crash came back on empty files");
        auto last = chat.calls(zv::test::chat_kind::Turn).back().body;
        EXPECT_NE(last.find("Fix the parser crash when the input file is empty"),
                  std::string::npos);
        ops.send(types::op::Shutdown{});
    }
    EXPECT_TRUE(chat.problems().empty());

    // By meaning: a query in other words ranks the parser memory first.
    auto found = persistence::ask(
        store.tx,
        msg::SemanticSearch{embed.vector_for("repair the tokenizer failure on blank files"),
                            std::nullopt,
                            std::nullopt,
                            3,
                            {}},
        10s);
    ASSERT_TRUE(found && found->ok());
    ASSERT_FALSE(found->value().empty());
    auto top =
        persistence::ask(store.tx, msg::GetMemoryContent{found->value()[0].memory_id, {}}, 10s);
    ASSERT_TRUE(top && top->ok() && top->value());
    EXPECT_NE(top->value()->find("Fix the parser crash"), std::string::npos);

    // The daily run, forced by the clock, writes the profile and a long-term memory per project;
    // a second start the same day does not run the profile again.
    std::int64_t now = 1772841600;  // 2026-03-07
    auto start_scheduler = [&] {
        return std::make_unique<context::DailyScheduler>(
            std::make_shared<const context::ProfileSynthesizer>(
                provider, "m", store.tx, context::ProfileSynthesizerSettings{}),
            std::make_shared<const context::LtmSynthesizer>(provider, "m", store.tx,
                                                            context::LtmSynthesizerSettings{}),
            store.tx, context::SchedulerTimings{}, [&now] { return now; });
    };
    {
        auto sched = start_scheduler();
        sched->start();
        EXPECT_TRUE(eventually([&] {
            return count("SELECT COUNT(*) FROM long_term_memories") == 1 &&
                   count(
                       "SELECT COUNT(*) FROM metadata WHERE key = 'last_profile_update' AND "
                       "value = '2026-03-07'") == 1;
        }));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE memory_type = 'UserProfile'"), 1);
    {
        auto sched = start_scheduler();
        sched->start();
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(chat.count("profile"), 1u);
    store.tx.close();
    store.actor.join();
}

}  // namespace
}  // namespace zv::core::test
