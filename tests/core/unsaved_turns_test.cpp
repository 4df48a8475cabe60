// What the interface hears of the turns that wait to be saved: a turn the store has not answered
// for yet counts as unsaved from the moment it is handed over, so a quit right after a turn asks
// before anything is lost.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine_fixture.hpp"
#include "persistence/actor.hpp"
#include "persistence/sqlite.hpp"

namespace zv::core::test {
namespace {

namespace op = types::op;
namespace ev = types::ev;
using types::InteractionMode;

// Another program holds the database's write lock past the store's busy wait while a turn ends:
// before the turn's end reaches the interface it has heard that turns wait (so Ctrl+C asks
// first), and once the lock goes, that none do.
TEST(UnsavedTurns, ATurnTheStoreHasNotAnsweredIsSaidBeforeTheTurnEnds) {
    using namespace std::chrono_literals;
    zv::test::TempDir tmp;
    auto db = tmp.path() / "sessions.db";
    auto store = persistence::start_persistence(db);
    store.tx.send(persistence::msg::CreateSession{"s1", tmp.path().string(), "test-model", "openai",
                                                  std::nullopt, "normal"});
    ASSERT_TRUE(persistence::ask(store.tx, persistence::msg::LoadTurns{"s1", {}}, 10s));
    auto other = persistence::Db::open(db.string());
    ASSERT_TRUE(other.ok());
    EngineHarness h([&](EngineSetup& s) {
        s.persist_tx = store.tx;
        s.session_id = "s1";
        s.timings.save_retry_interval = 300ms;
    });
    h.engine->memory_enabled = false;
    h.start();
    ASSERT_TRUE((*other)->exec("BEGIN IMMEDIATE").ok());
    h.provider->push({{llm::TextDelta{"one"}, llm::Done{}}});
    h.send(op::SubmitPrompt{"first", InteractionMode::Act});
    h.until<ev::TurnCompleted>();
    auto said = std::find(h.log.begin(), h.log.end(), "UnsavedTurns");
    EXPECT_LT(said, std::find(h.log.begin(), h.log.end(), "TurnCompleted"));
    ASSERT_TRUE((*other)->exec("COMMIT").ok());
    ev::UnsavedTurns u;
    do u = h.until<ev::UnsavedTurns>();
    while (u.count != 0 && !HasFailure());
    h.stop();
}

}  // namespace
}  // namespace zv::core::test
