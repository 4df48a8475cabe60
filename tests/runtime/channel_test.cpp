// Channel: bounded and unbounded delivery, closing with waiting senders and receivers, time-outs,
// and many producers.
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using zv::Channel;
using zv::RecvStatus;
using zv::TrySend;

TEST(Channel, DeliversInOrderAndDrainsAfterClose) {
    Channel<int> ch;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(ch.send(i));
    ch.close();
    EXPECT_FALSE(ch.send(99));
    EXPECT_EQ(ch.try_send(99), TrySend::Closed);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ch.recv(), i);
    EXPECT_EQ(ch.recv(), std::nullopt);
    EXPECT_EQ(ch.recv_for(1ms).status, RecvStatus::Closed);
}

TEST(Channel, TrySendReportsFullWithoutWaiting) {
    Channel<int> ch(2);
    EXPECT_EQ(ch.try_send(1), TrySend::Ok);
    EXPECT_EQ(ch.try_send(2), TrySend::Ok);
    EXPECT_EQ(ch.try_send(3), TrySend::Full);
    EXPECT_EQ(ch.recv(), 1);
    EXPECT_EQ(ch.try_send(3), TrySend::Ok);
}

TEST(Channel, CloseWakesWaitingSender) {
    Channel<int> ch(1);
    ASSERT_TRUE(ch.send(1));
    std::atomic<int> result{-1};
    std::jthread sender([&] { result = ch.send(2) ? 1 : 0; });
    // Whether the sender is already waiting or not yet, closing must end it with a refusal.
    ch.close();
    sender.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ch.recv(), 1);
    EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Channel, CloseWakesWaitingReceiver) {
    Channel<int> ch;
    std::optional<int> got = 7;
    std::jthread receiver([&] { got = ch.recv(); });
    ch.close();
    receiver.join();
    EXPECT_EQ(got, std::nullopt);
}

TEST(Channel, TimeoutsOnEmptyAndFull) {
    Channel<int> ch(1);
    EXPECT_EQ(ch.recv_for(5ms).status, RecvStatus::Timeout);
    ASSERT_TRUE(ch.send(1));
    EXPECT_FALSE(ch.send_for(2, 5ms));
    auto r = ch.recv_for(5ms);
    EXPECT_EQ(r.status, RecvStatus::Ok);
    EXPECT_EQ(r.value, 1);
}

TEST(Channel, CancelledSendGivesUp) {
    Channel<int> ch(1);
    ASSERT_TRUE(ch.send(1));
    zv::CancelFlag cancel;
    std::atomic<int> result{-1};
    std::jthread sender([&] { result = ch.send(2, cancel) ? 1 : 0; });
    cancel.cancel();
    sender.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ch.size(), 1u);
}

TEST(Channel, ManyProducersLoseNothingThroughABoundedQueue) {
    Channel<int> ch(8);
    constexpr int producers = 8, per = 2000;
    std::vector<std::jthread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < per; ++i) ASSERT_TRUE(ch.send(p * per + i));
        });
    std::vector<int> seen(producers * per, 0);
    std::vector<int> last(producers, -1);
    for (int n = 0; n < producers * per; ++n) {
        auto v = ch.recv();
        ASSERT_TRUE(v);
        ++seen[*v];
        int p = *v / per;
        EXPECT_GT(*v, last[p]) << "one producer's items stay in order";
        last[p] = *v;
    }
    for (int c : seen) ASSERT_EQ(c, 1);
    threads.clear();
    EXPECT_EQ(ch.try_recv().status, RecvStatus::Timeout);
}
