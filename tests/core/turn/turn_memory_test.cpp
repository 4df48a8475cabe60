// What a finished turn leaves: the extracted memory in the real store (with the session and the
// project), and the project-introduction request on the engine's own channel.
#include "../engine_fixture.hpp"
#include "persistence/actor.hpp"
#include "persistence/sqlite.hpp"
#include "support/log_capture.hpp"

namespace zv::core::test {
namespace {

namespace op = types::op;

// Runs each test's turns through an engine whose store is a real database in a temporary folder,
// then reads the saved rows back with SQL.
class TurnMemoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store = std::make_unique<persistence::Persistence>(
            persistence::start_persistence(dbdir.path() / "sessions.db"));
        // Sent before the engine exists, so the session row is queued ahead of whatever the engine
        // saves. The join in memories() would skip a memory whose session has no row.
        store->tx.send(
            persistence::msg::CreateSession{"s1", "/w", "m", "p", std::nullopt, "normal"});
        h = std::make_unique<EngineHarness>([&](EngineSetup& s) {
            s.persist_tx = store->tx;
            s.session_id = "s1";
        });
        h->start();
    }
    void TearDown() override {
        // The engine goes first because it holds a sender to the store. The channel is then closed
        // before the join that waits for the store's actor.
        h.reset();
        store->tx.close();
        store->actor.join();
    }
    void turn(const std::string& prompt, std::vector<llm::StreamEvent> answer) {
        h->provider->push(Scripted(std::move(answer)));
        h->send(op::SubmitPrompt{prompt, types::InteractionMode::Act});
        h->until<types::ev::TurnCompleted>();
    }
    // The title is thrown away: the question is a barrier. Once the store answers it, the messages
    // queued earlier have been handled, so the second connection sees their rows.
    std::string memories() {
        (void)persistence::ask(store->tx, persistence::msg::GetSessionTitle{"s1", {}},
                               std::chrono::seconds(10));
        auto db = persistence::Db::open((dbdir.path() / "sessions.db").string());
        // The fourth field is 1 when the memory and its session name the same project, 0 when they
        // differ. In SQL a NULL in one field makes the whole joined string NULL.
        auto st = (*db)->prepare(
            "SELECT m.summary || '|' || m.scope || '|' || m.session_id || '|' || "
            "(m.project_id = s.project_id) || '|' || m.memory_type FROM memories m JOIN sessions "
            "s ON s.id = m.session_id ORDER BY m.created_at");
        std::string out;
        while (st->step() == persistence::Stmt::Step::Row) {
            auto r = st->row();
            out += r.text(0) + "\n";
        }
        return out;
    }

    zv::test::LogCapture logs;
    zv::test::TempDir dbdir;
    std::unique_ptr<persistence::Persistence> store;
    std::unique_ptr<EngineHarness> h;
};

TEST_F(TurnMemoryTest, ATextAnswerIsRememberedAndAsksForAnIntroduction) {
    turn("Why does the parser crash on empty input?",
         {llm::TextDelta{"Because of X."}, llm::Done{}});
    EXPECT_EQ(memories(), "Why does the parser crash on empty input|project|s1|1|Decision\n");
    auto name = h->tmp.path().filename().string();
    // The handler logs this on its own time after the turn, so the test polls for up to 2 s (200
    // waits of 10 ms).
    for (int i = 0; i < 200 && !logs.has("ProjectIntro: generating for project="); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(logs.has(
        "ProjectIntro: trigger \u2014 sending GenerateProjectIntro for project=" + name + " (id="));
    // It went through the channel to the engine's handler, which asks the model.
    EXPECT_TRUE(logs.has("ProjectIntro: generating for project=" + name));
}

// The two turns fail in different ways: the first has answer text but only a greeting as prompt,
// the second a real question but no answer text.
TEST_F(TurnMemoryTest, SmallTalkAndReasoningOnlyAnswersLeaveNothing) {
    turn("hi", {llm::TextDelta{"Hello!"}, llm::Done{}});
    turn("Explain the build cache layout please",
         {llm::ThinkingDelta{"thinking only"}, llm::Done{}});
    EXPECT_EQ(memories(), "");
    EXPECT_FALSE(logs.has("ProjectIntro: trigger \u2014 sending"));
}

}  // namespace
}  // namespace zv::core::test
