// The agent-result store: numbering, start and complete, filters, references and pruning.
#include "types/agent_results.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zv::types {
namespace {

using namespace std::chrono_literals;
const Instant t0 = Instant{} + 1000h;

TEST(AgentResults, StartThenCompleteKeepsTheRecord) {
    AgentResultStore s;
    EXPECT_EQ(s.take_number(), 1u);
    EXPECT_EQ(s.take_number(), 2u);
    ASSERT_TRUE(s.start(1, "coder", "task", t0));
    EXPECT_EQ(s.get(1)->status, "running");
    EXPECT_FALSE(s.get(1)->output);
    s.add_reference(1);
    s.complete(1, "other-name", "done", true, t0 + 5s);
    auto r = *s.get(1);
    EXPECT_EQ(r, (AgentResult{1, "coder", "task", "done", "completed", t0, 1}));
    s.complete(1, "x", "broke", false);  // a later call overwrites output and status again
    EXPECT_EQ(s.get(1)->status, "error");
    EXPECT_EQ(s.get(1)->output, "broke");
}

TEST(AgentResults, CompleteWithoutStartCreatesARecord) {
    AgentResultStore s;
    s.complete(7, "spawned", "[Agent cancelled]", false, t0);
    EXPECT_EQ(*s.get(7), (AgentResult{7, "spawned", "", "[Agent cancelled]", "error", t0, 0}));
    // The counter moves past a number brought from outside, so it is never handed out again.
    EXPECT_EQ(s.take_number(), 8u);
}

TEST(AgentResults, StartNeverDestroysAnEarlierResult) {
    AgentResultStore s;
    ASSERT_TRUE(s.start(3, "a", "first", t0));
    s.complete(3, "a", "kept", true);
    EXPECT_FALSE(s.start(3, "b", "second", t0));
    EXPECT_EQ(s.results().size(), 1u);
    EXPECT_EQ(s.get(3)->output, "kept");
    EXPECT_EQ(s.next_result_num(), 4u);
}

TEST(AgentResults, ListFiltersAndSorts) {
    AgentResultStore s;
    s.complete(5, "e", "x", true, t0 + 1s);
    s.start(2, "r", "running", t0 + 2s);
    s.complete(1, "c", "x", false, t0 + 3s);
    s.complete(4, "u", "x", true, t0 + 4s);
    s.add_reference(4);
    auto nums = [](const std::vector<AgentResult>& v) {
        std::vector<std::uint64_t> n;
        for (const auto& r : v) n.push_back(r.result_num);
        return n;
    };
    EXPECT_EQ(nums(s.list(false, false, false)), (std::vector<std::uint64_t>{1, 2, 4, 5}));
    EXPECT_EQ(nums(s.list(true, false, false)), (std::vector<std::uint64_t>{1, 4, 5}));
    EXPECT_EQ(nums(s.list(false, true, false)), (std::vector<std::uint64_t>{1, 2, 5}));
    EXPECT_EQ(nums(s.list(false, false, true)), (std::vector<std::uint64_t>{1, 2, 4, 5}));
    s.touch(t0 + 3s);  // a record created exactly then is not new
    EXPECT_EQ(nums(s.list(false, false, true)), (std::vector<std::uint64_t>{4}));
    EXPECT_EQ(nums(s.list(true, true, true)), (std::vector<std::uint64_t>{}));
    EXPECT_EQ(s.last_query_at(), t0 + 3s);
}

TEST(AgentResults, UnknownNumbers) {
    AgentResultStore s;
    EXPECT_FALSE(s.get(9));
    EXPECT_FALSE(s.add_reference(9));
}

TEST(AgentResults, PruneKeepsReferencedYoungAndRunning) {
    AgentResultStore s;
    s.complete(1, "old", "x", true, t0);
    s.complete(2, "young", "x", true, t0 + 1s);
    s.complete(3, "used", "x", true, t0);
    s.add_reference(3);
    s.start(4, "still-going", "long task", t0);
    EXPECT_EQ(s.prune(3600s, t0 + 3600s), 1u);  // exactly max_age old goes
    ASSERT_EQ(s.results().size(), 3u);
    EXPECT_EQ(s.results()[0].result_num, 2u);
    EXPECT_EQ(s.results()[2].input, "long task");
    EXPECT_EQ(s.prune(3600s, t0), 0u);  // a clock reading before creation means age 0
}

TEST(AgentResults, CompletionWakesWaiters) {
    SharedAgentResults shared;
    auto notify = shared.completion_notify();
    auto ticket = notify->ticket();
    shared.with([](AgentResultStore& s) { s.start(s.take_number(), "a", "in"); });
    EXPECT_EQ(notify->ticket(), ticket);  // start wakes nobody
    std::thread waiter([&] { notify->wait(ticket); });
    shared.with([](AgentResultStore& s) { s.complete(1, "a", "out", true); });
    waiter.join();  // returns only because complete notified
    EXPECT_NE(notify->ticket(), ticket);
}

}  // namespace
}  // namespace zv::types
