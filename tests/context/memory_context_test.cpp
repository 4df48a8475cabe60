// The memory block: budgets by domain, fragments, preferences, counts; and the two memory
// queries against a hand-served persistence inbox.
#include "context/memory_context.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "context/retrieval.hpp"

namespace zv::context {
namespace {

using persistence::Freshness;
using persistence::MemoryRecord;
using persistence::MemoryType;

// The defaults give a fresh General memory without a session, so a test names only what it is
// about.
MemoryRecord mem(std::string summary, MemoryType t = MemoryType::General, float rel = 0.f,
                 Freshness f = Freshness::Fresh, std::optional<std::string> session = {}) {
    MemoryRecord m;
    m.summary = std::move(summary);
    m.memory_type = t;
    m.relevance = rel;
    m.freshness = f;
    m.session_id = std::move(session);
    return m;
}

TEST(MemoryContext, EstimatesAndLines) {
    // Neither bytes nor characters divided by four explain these numbers: the three Chinese
    // characters would give 0 by characters, and the mixed text, 13 bytes long, would give 3 by
    // bytes. Two thirds of a token per Chinese character plus a quarter per other character, each
    // sum rounded down, does fit: 2, and 1 + 1.
    EXPECT_EQ(estimate_context_tokens(std::string(40, 'a')), 10u);
    EXPECT_EQ(estimate_context_tokens("错误处"), 2u);
    EXPECT_EQ(estimate_context_tokens("abcdefg错误"), 2u);
    EXPECT_EQ(format_memory_line(mem("use tabs")), "- [General] use tabs");
    // The session part appears only when the memory has a session id; the line above shows the
    // form without one.
    EXPECT_EQ(format_memory_line(mem("x", MemoryType::Decision, 0, Freshness::Fresh, "s1")),
              "- [Decision] (session: \"s1\") x");
}

TEST(MemoryContext, EmptyInputsGiveNoText) {
    auto c = build_memory_context({}, {}, nullptr, Domain::Coding, true);
    EXPECT_TRUE(c.text.empty());
    EXPECT_EQ(c.memory_count, 0u);
    // The switch is reported back even though there is no text to carry the warning.
    EXPECT_TRUE(c.did_switch);
}

TEST(MemoryContext, BudgetStopsAtTheFirstLineThatDoesNotFit) {
    // The long line alone is about 1000 tokens and does not fit. "short" would fit, but it comes
    // later and placing stops instead of skipping ahead, so the order of the input matters.
    std::vector<MemoryRecord> project = {mem(std::string(4000, 'x')), mem("short")};
    auto c = build_memory_context(project, {}, nullptr, Domain::Coding, false);
    EXPECT_TRUE(c.text.empty());  // nothing placed, no users, no fragments
    EXPECT_EQ(c.memory_count, 0u);
    // Freshness is counted over the memories handed in, not those placed, so both appear here
    // while memory_count is 0.
    EXPECT_EQ(c.freshness_counts[0], 2u);

    // The same memory that the Coding call below places gives no text in Daily, so the domain
    // decides whether project memories get room.
    auto daily = build_memory_context({mem("short")}, {}, nullptr, Domain::Daily, false);
    EXPECT_TRUE(daily.text.empty());

    auto ok = build_memory_context({mem("short")}, {}, nullptr, Domain::Coding, true);
    EXPECT_EQ(ok.text,
              "## Context Memory (Coding mode)\n\n\u26a0\ufe0f Domain switched \u2014 context "
              "from the previous domain may not directly apply.\n\nThe following memories from "
              "past sessions may help you answer more consistently:\n\n- [General] short\n");
    EXPECT_EQ(ok.memory_count, 1u);
}

TEST(MemoryContext, FragmentsOfTheDomainAndRankedPreferences) {
    std::vector<SummaryFragment> frags = {{"old coding work", {"parser"}, 0.5f, Domain::Coding},
                                          {"ops stuff", {"k8s"}, 0.5f, Domain::Ops}};
    std::vector<MemoryRecord> user = {mem("low", MemoryType::Preference, 0.2f),
                                      mem("first high", MemoryType::Preference, 0.9f),
                                      mem("second high", MemoryType::Preference, 0.9f),
                                      mem("profile", MemoryType::UserProfile, 1.0f)};
    // With no project memories, the count of 1 checked below comes from the Coding fragment. The
    // Ops fragment is left out together with its keyword "k8s".
    auto c = build_memory_context({}, user, &frags, Domain::Coding, false);
    EXPECT_NE(c.text.find("- [Current] [History] \u2014 old coding work\n"), std::string::npos);
    EXPECT_EQ(c.text.find("ops stuff"), std::string::npos);
    // Preferences are sorted by falling relevance, and the two at 0.9 keep their input order, so
    // the sort has to be stable. The profile has the highest relevance but is not in this list,
    // though it still counts among the four user memories.
    EXPECT_NE(c.text.find("\n## Your Long-Term Preferences\n\n1. first high\n2. second high\n3. "
                          "low\n\n"),
              std::string::npos);
    EXPECT_EQ(c.gc_keywords, std::vector<std::string>{"parser"});
    EXPECT_EQ(c.memory_count, 1u);
    EXPECT_EQ(c.user_memory_count, 4u);

    // This memory is General, so the section function itself does not limit its input to
    // preferences.
    auto cut = build_preferences_section({mem(std::string(121, 'a'), MemoryType::General)});
    EXPECT_EQ(cut.text, "1. " + std::string(120, 'a') + "\u2026\n");
    std::string cjk;
    // The limit of 120 is in bytes: at three bytes a character only 40 of the 121 remain, and the
    // ellipsis is added on top.
    for (int i = 0; i < 121; ++i) cjk += "错";
    auto cut2 = build_preferences_section({mem(cjk)});
    std::string want;
    for (int i = 0; i < 40; ++i) want += "错";
    EXPECT_EQ(cut2.text, "1. " + want + "\u2026\n");
}

TEST(Retrieval, PassesRepliesAndReportsAGoneActor) {
    Channel<persistence::PersistMsg> inbox;
    persistence::PersistTx tx(inbox);
    // The lambda holds its own copy of `inbox`, which must refer to the same queue as `tx` for the
    // messages to arrive. The two receives follow the order of the two calls made below.
    std::thread actor([inbox] {
        // Answer the first query with one memory, drop the second without a reply.
        auto m = inbox.recv();
        auto& search = std::get<persistence::msg::SearchMemories>(*m);
        EXPECT_TRUE(search.keywords.empty());
        std::vector<MemoryRecord> one = {mem("a")};
        search.reply.send(std::move(one));
        // The message is destroyed when the lambda returns, and its reply end goes with it. That
        // is what the waiting caller sees as a dropped actor, well before its 5 s are over.
        auto second = inbox.recv();
        (void)second;  // dropped unanswered
    });
    auto r = retrieve(tx, {}, Domain::Coding, "project", std::nullopt, 6, std::chrono::seconds(5));
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(r->value().size(), 1u);
    auto u = retrieve_all_user_memories(tx, 10, std::chrono::seconds(5));
    ASSERT_TRUE(u && !u->ok());
    EXPECT_EQ(u->error(), "retrieve_all_user_memories: actor dropped");
    // Joined before the channel is closed, so both receives are over and the next error can come
    // only from sending.
    actor.join();
    tx.close();
    auto closed = retrieve(tx, {}, Domain::Coding, "project", std::nullopt, 6);
    ASSERT_TRUE(closed && !closed->ok());
    EXPECT_EQ(closed->error(), "retrieve: channel closed: channel closed");
}

}  // namespace
}  // namespace zv::context
