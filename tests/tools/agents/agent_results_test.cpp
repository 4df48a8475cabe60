// agent_results and inject_agent_result over one shared store: the filters and their label, the
// summary cut, the last-query stamp, and injection with its reference count and refusals.
#include "tools/agents/agent_results.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tools/agents/inject_agent_result.hpp"
#include "types/agent_results.hpp"

namespace zv::tools {
namespace {

using nlohmann::json;

// Both tools are built on the same store, so a reference counted by `inject` shows up in the next
// `list`. `store` has to stay the first member, because the initialisers of the two tools read it.
struct Fixture {
    std::shared_ptr<types::SharedAgentResults> store =
        std::make_shared<types::SharedAgentResults>();
    AgentResultsTool query{store};
    InjectAgentResultTool inject{store};
    std::string list(json args) { return query.execute(std::move(args), CancelFlag()).value(); }
};

TEST(AgentResultsTool, FiltersLabelsAndOrder) {
    Fixture f;
    EXPECT_EQ(f.list(json::object()), "No matching agent results found in the cache.");
    // Entered as 3, 1, 2 so that the ascending order in the listing can't come from insertion.
    // Afterwards 3 is complete with two references, 1 is still running and 2 is complete with
    // none.
    f.store->with([](types::AgentResultStore& s) {
        s.start(3, "c", "in3");
        s.complete(3, "c", "out", false);
        s.add_reference(3);
        s.add_reference(3);
        s.start(1, "a", "in1");
        s.start(2, "b", "in2");
        s.complete(2, "b", "done", true);
    });
    struct Case {
        json args;
        std::string label;
        std::vector<int> nums;
    };
    // Available means completed (2 and 3), unused means no references (1 and 2), and both filters
    // together intersect to 2 alone. The last row passes the string "true", which doesn't switch
    // the filter on, so label and rows are those of an unfiltered call.
    for (const auto& c : std::vector<Case>{
             {json::object(), "all", {1, 2, 3}},
             {{{"query_available", true}}, "available", {2, 3}},
             {{{"query_unused", true}}, "unused", {1, 2}},
             {{{"query_available", true}, {"query_unused", true}}, "available + unused", {2}},
             {{{"query_available", "true"}}, "all", {1, 2, 3}},
         }) {
        SCOPED_TRACE(c.args.dump());
        auto text = f.list(c.args);
        EXPECT_EQ(text.substr(0, text.find('\n')),
                  std::to_string(c.nums.size()) + " agent result(s) in cache (" + c.label + ")");
        // Each search starts at the previous match, so numbers listed out of order fail. Extra
        // rows show up in the count checked above.
        std::size_t pos = 0;
        for (int n : c.nums) {
            auto at = text.find("[#" + std::to_string(n) + "]", pos);
            ASSERT_NE(at, std::string::npos) << text;
            pos = at;
        }
    }
    auto two = f.list({{"query_unused", true}});
    // The example number in the closing hint is fixed text: it says 3 although this listing holds
    // 1 and 2.
    EXPECT_EQ(two,
              "2 agent result(s) in cache (unused)\n\n"
              "[#1] a \xE2\x80\x94 running | refs: 0 | in1\n"
              "[#2] b \xE2\x80\x94 completed | refs: 0 | in2\n\n"
              "To use a result, call inject_agent_result with the resultNum (e.g. "
              "inject_agent_result(resultNum=3)).");
}

TEST(AgentResultsTool, NewMeasuresAgainstThePreviousCall) {
    Fixture f;
    f.store->with([](types::AgentResultStore& s) { s.start(1, "a", "x"); });
    // The first call has no earlier one to measure against and shows result 1; it also moves the
    // stamp, so the same call right after finds nothing.
    EXPECT_NE(f.list({{"query_new", true}}).find("[#1]"), std::string::npos);
    EXPECT_EQ(f.list({{"query_new", true}}), "No matching agent results found in the cache.");
    // Puts result 2 clearly later than the stamp of the previous query, even on a clock that
    // counts whole milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    f.store->with([](types::AgentResultStore& s) { s.start(2, "b", "y"); });
    auto text = f.list({{"query_new", true}});
    EXPECT_EQ(text.find("[#1]"), std::string::npos);
    EXPECT_NE(text.find("[#2]"), std::string::npos);
}

TEST(AgentResultsTool, InputSummaryCutsOnCharacterBoundaries) {
    Fixture f;
    // The limit is 120 bytes, dots included. 120 stay whole; 121 become 117 plus "..."; in the
    // third text the two-byte character fills bytes 116 and 117, so a cut at 117 would split it
    // and the summary falls back to 116.
    std::string exact(120, 'a');
    std::string longer(121, 'b');
    std::string multi = std::string(116, 'c') + "\xC3\xA9" + std::string(10, 'd');
    f.store->with([&](types::AgentResultStore& s) {
        s.start(1, "a", exact);
        s.start(2, "b", longer);
        s.start(3, "c", multi);
    });
    auto text = f.list(json::object());
    EXPECT_NE(text.find("| " + exact + "\n"), std::string::npos);
    EXPECT_NE(text.find("| " + std::string(117, 'b') + "...\n"), std::string::npos);
    EXPECT_NE(text.find("| " + std::string(116, 'c') + "...\n"), std::string::npos);
}

TEST(InjectAgentResultTool, InjectsCountsAndRefuses) {
    Fixture f;
    // One result of each kind: 3 completed, 4 still running, 5 completed with an error text.
    f.store->with([](types::AgentResultStore& s) {
        s.start(3, "explore", "find");
        s.complete(3, "explore", "done", true);
        s.start(4, "slow", "wait");
        s.start(5, "broken", "x");
        s.complete(5, "broken", "[Agent error: boom]", false);
    });
    auto r = f.inject.execute({{"resultNum", 3}}, CancelFlag());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r,
              "Successfully injected result #3 from agent 'explore' into the transcript.\n\n"
              "\xE2\x94\x80\xE2\x94\x80 Agent 'explore' [#3] \xE2\x94\x80\xE2\x94\x80\ndone\n"
              "\xE2\x94\x80\xE2\x94\x80 End \xE2\x94\x80\xE2\x94\x80\n");
    // Injecting the same result again is allowed and counts again, which gives the 2 below and
    // takes #3 out of the unused listing.
    EXPECT_TRUE(f.inject.execute({{"resultNum", 3}}, CancelFlag()));
    EXPECT_EQ(f.store->with([](auto& s) { return s.get(3)->reference_count; }), 2u);
    EXPECT_EQ(f.list({{"query_unused", true}}).find("[#3]"), std::string::npos);
    // A failed agent's result can be injected too; what matters is that the agent has ended.
    EXPECT_TRUE(f.inject.execute({{"resultNum", 5}}, CancelFlag()));

    // The field has to be a non-negative JSON integer: 3.0 is refused although its value is whole,
    // and an input that isn't an object gets the same message as a missing field.
    for (auto bad : {json{{"resultNum", "3"}}, json{{"resultNum", -1}}, json{{"resultNum", 2.5}},
                     json{{"resultNum", 3.0}}, json::object(), json(7)}) {
        SCOPED_TRACE(bad.dump());
        auto e = f.inject.execute(bad, CancelFlag());
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().display(),
                  "Invalid input: missing or invalid required field 'resultNum' (must be an "
                  "integer)");
    }
    EXPECT_EQ(f.inject.execute({{"resultNum", 99}}, CancelFlag()).error().display(),
              "Invalid input: no agent result found with resultNum=99");
    EXPECT_EQ(f.inject.execute({{"resultNum", 4}}, CancelFlag()).error().display(),
              "Invalid input: agent result #4 (slow) is still running \xE2\x80\x94 wait for it to "
              "complete before injecting");
    // Still 2: refused calls such as "3" and 3.0, which name this result in the wrong type, added
    // no reference.
    EXPECT_EQ(f.store->with([](auto& s) { return s.get(3)->reference_count; }), 2u);
}

}  // namespace
}  // namespace zv::tools
