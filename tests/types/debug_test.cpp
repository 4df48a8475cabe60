// Debug forms of events, commands and the values inside them.
#include "types/debug.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

namespace zv::types {
namespace {

template <class V, std::size_t... I>
std::vector<V> every_kind(std::index_sequence<I...>) {
    return {V(std::in_place_index<I>)...};
}

TEST(DebugForm, EveryKindPrintsUnderItsName) {
    for (const auto& e : every_kind<EngineEvent>(std::make_index_sequence<77>{})) {
        std::string s = debug_string(e);
        EXPECT_TRUE(s.starts_with(kind_name(e))) << s;
        // The name is followed by fields, or stands alone.
        EXPECT_TRUE(s.size() == kind_name(e).size() || s[kind_name(e).size()] == ' ') << s;
    }
    for (const auto& o : every_kind<EngineOp>(std::make_index_sequence<56>{})) {
        std::string s = debug_string(o);
        EXPECT_TRUE(s.starts_with(kind_name(o))) << s;
        EXPECT_TRUE(s.size() == kind_name(o).size() || s[kind_name(o).size()] == ' ') << s;
    }
}

struct Case {
    std::string expected;
    std::string actual;
};

TEST(DebugForm, RepresentativeEventsAndCommands) {
    PlanData plan{"T", {{1, "do it", PlanTaskStatus::InProgress}}};
    SkillInfo skill{"s", "d", "project", "inline", "p", std::nullopt, std::nullopt, false};
    SkillInfo skill_tools = skill;
    skill_tools.allowed_tools = std::vector<std::string>{};
    const Case cases[] = {
        {"StateChanged { from: Idle, to: Streaming }",
         debug_string(EngineEvent{ev::StateChanged{EngineState::Idle, EngineState::Streaming}})},
        {"TurnCompleted", debug_string(EngineEvent{ev::TurnCompleted{}})},
        {R"(ToolCallReceived { tool_name: "read_file", tool_input: Object {"path": String("main.rs")}, tool_id: "t1" })",
         debug_string(EngineEvent{
             ev::ToolCallReceived{"read_file", nlohmann::json{{"path", "main.rs"}}, "t1"}})},
        {"CompactThresholdChanged { threshold: 0.8 }",
         debug_string(EngineEvent{ev::CompactThresholdChanged{0.8}})},
        {"ContextMetrics { usage_pct: 100.0 }", debug_string(EngineEvent{ev::ContextMetrics{100}})},
        {"UsageReport { turn_input: 1, turn_output: 2, session_input: 3, session_output: 4, "
         "cost_usd: None }",
         debug_string(EngineEvent{ev::UsageReport{1, 2, 3, 4, std::nullopt}})},
        {"UsageReport { turn_input: 0, turn_output: 0, session_input: 0, session_output: 0, "
         "cost_usd: Some(0.25) }",
         debug_string(EngineEvent{ev::UsageReport{0, 0, 0, 0, 0.25}})},
        {"MemoryMetrics { memory_count: 5, retrieval_ms: 7, freshness_counts: (1, 2, 3, 4), "
         "did_switch: false }",
         debug_string(EngineEvent{ev::MemoryMetrics{5, 7, {1, 2, 3, 4}, false}})},
        {R"(PlanUpdated { plan: Some(PlanData { title: "T", tasks: [PlanTask { id: 1, description: "do it", status: InProgress }] }) })",
         debug_string(EngineEvent{ev::PlanUpdated{plan}})},
        {"PlanUpdated { plan: None }", debug_string(EngineEvent{ev::PlanUpdated{}})},
        {"PersonaListResult { personas: [] }", debug_string(EngineEvent{ev::PersonaListResult{}})},
        {R"(SkillListResult { output: "", skills: [SkillInfo { name: "s", description: "d", scope: "project", run_as: "inline", path: "p", model: None, allowed_tools: None, daily_disabled: false, hides: [] }, SkillInfo { name: "s", description: "d", scope: "project", run_as: "inline", path: "p", model: None, allowed_tools: Some([]), daily_disabled: false, hides: [] }] })",
         debug_string(EngineEvent{ev::SkillListResult{"", {skill, skill_tools}}})},
        {R"(GovernanceVisibilityChanged { target: MCP, name: "fs", daily_disabled: true })",
         debug_string(
             EngineEvent{ev::GovernanceVisibilityChanged{ExtensionKind::MCP, "fs", true}})},
        {R"(AskUserResponse { tool_id: "t1", response: AskUserResponse { answer: Choice { index: 0, label: "Yes" }, supplementary_info: "" } })",
         debug_string(EngineOp{op::AskUserResponse{"t1", {answer::Choice{0, "Yes"}, ""}}})},
        {R"(AskUserResponse { tool_id: "t", response: AskUserResponse { answer: Confirm(true), supplementary_info: "ok" } })",
         debug_string(EngineOp{op::AskUserResponse{"t", {answer::Confirm{true}, "ok"}}})},
        {R"(AskUserResponse { tool_id: "t", response: AskUserResponse { answer: Text("x"), supplementary_info: "" } })",
         debug_string(EngineOp{op::AskUserResponse{"t", {answer::Text{"x"}, ""}}})},
        {R"(SubmitPrompt { content: "hi", mode: Yolo })",
         debug_string(EngineOp{op::SubmitPrompt{"hi", InteractionMode::Yolo}})},
        {"Cancel", debug_string(EngineOp{op::Cancel{}})},
        {"SetBudget { usd: None }", debug_string(EngineOp{op::SetBudget{}})},
        {R"(WatchAgent { run_id: Some("r1") })", debug_string(EngineOp{op::WatchAgent{"r1"}})},
        {R"(Some(SwitchModel { model: "m" }))",
         debug_string(std::optional<EngineOp>{op::SwitchModel{"m"}})},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(DebugForm, GovernancePlanPrintsNestedRecordsAndDisplayNames) {
    GovPlan plan;
    plan.id = "p";
    plan.root.id = "p-root";
    plan.root.status = GovTaskStatus::InProgress;
    plan.phase = GovPhase::Execute;
    plan.artifacts.push_back({"a", "t", "ag", "f", ArtifactFileType::TestOutput, "", "", {}});
    std::string s = debug_string(EngineEvent{ev::GovernancePlanUpdated{plan}});
    EXPECT_TRUE(s.starts_with("GovernancePlanUpdated { gov_plan: Some(GovPlan { id: \"p\""));
    EXPECT_NE(s.find("status: InProgress"), std::string::npos);
    EXPECT_NE(s.find("file_type: TestOutput"), std::string::npos);
    EXPECT_NE(s.find("phase: Execute"), std::string::npos);
    EXPECT_NE(s.find("goal_type: None"), std::string::npos);
}

TEST(DebugForm, TextEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"a\nb", R"("a\nb")"},
        {"say \"hi\" \\ ok", R"("say \"hi\" \\ ok")"},
        {std::string("t\tr\r\0z", 6), R"("t\tr\r\0z")"},
        {"\x1b[0m", R"("\u{1b}[0m")"},
        {"it's 日本 🎉", R"("it's 日本 🎉")"},
        {"e\xCC\x81", R"("e\u{301}")"},     // combining acute accent
        {"\xE2\x80\x8B", R"("\u{200b}")"},  // zero-width space (format character)
        {"a\xC2\xA0"
         "b",
         R"("a\u{a0}b")"},  // non-breaking space
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(debug_string(in), want) << in;
}

TEST(DebugForm, Numbers) {
    const std::pair<double, std::string> floats[] = {
        {80, "80.0"},
        {0.5, "0.5"},
        {12.345, "12.345"},
        {0, "0.0"},
        {-2, "-2.0"},
        {1e16, "1e16"},
        {2.5e-5, "2.5e-5"},
        {0.0001, "0.0001"},
        {9999999999999998.0, "9999999999999998.0"},
        {1.5e300, "1.5e300"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& [v, want] : floats) EXPECT_EQ(debug_string(v), want);
    EXPECT_EQ(debug_string(std::int32_t{-7}), "-7");
    EXPECT_EQ(debug_string(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

TEST(DebugForm, Durations) {
    using namespace std::chrono;
    EXPECT_EQ(debug_string(milliseconds(1500)), "1.5s");
    EXPECT_EQ(debug_string(milliseconds(20)), "20ms");
    EXPECT_EQ(debug_string(nanoseconds(250)), "250ns");
    EXPECT_EQ(debug_string(microseconds(3)), "3\xC2\xB5s");
    EXPECT_EQ(debug_string(seconds(60)), "60s");
}

TEST(DebugForm, JsonValues) {
    auto j = nlohmann::json::parse(R"({"a":[1,2.5,true,null],"b":"q\"x"})");
    EXPECT_EQ(
        debug_string(JsonValue(j)),
        R"(Object {"a": Array [Number(1), Number(2.5), Bool(true), Null], "b": String("q\"x")})");
}

TEST(DebugForm, NumbersPrintAsTheSourceWroteThem) {
    struct Case {
        const char* source;
        const char* form;
    } cases[] = {
        {R"({"a":1.50,"b":[1e2,7],"c":{"d/e":12345678901234567890123}})",
         R"(Object {"a": Number(1.50), "b": Array [Number(1e2), Number(7)], "c": Object {"d/e": )"
         R"(Number(12345678901234567890123)}})"},
        // Double-encoded arguments were parsed from the string's content.
        {R"("{\"x\":2.0E0}")", R"(Object {"x": Number(2.0E0)})"},
        {R"({"same":2.5})", R"(Object {"same": Number(2.5)})"},
    };
    for (const auto& c : cases) {
        auto text = nlohmann::json::parse(c.source);
        auto value = text.is_string() ? nlohmann::json::parse(text.get<std::string>()) : text;
        auto v = JsonValue::parsed_from(value, c.source);
        EXPECT_EQ(debug_string(v), c.form) << c.source;
        EXPECT_EQ(debug_string(JsonValue(v)), c.form) << "a copy keeps the texts";
    }
    // A duplicate key keeps the text of the value the document holds.
    auto dup = JsonValue::parsed_from(nlohmann::json::parse(R"({"k":1.50,"k":3.5})"),
                                      R"({"k":1.50,"k":3.5})");
    EXPECT_EQ(debug_string(dup), R"(Object {"k": Number(3.5)})");
}

TEST(DebugForm, McpArgumentsNeverShowSecrets) {
    op::McpRegister reg{"gh",
                        "npx",
                        {"-y", "server", "--api-key", "abc123", "--token=xyz",
                         "sk-abcdefghijklmnop", "--port", "8080"}};
    std::string s = debug_string(EngineOp{reg});
    EXPECT_EQ(
        s,
        R"(McpRegister { name: "gh", command: "npx", args: ["-y", "server", "--api-key", "[REDACTED]", "--token=[REDACTED]", "[REDACTED]", "--port", "8080"] })");
    McpServerInfo info{"gh", "npx", {"API_KEY=secret"}, true, 1, false, ""};
    EXPECT_EQ(debug_string(EngineEvent{ev::McpListResult{{info}}}).find("secret"),
              std::string::npos);
}

TEST(Redaction, FreeText) {
    EXPECT_EQ(redact_secrets("invalid key sk-ant-abcdefghijk given"),
              "invalid key [REDACTED] given");
    EXPECT_EQ(redact_secrets("Authorization: Bearer abc.def"), "Authorization: Bearer [REDACTED]");
    EXPECT_EQ(redact_secrets("api_key=12345 rejected"), "api_key=[REDACTED] rejected");
    EXPECT_EQ(redact_secrets("rate limited, retry later"), "rate limited, retry later");
    // As configuration files write it.
    EXPECT_EQ(redact_secrets("api_key = \"CANARY\"\nmodel = \"x\""),
              "api_key = \"[REDACTED]\"\nmodel = \"x\"");
}

TEST(Redaction, PromptTextAlsoLosesTheEnvironmentsSecrets) {
    ::setenv("ZV_REDACTION_TEST_TOKEN", "canary-value-123", 1);
    ::setenv("ZV_REDACTION_TEST_AUTHOR", "Ada Lovelace", 1);
    EXPECT_EQ(redact_prompt_text("use canary-value-123 as Ada Lovelace; password: hunter22"),
              "use [REDACTED] as Ada Lovelace; password: [REDACTED]");
    ::unsetenv("ZV_REDACTION_TEST_TOKEN");
    ::unsetenv("ZV_REDACTION_TEST_AUTHOR");
}

TEST(DeliveryClasses, RequestsAndTurnEndsMustArrive) {
    EXPECT_TRUE(must_deliver(ev::ToolAwaitingApproval{}));
    EXPECT_TRUE(must_deliver(ev::TextDelta{"x"}));
    EXPECT_TRUE(must_deliver(ev::TurnCompleted{}));
    EXPECT_FALSE(must_deliver(ev::ContextMetrics{1}));
    EXPECT_TRUE(is_control_op(op::ApproveToolCalls{}));
    EXPECT_TRUE(is_control_op(op::Shutdown{}));
    EXPECT_FALSE(is_control_op(op::ListModels{}));
    EXPECT_TRUE(is_session_op(op::SessionRename{"a", "b"}));
    EXPECT_FALSE(is_session_op(op::SpawnAgent{}));
}

}  // namespace
}  // namespace zv::types
