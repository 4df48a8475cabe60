// The background work start-up leaves running: the engine's thread with the watcher that reports a
// crash of it, and the pruning of stale sub-agent results.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "app/engine_task.hpp"
#include "app/startup_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using zv::types::EngineEvent;

// Runs the body as the engine, waits for both threads and answers what reached the interface.
std::vector<EngineEvent> supervise(std::function<void()> body) {
    // Nobody reads until both threads have ended, so the channel must hold all that is sent
    // meanwhile; 256 leaves ample room for the single report expected here.
    zv::Channel<EngineEvent> events(256);
    auto task = zv::app::start_engine_task(std::move(body), events);
    task.thread.join();
    task.watcher.join();
    // With both threads joined nothing more can be sent, so the first empty try_recv really is the
    // end and a second report would be seen too.
    std::vector<EngineEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e.value));
    return out;
}

TEST(EngineTask, ACrashOfTheEngineReachesTheInterfaceOnce) {
    struct Case {
        const char* name;
        std::function<void()> body;
        // No value means that the body must leave the channel empty.
        std::optional<std::string> message;
    };
    const std::vector<Case> cases = {
        {"ends normally", [] {}, std::nullopt},
        {"throws an exception", [] { throw std::runtime_error("index out of range"); },
         "Engine panic: index out of range"},
        {"throws a text", [] { throw std::string("bad state"); }, "Engine panic: bad state"},
        {"throws something else", [] { throw 42; }, "Engine panic: Unknown engine panic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto events = supervise(c.body);
        if (!c.message) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        // Checked with ASSERT because the next line indexes the first event; a second report of
        // the same crash fails here as well.
        ASSERT_EQ(events.size(), 1u);
        auto* e = std::get_if<zv::types::ev::Error>(&events[0]);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->message, *c.message);
        EXPECT_EQ(e->kind, zv::types::ErrorKind::Internal);
        EXPECT_FALSE(e->recoverable);
    }
}

TEST(EngineTask, AReportIntoAFullChannelNobodyDrainsIsGivenUp) {
    zv::Channel<EngineEvent> events(1);
    // Takes the only slot, so the watcher's report finds no room and nobody ever makes any.
    ASSERT_EQ(events.try_send(zv::types::ev::TurnCompleted{}), zv::TrySend::Ok);
    auto task = zv::app::start_engine_task([] { throw std::runtime_error("x"); }, events);
    task.thread.join();
    task.watcher.join();  // ends after the bounded wait instead of hanging
    EXPECT_EQ(events.size(), 1u);
}

TEST(ResultPruner, RemovesOnlyOldUnreferencedFinishedResults) {
    zv::types::SharedAgentResults results;
    const auto t0 = std::chrono::steady_clock::now();
    // The clock is passed in, so nothing has to wait: results stamped t0 are 3601 s old, one
    // second past the 3600 s limit used below.
    const auto now = t0 + 3601s;
    results.with([&](zv::types::AgentResultStore& s) {
        s.complete(1, "explore", "old", true, t0);         // old and unused: goes
        s.complete(2, "explore", "referenced", true, t0);  // old but referenced: stays
        s.add_reference(2);
        s.complete(3, "explore", "recent", true, now - 10s);  // recent: stays
        // Has the same time stamp as the result that goes, so only its unfinished state can keep
        // it.
        s.start(4, "explore", "still running", t0);           // running: stays
    });
    zv::test::LogCapture logs;
    EXPECT_EQ(zv::app::prune_agent_results(results, 3600s, now), 1u);
    EXPECT_TRUE(logs.has("TUI: pruned 1 stale agent result(s)"));
    auto left = results.with([](zv::types::AgentResultStore& s) { return s.results(); });
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].result_num, 2u);

    // A fresh capture, begun after the first pass: that pass's message cannot be mistaken for one
    // from this pass, which removes nothing and must stay silent.
    zv::test::LogCapture quiet;
    EXPECT_EQ(zv::app::prune_agent_results(results, 3600s, now), 0u);
    EXPECT_FALSE(quiet.has("TUI: pruned"));
}

TEST(ResultPruner, PassesAtOnceAndStopsWhenAsked) {
    auto results = std::make_shared<zv::types::SharedAgentResults>();
    results->with([](zv::types::AgentResultStore& s) {
        s.complete(1, "explore", "old", true, std::chrono::steady_clock::now() - 2h);
    });
    std::promise<std::size_t> first;
    // A promise takes one value and throws on a second, so any later pass must not set it again.
    std::once_flag once;
    auto pruner = zv::app::start_result_pruner(
        results, std::chrono::hours(1), 3600s,
        [&](std::size_t removed) { std::call_once(once, [&] { first.set_value(removed); }); });
    // Blocks until a pass has reported; with an hour between passes, a prompt answer means the
    // first came before any waiting.
    EXPECT_EQ(first.get_future().get(), 1u);
    pruner.request_stop();
    // The callback refers to the local promise and flag, so the thread must end before they go out
    // of scope.
    pruner.join();  // not after the hour-long interval
}

}  // namespace
