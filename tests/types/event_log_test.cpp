// Event-log entries: stored type names, compact JSON, round trips and the exact round filter.
#include "types/event_log.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace zv::types {
namespace {

// Compares whole strings, so a reordered key, a stray space or a dropped null fails even where the
// JSON would mean the same. The rows cover zeros, an empty list, an empty string and absent
// optionals, which must be written out as `null` and not left away.
TEST(EventLog, WritesTheStoredForm) {
    // The last row holds 2^64 - 1, which must come out as 18446744073709551615. A writer that went
    // through a double would round it to 18446744073709551616.
    const std::pair<Event, std::string> cases[] = {
        {evlog::UserInterruption{4, 0},
         R"({"type":"UserInterruption","data":{"round":4,"elapsed_ms":0}})"},
        {evlog::ProviderRequestCompleted{1520, 0, 0, std::nullopt},
         R"({"type":"ProviderRequestCompleted","data":{"duration_ms":1520,"input_tokens":0,"output_tokens":0,"cached_tokens":null}})"},
        {evlog::ProviderRequestStarted{"openai", "gpt", 0, std::nullopt},
         R"({"type":"ProviderRequestStarted","data":{"provider":"openai","model":"gpt","round":0,"input_tokens_est":null}})"},
        {evlog::StormIntervention{{}, 2, 3},
         R"({"type":"StormIntervention","data":{"suppressed_tools":[],"round":2,"threshold":3}})"},
        {evlog::ToolResult{"exec_shell", ToolResultStatus::Timeout, 5, "", true},
         R"({"type":"ToolResult","data":{"tool_name":"exec_shell","status":"Timeout","duration_ms":5,"result_preview":"","is_error":true}})"},
        {evlog::ProviderRequestCompleted{std::numeric_limits<std::uint64_t>::max(), 1, 2, 3},
         R"({"type":"ProviderRequestCompleted","data":{"duration_ms":18446744073709551615,"input_tokens":1,"output_tokens":2,"cached_tokens":3}})"},
    };
    for (const auto& [event, want] : cases) {
        auto stored = event_to_json(event);
        EXPECT_EQ(stored.event_data, want);
        // The type name is held twice, beside the JSON and inside it, and the two must agree.
        EXPECT_EQ(stored.event_type, nlohmann::json::parse(stored.event_data)["type"]);
    }
}

// The loop can't notice a missing kind: a kind added to `Event` needs its own row here.
TEST(EventLog, EveryKindRoundTrips) {
    const Event events[] = {
        evlog::SessionStarted{"s", "p", "m", "Some(Coding)"},
        evlog::UserMessageReceived{"say \"hi\"\t\\ \n 日本", 7, "None"},
        evlog::AssistantTextGenerated{"t", 1, 2},
        evlog::ProviderRequestStarted{"p", "m", 3, 99},
        evlog::ProviderRequestCompleted{1, 2, 3, std::nullopt},
        evlog::ProviderRetry{1, 3, 2, "boom"},
        evlog::ToolDispatched{"ls", "{}", "c1", 9},
        evlog::ToolResult{"ls", ToolResultStatus::Error, 3, "x", true},
        evlog::StormIntervention{{"a", "b"}, 1, 3},
        evlog::UserInterruption{0, 0},
        evlog::ErrorOccurred{"Network", "down"},
    };
    for (const auto& e : events) {
        auto stored = event_to_json(e);
        EXPECT_EQ(stored.event_type, event_type_name(e));
        auto back = event_from_json(stored.event_data);
        // Ends the test before `*back` is read from a failed result, so the events after a failing
        // one are not tried.
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(*back, e) << stored.event_data;
    }
}

// `"round":1` is also the start of `"round":10` and `"round":100`, so a match must include the
// byte after the number.
TEST(EventLog, RoundFilterMatchesTheNumberExactly) {
    auto r1 = event_to_json(evlog::UserMessageReceived{"x", 1, "None"}).event_data;
    auto r10 = event_to_json(evlog::UserMessageReceived{"x", 10, "None"}).event_data;
    auto r100 = event_to_json(evlog::UserInterruption{100, 0}).event_data;
    // Here `round` is the last field, so its number is followed by a brace instead of a comma.
    auto last = event_to_json(evlog::ToolDispatched{"t", "a", "c", 1}).event_data;  // "round":1}
    // A prompt that quotes the key text does not count as the round.
    auto quoted = event_to_json(evlog::UserMessageReceived{R"("round":1,)", 5, "None"}).event_data;
    EXPECT_TRUE(event_has_round(r1, 1));
    EXPECT_FALSE(event_has_round(r10, 1));
    EXPECT_FALSE(event_has_round(r100, 1));
    EXPECT_TRUE(event_has_round(r100, 100));
    EXPECT_TRUE(event_has_round(last, 1));
    // Inside the stored prompt the quotes are escaped, giving `\"round\":1,`, which does not
    // contain `"round":1,`. The event's real round is 5.
    EXPECT_FALSE(event_has_round(quoted, 1));
    // The two patterns differ only in the closing byte: a comma when more fields follow, a brace
    // when the round comes last.
    auto patterns = round_like_patterns(1);
    EXPECT_EQ(patterns[0], R"(%"round":1,%)");
    EXPECT_EQ(patterns[1], R"(%"round":1}%)");
}

}  // namespace
}  // namespace zv::types
