// The App record on its own: drawing pace and the interface's own events.
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/engine_task.hpp"
#include "core/engine_fixture.hpp"

namespace {

using namespace std::chrono_literals;

TEST(AppRecord, DrawsFirstFrameThenAtMostEvery8ms) {
    zv::app::App app;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(app.should_draw(t0));
    app.last_draw = t0;
    EXPECT_FALSE(app.should_draw(t0 + 7ms));
    EXPECT_TRUE(app.should_draw(t0 + 8ms));
}

TEST(AppRecord, OwnEventsNeverWaitOnAFullChannel) {
    zv::app::App app;
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(app.own_event_tx.try_send(zv::types::EngineEvent{zv::types::ev::TurnCompleted{}}),
                  zv::TrySend::Ok);
    app.post_event(zv::types::EngineEvent{zv::types::ev::TurnCompleted{}});
    EXPECT_EQ(app.pending_events.size(), 1u);
}

// A quit during a fast stream: the interface no longer reads the engine's events, the engine
// waits to hand one over on a full channel, and the program still ends at once.
TEST(AppRecord, QuitEndsTheEngineThatWaitsOnAFullEventChannel) {
    auto app = std::make_unique<zv::app::App>();
    zv::core::test::EngineHarness h([&](zv::core::EngineSetup& s) {
        s.op_rx = app->op_tx;
        s.event_tx = app->event_rx;
    });
    std::vector<zv::llm::StreamEvent> deltas(2000, zv::llm::TextDelta{"word "});
    deltas.push_back(zv::llm::Done{});
    h.provider->push({deltas});
    // The interface fell behind: its channel is full before the answer starts.
    while (app->event_rx.try_send(zv::types::ev::StatusUpdate{"behind"}) == zv::TrySend::Ok) {
    }
    app->engine_thread = std::jthread([&] { h.engine->run(); });
    app->op_tx.send(zv::types::op::SubmitPrompt{"go", zv::types::InteractionMode::Act});
    for (int i = 0; i < 2000 && h.provider->requests().empty(); ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(h.provider->requests().size(), 1u);
    std::this_thread::sleep_for(100ms);  // the answer's end now waits for room
    EXPECT_EQ(app->event_rx.size(), 256u);
    // What a quit does: a Shutdown, then the App is dropped.
    (void)app->op_tx.try_send(zv::types::op::Shutdown{});
    auto t0 = std::chrono::steady_clock::now();
    app.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// An engine held by something that never returns does not keep a quit waiting: after the bound,
// the handler that ends the program runs (here it lets the engine go instead).
TEST(AppRecord, QuitGivesUpOnAnEngineThatDoesNotStop) {
    auto app = std::make_unique<zv::app::App>();
    std::atomic<bool> release{false};
    zv::Channel<zv::types::EngineEvent> events(8);
    auto task = zv::app::start_engine_task(
        [&] {
            while (!release) std::this_thread::sleep_for(1ms);
        },
        events);
    app->engine_thread = std::move(task.thread);
    app->engine_watcher = std::move(task.watcher);
    app->engine_ended = task.ended;
    app->engine_stop_wait = 200ms;
    bool stuck = false;
    app->on_engine_stuck = [&] {
        stuck = true;
        release = true;
    };
    auto t0 = std::chrono::steady_clock::now();
    app.reset();
    EXPECT_TRUE(stuck);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    // An engine that stops in time is simply joined.
    auto quick = std::make_unique<zv::app::App>();
    auto done = zv::app::start_engine_task([] {}, events);
    quick->engine_thread = std::move(done.thread);
    quick->engine_watcher = std::move(done.watcher);
    quick->engine_ended = done.ended;
    quick->on_engine_stuck = [] { ADD_FAILURE() << "a stopped engine was taken for stuck"; };
    quick.reset();
}

}  // namespace
