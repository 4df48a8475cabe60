// The App record on its own: drawing pace and the interface's own events.
#include <gtest/gtest.h>

#include "app/app.hpp"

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

}  // namespace
