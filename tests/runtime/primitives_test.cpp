// One-shot replies, cancellation, the notify-waiters signal and the blocking pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "runtime/cancel.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/pool.hpp"
#include "runtime/result.hpp"

using namespace std::chrono_literals;

TEST(Reply, DeliversOnceAcrossThreads) {
    auto [tx, rx] = zv::reply_channel<std::string>();
    std::jthread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("answer")); });
    EXPECT_EQ(rx.recv(), "answer");
}

TEST(Reply, TimesOutWhenNobodyAnswers) {
    auto [tx, rx] = zv::reply_channel<int>();
    EXPECT_EQ(rx.recv_for(5ms), std::nullopt);
    EXPECT_TRUE(tx.valid());
}

TEST(Reply, DroppedSenderClosesTheReply) {
    auto [tx, rx] = zv::reply_channel<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Reply, SendAfterReceiverGoneIsReported) {
    auto [tx, rx] = zv::reply_channel<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
}

// The asker takes the value and goes away at once: the sender must still learn that its answer was
// taken (and ThreadSanitizer sees no unguarded read of the asker's going).
TEST(Reply, SendTakenByAnAskerThatLeavesAtOnceIsReportedTaken) {
    int refused = 0;
    for (int i = 0; i < 2000; ++i) {
        auto [tx, rx] = zv::reply_channel<int>();
        std::jthread asker([rx = std::move(rx)]() mutable {
            EXPECT_EQ(rx.recv(), 7);
            auto gone = std::move(rx);
        });
        if (!tx.send(7)) ++refused;
    }
    EXPECT_EQ(refused, 0);
}

TEST(CancelFlag, WakesWaiterAndIsSharedByCopies) {
    zv::CancelFlag flag;
    zv::CancelFlag copy = flag;
    std::atomic<bool> woke{false};
    std::jthread waiter([&] { woke = copy.wait_for(10s); });
    flag.cancel();
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_TRUE(copy.is_cancelled());
    EXPECT_FALSE(zv::CancelFlag().wait_for(1ms));
}

TEST(Notify, WakesCurrentWaitersAndKeepsNoPermit) {
    zv::Notify n;
    n.notify_waiters();  // nobody waits: nothing is kept for later
    auto t = n.ticket();
    EXPECT_FALSE(n.wait_for(t, 5ms));

    std::latch ready(3);
    std::atomic<int> woke{0};
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            auto ticket = n.ticket();
            ready.count_down();
            n.wait(ticket);
            ++woke;
        });
    ready.wait();
    n.notify_waiters();
    waiters.clear();
    EXPECT_EQ(woke, 3);
}

TEST(BlockingPool, RunsJobsAndCarriesExceptions) {
    zv::BlockingPool pool(2);
    auto a = pool.submit([] { return 40 + 2; });
    auto b = pool.submit([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_EQ(a.get(), 42);
    EXPECT_THROW(b.get(), std::runtime_error);
}

TEST(Result, HoldsValueOrError) {
    zv::Result<int> good = 3;
    zv::Result<int> bad = zv::err("no");
    EXPECT_TRUE(good.ok());
    EXPECT_EQ(*good, 3);
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.error(), "no");
    EXPECT_EQ(bad.value_or(9), 9);
}
