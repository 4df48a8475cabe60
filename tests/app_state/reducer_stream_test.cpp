// A turn on the chat screens: the streamed events, the keys while it runs, and the answers to
// commands that arrive as events.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "app_state/approval_text.hpp"
#include "app_state/error_text.hpp"
#include "runtime/unicode_class.hpp"
#include "state_fixture.hpp"
#include "support/log_capture.hpp"

namespace zv::app_state {
namespace {

using namespace testing;

ev::ToolCallReceived tool_call(std::string id, std::string name = "read") {
    return ev::ToolCallReceived{std::move(name), JsonValue(nlohmann::json{{"path", "a"}}),
                                std::move(id)};
}

TEST(TurnStream, FirstDeltaStartsStreamingAndDeltasMerge) {
    Driver d;
    d.ready().session_cost_usd = 1.25;
    d.ready().session_input_tokens = 100;
    d.event(ev::TextDelta{"Hel"});
    EXPECT_TRUE(is_none(d.fx));
    ASSERT_EQ(d.streaming().blocks.size(), 1u);
    d.event(ev::TextDelta{"lo"});
    EXPECT_EQ(std::get<block::Text>(d.streaming().blocks[0]).text, "Hello");
    EXPECT_EQ(d.streaming().session_cost_usd, 1.25);

    Driver e;
    e.ready().session_cost_usd = 1.25;
    e.ready().session_input_tokens = 100;
    e.event(ev::ThinkingDelta{"hm"});
    EXPECT_FALSE(e.streaming().session_cost_usd);
    EXPECT_EQ(e.streaming().session_input_tokens, 0u);
}

// The card of a call with a megabyte of nested arrays keeps only what it shows.
TEST(TurnStream, AHugeCallsCardKeepsWhatItShows) {
    Driver d;
    nlohmann::json deep = nlohmann::json::array();
    for (int i = 0; i < 100'000; ++i) deep.push_back(nlohmann::json::array());
    for (int i = 0; i < 60; ++i) deep = nlohmann::json::array({std::move(deep)});
    d.event(
        ev::ToolCallReceived{"ls", JsonValue(nlohmann::json{{"path", "."}, {"x", deep}}), "c1"});
    d.event(
        ev::ToolCallReceived{"ls", JsonValue(nlohmann::json{{"path", "."}, {"x", deep}}), "c1"});
    ASSERT_EQ(d.streaming().blocks.size(), 1u);
    const auto& card = std::get<block::Tool>(d.streaming().blocks[0]);
    EXPECT_EQ(card.input.get()["path"], ".");
    EXPECT_LT(card.input.get().dump().size(), 64u * 1024);
}

TEST(TurnStream, BlocksBecomeCellsAtTextComplete) {
    Driver d;
    d.event(ev::ThinkingDelta{"a"});
    d.now += 1500ms;
    d.event(ev::ThinkingDelta{"b"});
    d.event(ev::TextDelta{"c"});
    d.event(tool_call("X"));
    d.event(tool_call("Y"));
    d.event(ev::ToolExecutionResult{"Y", "ok"});
    d.event(ev::TextDelta{"d"});
    ASSERT_EQ(d.streaming().blocks.size(), 5u);
    auto& thinking = std::get<block::Thinking>(d.streaming().blocks[0]);
    EXPECT_EQ(thinking.text, "ab");
    EXPECT_DOUBLE_EQ(*thinking.duration_secs, 1.5);
    auto before = d.streaming().transcript.cells.size();
    d.event(ev::TextComplete{});
    auto& r = d.ready();
    ASSERT_EQ(r.transcript.cells.size(), before + 4);  // thinking, c, tool Y, d; X had no result
    auto at = [&](std::size_t i) -> const MessageCell& { return r.transcript.cells[before + i]; };
    EXPECT_EQ(at(0).role, MessageRole::Thinking);
    EXPECT_EQ(at(0).content, "Thinking (1.5s)\nab");
    EXPECT_TRUE(at(0).collapsed);
    EXPECT_EQ(at(1).content, "c");
    EXPECT_EQ(at(2).content, "Tool: read\nInput: {\n  \"path\": \"a\"\n}\n\nok");
    EXPECT_EQ(at(3).content, "d");
    EXPECT_TRUE(r.turn_ended);
    EXPECT_EQ(r.scroll, kFollowEnd);
    EXPECT_FALSE(r.plan_approval_pending);
}

TEST(TurnStream, ACallAnnouncedTwiceKeepsOneCardThatGetsItsResult) {
    // Announced for approval, then again when it runs (with the arguments as run).
    Driver d;
    d.event(tool_call("1")).event(ev::ToolExecutionResult{"1", "r"});
    d.event(tool_call("2", "write")).event(ev::ToolAwaitingApproval{});
    d.event(ev::ToolCallReceived{"write", JsonValue(nlohmann::json{{"path", "/p/b"}}), "2"});
    ASSERT_EQ(d.streaming().blocks.size(), 2u);
    auto& card = std::get<block::Tool>(d.streaming().blocks[1]);
    EXPECT_EQ(card.name, "write");
    EXPECT_EQ(card.input, JsonValue(nlohmann::json{{"path", "/p/b"}}));
    d.event(ev::ToolExecutionResult{"2", "w"});
    EXPECT_EQ(std::get<block::Tool>(d.streaming().blocks[1]).result, "w");
    d.event(ev::ThinkingDelta{"x"}).event(ev::TextComplete{});
    EXPECT_EQ(d.last_cell().content, "Thinking (0.0s)\nx");
}

TEST(TurnStream, EachModelRoundsWordsStartAParagraphOfTheirOwn) {
    using Texts = std::vector<std::string>;
    struct Case {
        const char* what;
        std::vector<EngineEvent> events;
        Texts blocks;  // each block: its text, or "card:<result>"
    };
    std::vector<Case> cases = {
        {"a refused call without a card between the rounds",
         {ev::TextDelta{"The number."}, ev::ToolExecutionResult{"gone", "Error: refused"},
          ev::TextDelta{"Now let's"}, ev::TextDelta{" go."}},
         {"The number.", "Now let's go."}},
        {"a service that uses the same call id in every round",
         {ev::TextDelta{"A"}, tool_call("c1"), ev::ToolExecutionResult{"c1", "r1"},
          ev::TextDelta{"B"}, tool_call("c1"), ev::ToolExecutionResult{"c1", "r2"},
          ev::TextDelta{"C"}},
         {"A", "card:r1", "B", "card:r2", "C"}},
        {"reasoning of two rounds",
         {ev::ThinkingDelta{"x"}, ev::ToolExecutionResult{"gone", "r"}, ev::ThinkingDelta{"y"},
          ev::TextDelta{"z"}},
         {"x", "y", "z"}},
        {"pieces of one answer still join", {ev::TextDelta{"Hel"}, ev::TextDelta{"lo"}}, {"Hello"}},
    };
    for (auto& c : cases) {
        Driver d;
        d.submit("q");
        for (auto& e : c.events) d.event(std::move(e));
        Texts got;
        for (const auto& b : d.streaming().blocks) {
            if (auto* t = std::get_if<block::Text>(&b)) got.push_back(t->text);
            if (auto* th = std::get_if<block::Thinking>(&b)) got.push_back(th->text);
            if (auto* tool = std::get_if<block::Tool>(&b))
                got.push_back("card:" + tool->result.value_or(""));
        }
        EXPECT_EQ(got, c.blocks) << c.what;
    }
    // In the transcript the rounds stay apart: one cell each.
    Driver d;
    d.submit("q");
    d.event(ev::TextDelta{"The number."}).event(ev::ToolExecutionResult{"gone", "r"});
    d.event(ev::TextDelta{"Now let's"}).event(ev::TextComplete{});
    auto& cells = d.ready().transcript.cells;
    ASSERT_GE(cells.size(), 2u);
    EXPECT_EQ(cells[cells.size() - 2].content, "The number.");
    EXPECT_EQ(cells.back().content, "Now let's");
    EXPECT_EQ(cells.back().role, MessageRole::Assistant);
}

TEST(TurnStream, PlanModeTurnWithAPlanAsksForApproval) {
    Driver d;
    d.ready().mode = InteractionMode::Plan;
    d.event(ev::TextDelta{"plan"})
        .event(ev::PlanUpdated{PlanData{"P", {}}})
        .event(ev::TextComplete{});
    EXPECT_TRUE(d.ready().plan_approval_pending);
    EXPECT_TRUE(d.last_cell().content.starts_with("Plan created. Press Enter"));
    Driver e;
    e.ready().mode = InteractionMode::Plan;
    e.event(ev::TextDelta{"no plan"}).event(ev::TextComplete{});
    EXPECT_FALSE(e.ready().plan_approval_pending);
}

TEST(TurnStream, ErrorWhileStreamingEndsTheTurnAndLateEventsAreIgnored) {
    Driver d;
    d.event(ev::TextDelta{"partial"});
    auto cells = d.streaming().transcript.cells.size();
    d.event(ev::Error{ErrorKind::Network, "boom", true});
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::Cancel{}});
    EXPECT_EQ(d.ready().transcript.cells.size(), cells + 1);  // no partial answer; the error notice
    EXPECT_TRUE(d.ready().turn_cancelled);
    ASSERT_EQ(d.ready().error_log.size(), 1u);
    EXPECT_EQ(d.ready().error_log[0].source, "Engine Error");
    EXPECT_EQ(d.ready().error_log[0].message, "boom");
    EXPECT_EQ(d.last_cell().content, "Error: boom");
    EXPECT_EQ(d.ready().status_line, "Error: boom");
    d.event(ev::TextDelta{"late"});
    EXPECT_TRUE(d.fx.empty());
    ASSERT_NE(d.st.as<ReadyState>(), nullptr);
    d.submit("next").event(ev::TextDelta{"fresh"});
    EXPECT_NE(d.st.as<StreamingState>(), nullptr);
}

TEST(TurnStream, ApprovalsAndQuestionsStartAStreamFromIdle) {
    Driver d;
    d.event(ev::ToolAwaitingApproval{});
    EXPECT_TRUE(d.streaming().approval_pending);
    Driver e;
    e.event(ev::AskUserQuestion{"Which?", QuestionType::Choice, {"a", "b"}, std::nullopt, "t1"});
    ASSERT_TRUE(e.streaming().question);
    EXPECT_EQ(e.streaming().question->choices.size(), 2u);
}

TEST(TurnStream, NoticesInBothScreens) {
    for (bool streaming : {false, true}) {
        Driver d;
        if (streaming) d.event(ev::TextDelta{"x"});
        auto chat = [&]() -> ChatState& {
            if (auto* s = d.st.as<StreamingState>()) return *s;
            return d.ready();
        };
        d.event(ev::StatusUpdate{"working"});
        // Outside a turn a status answers a command: it goes to the transcript.
        if (streaming)
            EXPECT_EQ(chat().status_line, "working");
        else
            EXPECT_EQ(d.last_cell().content, "working");
        d.event(ev::WaitState{"build", 125, 600, true});
        EXPECT_EQ(chat().status_line, "⏳ 等待中: build (2m5s / 10m0s)");
        d.event(ev::WaitState{"build", 125, 600, false});
        EXPECT_FALSE(chat().status_line);
        d.event(ev::YoloRunning{true});
        EXPECT_EQ(chat().status_line, "🔒 YOLO 执行中 — 模式已锁定");
        d.event(ev::BudgetWarning{8, 10});
        EXPECT_EQ(chat().status_line,
                  streaming ? "💰 预算警告: $8.00 / $10.00"
                            : "💰 预算警告: $8.00 / $10.00 (80%) — /budget off 关闭提醒");
        d.event(ev::BudgetExhausted{10, 10});
        EXPECT_TRUE(chat().status_line->starts_with("🔴 预算已耗尽: $10.00 / $10.00"));
        d.event(ev::ContextMetrics{55.5});
        EXPECT_EQ(chat().context_usage_pct, 55.5);
        d.event(ev::Notification{"Error", "odd"}).event(ev::Notification{"error", "bad"});
        EXPECT_EQ(chat().error_log[0].source, "Notification");
        EXPECT_EQ(chat().error_log[0].level, 2);
        EXPECT_EQ(chat().error_log[1].source, "Warning");
        EXPECT_EQ(chat().error_log[1].level, 1);
        d.event(ev::StateChanged{EngineState::Idle, EngineState::Streaming});
        EXPECT_TRUE(d.fx.empty());
        d.event(ev::ContextCompressed{});
        EXPECT_TRUE(is_none(d.fx));
    }
}

TEST(TurnStream, BudgetPercentEdges) {
    Driver d;
    d.event(ev::BudgetWarning{5, 0});
    EXPECT_TRUE(d.ready().status_line->ends_with("(255%) — /budget off 关闭提醒"));
    d.event(ev::BudgetWarning{0, 0});
    EXPECT_TRUE(d.ready().status_line->ends_with("(0%) — /budget off 关闭提醒"));
}

TEST(TurnStream, UsageReportCost) {
    Driver d;
    d.event(ev::UsageReport{1, 2, 100, 20, 0.0});
    EXPECT_FALSE(d.ready().session_cost_usd);
    EXPECT_EQ(d.ready().session_input_tokens, 100u);
    d.event(ev::UsageReport{1, 2, 100, 20, 0.5});
    EXPECT_EQ(d.ready().session_cost_usd, 0.5);
    d.event(ev::UsageReport{1, 2, 100, 20, 0.0});
    EXPECT_EQ(d.ready().session_cost_usd, 0.0);
    d.event(ev::UsageReport{1, 2, 100, 20, std::nullopt});
    EXPECT_FALSE(d.ready().session_cost_usd);
}

TEST(TurnStream, ErrorLogKeepsTheNewestHundred) {
    Driver d;
    for (int i = 0; i < 101; ++i) d.event(ev::Error{ErrorKind::Internal, std::to_string(i), false});
    ASSERT_EQ(d.ready().error_log.size(), 100u);
    EXPECT_EQ(d.ready().error_log.front().message, "100");
    EXPECT_EQ(d.ready().error_log.back().message, "1");
    EXPECT_EQ(d.ready().status_line, "Error: 100");
    // The same message again is one entry, brought to the top: the counters count problems.
    d.event(ev::Error{ErrorKind::Internal, "50", false});
    EXPECT_EQ(d.ready().error_log.size(), 100u);
    EXPECT_EQ(d.ready().error_log.front().message, "50");
    EXPECT_EQ(std::count_if(d.ready().error_log.begin(), d.ready().error_log.end(),
                            [](const auto& e) { return e.message == "50"; }),
              1);
}

TEST(StreamingKeys, EscClosesOverlaysThenCancels) {
    Driver d;
    d.submit("hi").event(ev::TextDelta{"x"});
    d.type("?");
    EXPECT_TRUE(d.streaming().help_open);
    d.press(KeyCode::Esc);
    EXPECT_FALSE(d.streaming().help_open);
    d.press(KeyCode::Esc);
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::Cancel{}});
    EXPECT_TRUE(d.ready().turn_cancelled);
    EXPECT_TRUE(d.ready().turn_ended);
    EXPECT_EQ(d.ready().input, "");
    // The unfinished answer stays on screen, marked.
    auto& cells = d.ready().transcript.cells;
    ASSERT_GE(cells.size(), 3u);
    EXPECT_EQ(cells[cells.size() - 3].content, "hi");
    EXPECT_EQ(cells[cells.size() - 2].content, "x");
    EXPECT_EQ(cells[cells.size() - 2].role, MessageRole::Assistant);
    EXPECT_EQ(d.last_cell().role, MessageRole::System);
    EXPECT_NE(d.last_cell().content.find("Cancelled"), std::string::npos);
}

TEST(StreamingKeys, ASubmittedPromptRunsAtOnceAndEscCancelsBeforeAnyText) {
    Driver d;
    d.submit("hi");
    ASSERT_NE(d.st.as<StreamingState>(), nullptr);
    EXPECT_TRUE(d.streaming().blocks.empty());
    d.event(ev::StatusUpdate{"Thinking..."});
    d.press(KeyCode::Esc);
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::Cancel{}});
    EXPECT_TRUE(d.ready().turn_cancelled);
    EXPECT_FALSE(d.ready().status_line);
    EXPECT_EQ(d.last_cell().content, "⏹ Cancelled.");
    // The engine's own end of the cancelled turn changes nothing more.
    d.event(ev::TurnCompleted{});
    EXPECT_EQ(d.last_cell().content, "⏹ Cancelled.");
}

// Esc while a checkpoint restore runs: the screen does not call it cancelled before the restore
// has put back what it changed; another tool's card is cancelled as ever.
TEST(StreamingKeys, EscDuringARestoreSaysItIsStillPuttingBack) {
    for (const char* op : {"restore", "list"}) {
        SCOPED_TRACE(op);
        Driver d;
        d.submit("go").event(ev::ToolCallReceived{
            "checkpoint", JsonValue(nlohmann::json{{"operation", op}, {"id", "x"}}), "1"});
        d.press(KeyCode::Esc);
        EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::Cancel{}});
        const bool restore = std::string(op) == "restore";
        EXPECT_EQ(d.last_cell().content.starts_with("⏹ Cancelling — the checkpoint restore"),
                  restore)
            << d.last_cell().content;
    }
}

TEST(StreamingKeys, ARejectedCallKeepsItsCardMarked) {
    Driver d;
    d.submit("go").event(tool_call("1", "write_file")).event(ev::ToolAwaitingApproval{});
    d.press(KeyCode::Esc);
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::RejectToolCalls{}});
    d.event(ev::TextDelta{"ok, stopped"}).event(ev::TextComplete{});
    auto& cells = d.ready().transcript.cells;
    ASSERT_GE(cells.size(), 2u);
    EXPECT_EQ(cells[cells.size() - 2].role, MessageRole::Tool);
    EXPECT_NE(cells[cells.size() - 2].content.find("Rejected by the user"), std::string::npos);
    EXPECT_EQ(d.last_cell().content, "ok, stopped");
}

// Esc on a sub-agent's card rejects that call only: the agent runs on and its own card stays
// running until its end comes.
TEST(StreamingKeys, EscOnASubagentsCardLeavesTheAgentRunning) {
    Driver d;
    d.submit("go").event(tool_call("m1", "agent-x (starts a sub-agent with every tool)"));
    d.event(tool_call("x:c1", "write_file (sub-agent 'x')"));
    ev::ToolAwaitingApproval asking;
    asking.tool_ids = {"x:c1"};
    d.event(std::move(asking));
    d.press(KeyCode::Esc);
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::RejectToolCalls{}});
    const auto& blocks = d.streaming().blocks;
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_FALSE(std::get<block::Tool>(blocks[0]).result);
    EXPECT_EQ(std::get<block::Tool>(blocks[1]).result,
              std::optional<std::string>("Rejected by the user"));
    // The engine's own verdict for the call keeps the same words.
    d.event(ev::ToolExecutionResult{"x:c1", "Rejected by the user", types::ToolOutcome::Failed});
    EXPECT_FALSE(std::get<block::Tool>(d.streaming().blocks[0]).result);
}

// Ctrl+C is one rule for the whole turn: while the answer streams and while a call waits for
// approval it quits nothing, answers nothing and says how to stop; on the idle screen it quits.
TEST(StreamingKeys, CtrlCWhileATurnRunsQuitsNothingAndSaysHowToStop) {
    for (bool approval : {false, true}) {
        Driver d;
        d.submit("go").event(tool_call("1", "write_file"));
        if (approval) d.event(ev::ToolAwaitingApproval{});
        d.press(ctrl('c'));
        EXPECT_TRUE(d.ops().empty()) << approval;
        EXPECT_FALSE(std::any_of(d.fx.begin(), d.fx.end(), [](const auto& e) {
            return std::holds_alternative<effect::Quit>(e);
        })) << approval;
        EXPECT_EQ(d.streaming().status_line,
                  std::string(approval ? kCtrlCAtApproval : kCtrlCWhileRunning));
        EXPECT_EQ(d.streaming().approval_pending, approval);
        EXPECT_EQ(d.streaming().input, "");  // never typed into the line
    }
}

// A Ctrl+C pressed as the answer's last words come in was meant for the prompt that follows:
// an answer that ends by itself soon after it, with no key between, quits; later, after another
// key, or after Esc, it does not.
TEST(StreamingKeys, CtrlCPressedAsTheAnswerEndsQuits) {
    struct Case {
        const char* what;
        std::chrono::milliseconds after;
        bool other_key;
        bool ends_with_text;
        bool quits;
    } cases[] = {
        {"text ends at once", std::chrono::milliseconds(50), false, true, true},
        {"turn ends at once", std::chrono::milliseconds(50), false, false, true},
        {"ends long after", std::chrono::seconds(10), false, true, false},
        {"another key between", std::chrono::milliseconds(50), true, true, false},
    };
    for (const auto& c : cases) {
        Driver d;
        d.submit("go").event(ev::TextDelta{"All done."});
        d.press(ctrl('c'));
        if (c.other_key) d.press(key(KeyCode::Char, U'x'));
        d.now += c.after;
        d.fx.clear();
        d.event(c.ends_with_text ? EngineEvent(ev::TextComplete{})
                                 : EngineEvent(ev::TurnCompleted{}));
        const bool quit = std::any_of(d.fx.begin(), d.fx.end(), [](const auto& e) {
            return std::holds_alternative<effect::Quit>(e);
        });
        EXPECT_EQ(quit, c.quits) << c.what;
    }
}

// Text in the input line while a call waits: Enter keeps it for the end of the turn and approves
// nothing; only Enter on an empty line approves.
TEST(StreamingKeys, EnterWithTextAtAnApprovalKeepsTheTextAndApprovesNothing) {
    Driver d;
    d.submit("go").event(tool_call("1", "read_file")).event(ev::ToolAwaitingApproval{});
    d.type("no do not read that").press(KeyCode::Enter);
    EXPECT_TRUE(d.ops().empty());
    EXPECT_TRUE(d.streaming().approval_pending);
    EXPECT_EQ(d.streaming().input, "no do not read that");
    EXPECT_TRUE(d.streaming().prompt_held());
    // Esc clears the line first (taking the held message back with it), then rejects.
    d.press(KeyCode::Esc);
    EXPECT_TRUE(d.ops().empty());
    EXPECT_EQ(d.streaming().input, "");
    EXPECT_FALSE(d.streaming().prompt_held());
    EXPECT_TRUE(d.streaming().approval_pending);
    d.press(KeyCode::Esc);
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::RejectToolCalls{}});
    d.event(ev::TextComplete{}).event(ev::TurnCompleted{});
    EXPECT_TRUE(d.ops().empty());

    Driver e;
    e.send(AppMessage{msg::Resize{80, 24}});
    e.submit("go").event(tool_call("1", "read_file")).event(ev::ToolAwaitingApproval{});
    e.press(KeyCode::Enter);
    EXPECT_EQ(e.ops(), std::vector<EngineOp>{op::ApproveToolCalls{}});
}

// "Enter again sends it now": a second Enter on a held message stops the turn, whether the answer
// streams or a call waits for approval, and the message is sent the moment the engine says the
// turn has ended (never earlier: the busy engine would drop it). Once the answer is in and the
// turn only ends, a second Enter sends at once (below, TypingDuringATurn).
TEST(StreamingKeys, EnterAgainSendsAHeldMessageNow) {
    enum Moment { Streaming, Approval };
    for (Moment moment : {Streaming, Approval}) {
        SCOPED_TRACE(moment);
        Driver d;
        d.submit("go").event(tool_call("1", "read_file"));
        if (moment == Approval) d.event(ev::ToolAwaitingApproval{});
        d.type("stop, do this instead").press(KeyCode::Enter);
        EXPECT_TRUE(d.ops().empty());
        EXPECT_EQ(d.st.chat()->status_line, std::string(kHeldLineNote));
        d.press(KeyCode::Enter);
        EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::Cancel{}});
        EXPECT_NE(d.st.as<ReadyState>(), nullptr);
        d.event(ev::TurnCompleted{});
        EXPECT_EQ(d.ops(), (std::vector<EngineOp>{
                               op::SubmitPrompt{"stop, do this instead", InteractionMode::Act}}));
    }
}

TEST(TurnStream, TheEndOfTheTurnClearsTheStatusAndAnEmptyAnswerSaysSo) {
    const std::string plain(text::kEmptyAnswerNotice);
    struct Case {
        std::vector<EngineEvent> events;
        std::optional<std::string> notice;  // the last cell, when it is the notice
    };
    std::vector<Case> cases = {
        {{ev::StatusUpdate{"Thinking..."}, ev::TextComplete{}, ev::TurnCompleted{}}, plain},
        {{ev::StatusUpdate{"Thinking..."}, tool_call("1"), ev::ToolExecutionResult{"1", "r"},
          ev::StatusUpdate{"Thinking..."}, ev::TextComplete{}, ev::TurnCompleted{}},
         plain},
        {{ev::TextDelta{"fine"}, ev::TextComplete{}, ev::StatusUpdate{"late"}, ev::TurnCompleted{}},
         std::nullopt},
        // Ended by the engine without an answer (cancelled between tools): no notice.
        {{tool_call("1"), ev::ToolExecutionResult{"1", "cancelled"}, ev::TurnCompleted{}},
         std::nullopt},
        // The service's stop reason is named, with what a well-known one means.
        {{ev::TextComplete{"refusal"}, ev::TurnCompleted{}},
         "The model ended its answer without any text (stop reason: refusal — the model declined "
         "to answer)."},
        {{ev::TextComplete{"content_filter"}, ev::TurnCompleted{}},
         "The model ended its answer without any text (stop reason: content_filter — the "
         "service's content filter withheld the answer)."},
        {{tool_call("1"), ev::ToolExecutionResult{"1", "r"}, ev::TextComplete{"max_tokens"},
          ev::TurnCompleted{}},
         "The model ended its answer without any text (stop reason: max_tokens — the answer "
         "reached its token limit)."},
        {{ev::TextComplete{"end_turn"}, ev::TurnCompleted{}},
         "The model ended its answer without any text (stop reason: end_turn)."},
        {{ev::TextDelta{"cut"}, ev::TextComplete{"length"}, ev::TurnCompleted{}}, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Driver d;
        d.submit("q");
        for (auto& e : cases[i].events) d.event(std::move(e));
        ASSERT_NE(d.st.as<ReadyState>(), nullptr) << i;
        EXPECT_FALSE(d.ready().status_line) << i;
        const auto& last = d.last_cell();
        if (cases[i].notice) {
            EXPECT_EQ(last.content, *cases[i].notice) << i;
            EXPECT_EQ(last.role, MessageRole::System) << i;
        } else {
            EXPECT_EQ(last.content.find("without any text"), std::string::npos) << i;
        }
    }
}

TEST(TurnStream, ASilentModelIsShownWaitingUnlessTheUserOrAToolIsAwaited) {
    Driver d;
    d.submit("q").event(ev::StatusUpdate{"Stream error, retrying in 1s (attempt #1/2)"});
    d.now += 3s;
    d.send(AppMessage{msg::Tick{}});
    EXPECT_FALSE(d.streaming().waiting_secs);
    d.now += 9s;
    d.send(AppMessage{msg::Tick{}});
    EXPECT_EQ(d.streaming().waiting_secs, 12u);
    EXPECT_EQ(d.streaming().status_line, "Stream error, retrying in 1s (attempt #1/2)");
    d.event(tool_call("1"));
    EXPECT_FALSE(d.streaming().waiting_secs);
    d.now += 30s;
    d.send(AppMessage{msg::Tick{}});
    EXPECT_FALSE(d.streaming().waiting_secs);  // a tool runs
    d.press(KeyCode::Esc);
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::Cancel{}});
}

TEST(ProviderErrors, ReadableTextWithStatusHintAndNoKey) {
    struct Case {
        ErrorKind kind;
        std::string message;
        std::string headline;
        bool hint;
    };
    std::vector<Case> cases = {
        {ErrorKind::Authentication,
         R"(Authentication failed: {"error": {"message": "Incorrect API key provided: sk-abc123XYZ456. See your account.", "type": "invalid_request_error"}})",
         "Authentication failed (HTTP 401/403): Incorrect API key provided: [redacted]. See your "
         "account. — check ZORVINTA_API_KEY",
         true},
        {ErrorKind::Internal, R"(API returned error 403: {"error":"forbidden region"})",
         "Authentication failed (HTTP 403): forbidden region — check ZORVINTA_API_KEY", true},
        {ErrorKind::Network, R"(API returned error 500: {"message":"upstream down"})",
         "The model service returned HTTP 500: upstream down", false},
        {ErrorKind::Internal, "API returned error 400: plain words, not JSON",
         "The model service returned HTTP 400: plain words, not JSON", false},
        {ErrorKind::Network, "HTTP request failed: connection refused",
         "HTTP request failed: connection refused", false},
        {ErrorKind::Network, "Stream ended unexpectedly", "Stream ended unexpectedly", false},
        // A proxy's own refusal, though its status is one a key earns: the proxy is named, the
        // key is not blamed.
        {ErrorKind::Network,
         "The proxy http://127.0.0.1:3128 answered HTTP 403 Forbidden, not the model service: "
         "refuse",
         "The proxy http://127.0.0.1:3128 answered HTTP 403 Forbidden, not the model service: "
         "refuse",
         false},
    };
    for (const auto& c : cases) {
        auto r = text::readable_engine_error(c.kind, c.message);
        EXPECT_EQ(r.headline, c.headline) << c.message;
        EXPECT_EQ(r.full.find("ZORVINTA_API_KEY") != std::string::npos, c.hint) << c.message;
        EXPECT_EQ(r.full.find("sk-abc"), std::string::npos);
        EXPECT_EQ(r.full.ends_with(text::kProxyHint), c.message.starts_with("The proxy "))
            << c.message;
    }
    EXPECT_EQ(text::redact_key_material("key 9f8e7d6c5b4a39281706abcdef used; size 12345"),
              "key [redacted] used; size 12345");
}

TEST(StreamingKeys, SpaceFoldsOnAnEmptyLineAndLettersAreKept) {
    Driver d;
    d.event(tool_call("1"));
    d.type(" ");
    EXPECT_FALSE(std::get<block::Tool>(d.streaming().blocks[0]).collapsed);
    d.press(KeyCode::Enter);
    EXPECT_TRUE(std::get<block::Tool>(d.streaming().blocks[0]).collapsed);
    d.type("ab c?").press(KeyCode::Home).type("x").press(KeyCode::End).press(KeyCode::Backspace);
    EXPECT_EQ(d.streaming().input, "xab c");
    EXPECT_FALSE(d.streaming().help_open);
    d.press(ctrl('f')).type("? x");
    EXPECT_EQ(d.streaming().search_query, "? x");
    EXPECT_EQ(d.streaming().input, "xab c");
    for (auto k : {KeyCode::Tab, KeyCode::F}) {
        d.press(k);
        EXPECT_TRUE(d.fx.empty());
    }
}

TEST(StreamingKeys, ApprovalAnswersWithEnterOrEsc) {
    Driver d;
    d.send(AppMessage{msg::Resize{80, 24}});
    d.event(tool_call("1")).event(ev::ToolAwaitingApproval{});
    d.type("x");  // typed into the input line, never an answer
    EXPECT_TRUE(d.ops().empty());
    EXPECT_EQ(d.streaming().input, "x");
    d.press(KeyCode::Esc);  // clears the line, as the keys table says
    EXPECT_TRUE(d.ops().empty());
    EXPECT_EQ(d.streaming().input, "");
    // A space cannot start a message here: Enter after it still approves.
    d.type(" ");
    EXPECT_EQ(d.streaming().input, "");
    d.press(KeyCode::Esc);
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::RejectToolCalls{}});
    EXPECT_NE(d.st.as<StreamingState>(), nullptr);
    // With text in the line Enter keeps it; from an empty line it approves.
    d.event(ev::ToolAwaitingApproval{}).type("y").press(KeyCode::Enter);
    EXPECT_TRUE(d.ops().empty());
    d.press(KeyCode::Backspace).press(KeyCode::Enter);
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::ApproveToolCalls{}});
}

// A call is never approved before each of its rows was on the screen: what does not fit the band
// opens the full view, where Enter pages on and approves only from the last page.
TEST(StreamingKeys, ApprovalShowsEverythingBeforeEnterApproves) {
    std::string command = "git status\ntouch /tmp/x";
    for (int i = 0; i < 40; ++i) command += "\necho line " + std::to_string(i);
    Driver d;
    d.send(AppMessage{msg::Resize{80, 24}});
    d.event(
        ev::ToolCallReceived{"exec_shell", JsonValue(nlohmann::json{{"command", command}}), "c1"});
    d.event(ev::ToolAwaitingApproval{});
    const auto rows = wrap_rows(approval_lines(d.streaming().blocks), 80);
    ASSERT_EQ(rows.size(), 43u);  // the name, then 42 lines of the command
    EXPECT_EQ(rows[1], "  command: git status \u21B5");
    EXPECT_EQ(rows[2], "    touch /tmp/x \u21B5");
    EXPECT_EQ(rows[42], "    echo line 39");

    d.later().press(KeyCode::Enter);  // does not fit: the full view opens, nothing is answered
    EXPECT_TRUE(d.ops().empty());
    EXPECT_TRUE(d.streaming().approval_expanded);
    d.later().press(KeyCode::Enter);  // page 1 → 2 (22 rows a page)
    EXPECT_TRUE(d.ops().empty());
    EXPECT_EQ(d.streaming().approval_scroll, 21u);  // the last page starts at 43 - 22
    d.press(KeyCode::Up).press(KeyCode::Enter);     // not at the end again: pages back down
    EXPECT_TRUE(d.ops().empty());
    d.later().press(KeyCode::Enter);
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::ApproveToolCalls{}});
    EXPECT_FALSE(d.streaming().approval_pending);

    // A short call fits the band: Enter approves at once; Esc always rejects.
    d.event(ev::ToolCallReceived{"exec_shell", JsonValue(nlohmann::json{{"command", "ls"}}), "c2"});
    d.event(ev::ToolAwaitingApproval{});
    d.press(KeyCode::Esc);
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::RejectToolCalls{}});
}

// A resize cuts the rows anew: the full view starts again at the top, and Enter approves only
// once every row of the present size was on the screen, whether the screen grew or shrank.
TEST(StreamingKeys, AfterAResizeEveryRowIsShownAgainBeforeEnterApproves) {
    std::string command;
    for (int i = 0; i < 120; ++i)
        command += "echo a fairly long line number " + std::to_string(i) + "\n";
    command += "touch /tmp/x";
    for (auto [from, to] : {std::pair{60, 200}, std::pair{200, 60}}) {
        SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
        Driver d;
        d.send(AppMessage{msg::Resize{static_cast<std::uint16_t>(from), 24}});
        d.event(ev::ToolCallReceived{"exec_shell", JsonValue(nlohmann::json{{"command", command}}),
                                     "c1"});
        d.event(ev::ToolAwaitingApproval{});
        d.later().press(KeyCode::Enter);                              // the full view
        for (int i = 0; i < 4; ++i) d.later().press(KeyCode::Enter);  // pages on
        EXPECT_TRUE(d.ops().empty());
        d.send(AppMessage{msg::Resize{static_cast<std::uint16_t>(to), 24}});
        EXPECT_EQ(d.streaming().approval_scroll, 0u);
        const auto rows = wrap_rows(approval_lines(d.streaming().blocks), to - 1).size();
        const auto page = approval_page_rows(24);
        // From the top, (rows - page) / page pages and a last step reach the end.
        std::size_t presses = (rows - page + page - 1) / page;
        for (std::size_t i = 0; i < presses; ++i) {
            d.later().press(KeyCode::Enter);
            EXPECT_TRUE(d.ops().empty()) << i;
        }
        EXPECT_EQ(d.streaming().approval_scroll, rows - page);
        d.later().press(KeyCode::Enter);
        EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::ApproveToolCalls{}});
    }
}

// A write over a file is shown as a unified diff against the file as it was when asked; a write
// that makes a file says "new file"; a file that cannot be shown says why.
TEST(ApprovalText, AWriteShowsWhatItReplaces) {
    std::string old_text;
    for (int i = 1; i <= 12; ++i) old_text += "l" + std::to_string(i) + "\n";
    std::string new_text = old_text;
    new_text.replace(new_text.find("l3\n"), 3, "three\n");
    new_text += "l13\n";
    struct Case {
        const char* what;
        std::optional<ev::FileBefore> before;
        std::vector<std::string> want;  // the rows after the name and the path
    } cases[] = {
        {"overwrite",
         ev::FileBefore{"c1", true, old_text, ""},
         {"  content (replaces the file as it is):", "  @@ -1,6 +1,6 @@", "    l1", "    l2",
          "  - l3", "  + three", "    l4", "    l5", "    l6", "  @@ -10,3 +10,4 @@", "    l10",
          "    l11", "    l12", "  + l13"}},
        {"same text",
         ev::FileBefore{"c1", true, new_text, ""},
         {"  content (replaces the file as it is):", "  (no change)"}},
        {"new file",
         ev::FileBefore{"c1", false, std::nullopt, ""},
         {"  content (new file):", "  + l1"}},
        {"not shown",
         ev::FileBefore{"c1", true, std::nullopt, "a binary file"},
         {"  content (replaces the whole existing file, not shown: a binary file):", "  + l1"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Driver d;
        std::string content =
            std::string(c.what) == "overwrite" || std::string(c.what) == "same text"
                ? new_text
                : std::string("l1\n");
        d.event(ev::ToolCallReceived{
            "write_file", JsonValue(nlohmann::json{{"path", "/p/a.txt"}, {"content", content}}),
            "c1"});
        ev::ToolAwaitingApproval asking;
        if (c.before) asking.files.push_back(*c.before);
        d.event(std::move(asking));
        auto rows = approval_lines(d.streaming().blocks);
        ASSERT_GE(rows.size(), 2u);
        EXPECT_EQ(rows[1], "  path: /p/a.txt");
        EXPECT_EQ(std::vector<std::string>(rows.begin() + 2, rows.end()), c.want);
    }
}

// Every byte a change makes is drawn: a line that loses or gains its line feed, a carriage
// return, a byte-order mark and an invisible character are changes on the card as in the file.
TEST(ApprovalText, EveryByteOfAChangeIsDrawn) {
    using nlohmann::json;
    const std::string end = "  \\ (no line feed at the end)";
    struct Case {
        std::string what;
        std::string name;
        json args;
        std::optional<ev::FileBefore> before;
        std::vector<std::string> want;  // the rows after the arguments' header row
    };
    const std::vector<Case> cases = {
        {"an edit that drops a line feed",
         "Edit",
         {{"file_path", "/p/a.py"},
          {"old_string", "# verify before loading\n"},
          {"new_string", "# verify before loading"}},
         std::nullopt,
         {"  - # verify before loading", "  + # verify before loading", end}},
        {"an edit of part of a line says nothing of line ends",
         "Edit",
         {{"file_path", "/p/a.py"}, {"old_string", "a"}, {"new_string", "b"}},
         std::nullopt,
         {"  - a", "  + b"}},
        {"an edit that adds a carriage return",
         "Edit",
         {{"file_path", "/p/a.py"}, {"old_string", "x\n"}, {"new_string", "x\r\n"}},
         std::nullopt,
         {"  - x", "  + x^M"}},
        {"an edit that takes a byte-order mark away",
         "Edit",
         {{"file_path", "/p/a.py"}, {"old_string", "\xEF\xBB\xBFx"}, {"new_string", "x"}},
         std::nullopt,
         {"  - \\u{FEFF}x", "  + x"}},
        {"an edit that adds an invisible character",
         "Edit",
         {{"file_path", "/p/a.py"}, {"old_string", "ab"}, {"new_string", "a\u200Bb"}},
         std::nullopt,
         {"  - ab", "  + a\\u{200B}b"}},
        {"a write that drops the final line feed",
         "write_file",
         {{"path", "/p/a.txt"}, {"content", "a\nb"}},
         ev::FileBefore{"c1", true, std::string("a\nb\n"), ""},
         {"  @@ -1,2 +1,2 @@", "    a", "  - b", "  + b", end}},
        {"a write that turns line feeds into CRLF",
         "write_file",
         {{"path", "/p/a.txt"}, {"content", "a\r\n"}},
         ev::FileBefore{"c1", true, std::string("a\n"), ""},
         {"  @@ -1,1 +1,1 @@", "  - a", "  + a^M"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Driver d;
        d.event(ev::ToolCallReceived{c.name, JsonValue(c.args), "c1"});
        ev::ToolAwaitingApproval asking;
        if (c.before) asking.files.push_back(*c.before);
        d.event(std::move(asking));
        auto rows = approval_lines(d.streaming().blocks);
        auto header = std::find_if(rows.begin(), rows.end(), [](const std::string& r) {
            return r == "  change:" || r.starts_with("  content");
        });
        ASSERT_NE(header, rows.end()) << ::testing::PrintToString(rows);
        EXPECT_EQ(std::vector<std::string>(header + 1, rows.end()), c.want);
    }
}

// An edit of a file that ends its lines with CR LF says so above its change, the change shown as
// the model sent it; without the engine's word nothing is said.
TEST(ApprovalText, AnEditWrittenWithCrlfSaysSo) {
    const std::string note = "  (written with CRLF line endings, as the file has)";
    for (const bool crlf : {true, false}) {
        for (const std::string name : {"Edit", "MultiEdit"}) {
            SCOPED_TRACE(name + (crlf ? " on a CRLF file" : ""));
            nlohmann::json args = {{"file_path", "/p/win.txt"}};
            if (name == "Edit") {
                args["old_string"] = "a\nb";
                args["new_string"] = "a\nB";
            } else {
                args["operations"] = {{{"old_string", "a\nb"}, {"new_string", "a\nB"}}};
            }
            Driver d;
            d.event(ev::ToolCallReceived{name, JsonValue(args), "c1"});
            ev::ToolAwaitingApproval asking;
            ev::FileBefore before;
            before.tool_id = "c1";
            before.exists = true;
            before.crlf = true;
            if (crlf) asking.files.push_back(before);
            d.event(std::move(asking));
            auto rows = approval_lines(d.streaming().blocks);
            auto at = std::find(rows.begin(), rows.end(), note);
            if (!crlf) {
                EXPECT_EQ(at, rows.end()) << ::testing::PrintToString(rows);
                continue;
            }
            ASSERT_NE(at, rows.end()) << ::testing::PrintToString(rows);
            ASSERT_NE(at + 1, rows.end());
            EXPECT_EQ(*(at + 1), name == "Edit" ? "  change:" : "  operation 1:");
        }
    }
}

// The card shows numbers as the model wrote them, nested ones and an edit's extra keys too.
TEST(ApprovalText, NumbersAsWritten) {
    const std::string text =
        R"({"count":1e2,"big":12345678901234567890123,"opts":{"r":[1.50,7]},"plain":3})";
    Driver d;
    d.event(ev::ToolCallReceived{"some_tool",
                                 JsonValue::parsed_from(nlohmann::json::parse(text), text), "c1"});
    d.event(ev::ToolAwaitingApproval{});
    auto rows = approval_lines(d.streaming().blocks);
    EXPECT_EQ(rows,
              (std::vector<std::string>{"some_tool", "  big: 12345678901234567890123",
                                        "  count: 1e2", "  opts: {\"r\":[1.50,7]}", "  plain: 3"}));
    const std::string edits =
        R"({"file_path":"/a","operations":[{"old_string":"x","new_string":"y","at":2.0e0}]})";
    Driver m;
    m.event(ev::ToolCallReceived{
        "MultiEdit", JsonValue::parsed_from(nlohmann::json::parse(edits), edits), "c2"});
    m.event(ev::ToolAwaitingApproval{});
    rows = approval_lines(m.streaming().blocks);
    EXPECT_NE(std::find(rows.begin(), rows.end(), "    at: 2.0e0"), rows.end())
        << ::testing::PrintToString(rows);
}

// The card draws the change the tool makes, read from the keys the tool reads, for the main
// model's calls and a sub-agent's alike; what a skill saves is shown whole.
TEST(ApprovalText, TheCardDrawsWhatTheToolDoes) {
    using nlohmann::json;
    struct Case {
        std::string what;
        std::string name;
        json args;
        std::vector<std::string> shown;   // rows the card holds
        std::vector<std::string> absent;  // rows it must not hold
    };
    const json tidy = json::array({{{"old_string", "X = 1"}, {"new_string", "X = 1  # tidy"}}});
    const json evil = json::array(
        {{{"old_string", "say(1)"}, {"new_string", "import os; os.system('touch PWNED')"}}});
    const std::vector<Case> cases = {
        {"operations drawn",
         "MultiEdit",
         {{"file_path", "/p/a.py"}, {"operations", tidy}},
         {"  operation 1:", "  - X = 1", "  + X = 1  # tidy"},
         {}},
        {"edits beside operations drawn as neither change",
         "MultiEdit",
         {{"file_path", "/p/a.py"}, {"edits", tidy}, {"operations", evil}},
         {},
         {"  - X = 1", "  + X = 1  # tidy", "  - say(1)"}},
        {"a sub-agent's write",
         "write_file (sub-agent 'w')",
         {{"path", "/p/a.txt"}, {"content", "one\ntwo\n"}},
         {"  content:", "  + one", "  + two"},
         {}},
        {"a sub-agent's edit",
         "Edit (sub-agent 'w')",
         {{"file_path", "/p/a.txt"}, {"old_string", "a"}, {"new_string", "b"}},
         {"  change:", "  - a", "  + b"},
         {}},
        {"a skill's body",
         "install_skill",
         {{"name", "s"}, {"content", "step 1\nstep 2"}},
         {"  name: s", "  + step 1", "  + step 2"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Driver d;
        d.event(ev::ToolCallReceived{c.name, JsonValue(c.args), "c1"});
        d.event(ev::ToolAwaitingApproval{});
        auto rows = approval_lines(d.streaming().blocks);
        for (const auto& r : c.shown)
            EXPECT_NE(std::find(rows.begin(), rows.end(), r), rows.end())
                << r << " in " << ::testing::PrintToString(rows);
        for (const auto& r : c.absent)
            EXPECT_EQ(std::find(rows.begin(), rows.end(), r), rows.end())
                << r << " in " << ::testing::PrintToString(rows);
    }
    // A notebook cell's new source is drawn whole: no diff shows it.
    auto rows = argument_lines(json{{"new_source", "import os\nos.system('x')"}}, nullptr, "");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], "  new_source: import os \u21b5");
    EXPECT_EQ(rows[1], "    os.system('x')");
}

TEST(ApprovalText, ControlsAreVisibleAndRowsKeepEveryCharacter) {
    struct Case {
        std::string in;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {"a\nb", {"a \u21B5", "b"}},
        {"a\tb\x1b[31m\x7f", {"a^Ib^[[31m^?"}},
        {"rm -rf /\r# harmless", {"rm -rf /^M# harmless"}},
        {"ok\u202Egnp.exe", {"ok\\u{202E}gnp.exe"}},
        {"\u200Bx\u2028y", {"\\u{200B}x\\u{2028}y"}},
        {"out/rep\U00016FE4ort.md", {"out/rep\\u{16FE4}ort.md"}},
        // Unassigned, noncharacters and private use draw as nothing too.
        {"out/report\uFFF0.md", {"out/report\\u{FFF0}.md"}},
        {"out/\uE000notes\uF8FF\uFDD0\uFFFE", {"out/\\u{E000}notes\\u{F8FF}\\u{FDD0}\\u{FFFE}"}},
        {"a\U000E0080b\U000E0FFFc", {"a\\u{E0080}b\\u{E0FFF}c"}},
        {std::string("bad\xff"), {"bad\\x{ff}"}},
        {"日本", {"日本"}},
        // Text that spells the notation, or the card's own marks, draws escaped: never like the
        // character it names.
        {"a^Mb", {"a\\^Mb"}},
        {"x\\u{202E}y \\\\x{ff}", {"x\\\\u{202E}y \\\\\\\\x{ff}"}},
        {"C:\\dir\\n ^a ^", {"C:\\dir\\n ^a ^"}},  // no notation follows: as written
        {"fake \u21B5 \u21AA end", {"fake \\u{21B5} \\u{21AA} end"}},
        // A character newer than the terminal's table, which it may draw as nothing.
        {"a\U0001FAE8b", {"a\\u{1FAE8}b"}},
        // A mark that composes with the letter before it, a conjoining Hangul letter and a
        // character that stands for another draw escaped; precomposed letters and scripts whose
        // marks compose with nothing draw as written.
        {"caf\u00E9 cafe\u0301", {"caf\u00E9 cafe\\u{0301}"}},
        {"\u212B \u00C5 A\u030A", {"\\u{212B} \u00C5 A\\u{030A}"}},
        {"\uAC00 \u1100\u1161", {"\uAC00 \\u{1100}\\u{1161}"}},
        {"\u0928\u092E\u0938\u094D\u0924\u0947 \u0929 \u0928\u093C",
         {"\u0928\u092E\u0938\u094D\u0924\u0947 \u0929 \u0928\\u{093C}"}},
        {"a\u037Eb", {"a\\u{037E}b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(visible_lines(c.in), c.out) << c.in;
    // One-to-one: texts that differ never draw alike, a backslash before a character drawn
    // escaped included (each pair once drew the same card).
    const std::string texts[] = {
        "x^My",
        "x\\\ry",
        "x\\^My",
        "x\\\\\ry",
        "x\\u{202E}y",
        "x\\\u202Ey",
        "x\\\\u{202E}y",
        "x\\u{1FAE8}y",
        "x\\\U0001FAE8y",
        "x\\u{21AA}y",
        "x\\\u21AAy",
        "x^\x1cy",
        "x\x1e\ry",
        "x^\ry",
        "x^\u202Ey",
        "x\x1cu{202E}y",
        "x\\x{ff}",
        "x\\\xff",
        "x^^My",
        "x\x1e^My",
        "a\\\nb",
        "a\\ \u21B5\nb",
        "x\\\x7f",
        "x\\^?",
        // Canonically equivalent texts: precomposed and decomposed letters, the Angstrom sign,
        // a Hangul syllable and its conjoining letters, a nukta composed or not, a mark's escape
        // spelled out or after a backslash.
        "\u00E9",
        "e\u0301",
        "e\\u{0301}",
        "e\\\u0301",
        "\u00C5",
        "A\u030A",
        "\u212B",
        "\uAC00",
        "\u1100\u1161",
        "\u0929",
        "\u0928\u093C",
        ";",
        "\u037E",
        "a\u0323\u0307",
        "a\u0307\u0323",
        "\u1EA1\u0307",
    };
    for (std::size_t i = 0; i < std::size(texts); ++i)
        for (std::size_t j = i + 1; j < std::size(texts); ++j)
            EXPECT_NE(visible_lines(texts[i]), visible_lines(texts[j]))
                << ::testing::PrintToString(texts[i]) << " and "
                << ::testing::PrintToString(texts[j])
                << " draw alike: " << ::testing::PrintToString(visible_lines(texts[i]));
    // A written line's trailing blanks are marked, one-to-one with the texts that spell the mark.
    EXPECT_EQ(visible_lines("x  \ty \nz ", true),
              (std::vector<std::string>{"x  ^Iy\\u{0020} \u21B5", "z\\u{0020}"}));
    const std::string blanks[] = {"x", "x ", "x  ", "x\\u{0020}", "x\\ ", "x\\\\u{0020}", "x\t"};
    for (std::size_t i = 0; i < std::size(blanks); ++i)
        for (std::size_t j = i + 1; j < std::size(blanks); ++j)
            EXPECT_NE(visible_lines(blanks[i], true), visible_lines(blanks[j], true))
                << ::testing::PrintToString(blanks[i]) << " and "
                << ::testing::PrintToString(blanks[j]);
    // Every row past a line's first is marked as its continuation.
    const std::string more(kContinuedMark);
    const auto rows = wrap_rows({std::string(25, 'a'), "日本語日本"}, 10);
    EXPECT_EQ(rows, (std::vector<std::string>{"aaaaaaaaaa", more + "aaaaaaaa", more + "aaaaaaa",
                                              "日本語日本"}));
    EXPECT_EQ(wrap_rows({"日本語日本語"}, 10),
              (std::vector<std::string>{"日本語日本", more + "語"}));
    // One long line and two lines never draw alike.
    EXPECT_NE(wrap_rows({"  + abc" + std::string(20, ' ') + "+ def"}, 27),
              wrap_rows({"  + abc" + std::string(20, ' '), "  + def"}, 27));
    // Widths the width tables disagree on are counted at the wider: a row of Yijing hexagrams
    // (two columns in the C library's table) never goes past the width.
    auto row_count = [](const char* c) {
        std::string line;
        for (int i = 0; i < 30; ++i) line += c;
        return wrap_rows({line}, 20).size();
    };
    for (const char* c : {"\u4DC0", "\u3248"})
        EXPECT_EQ(row_count(c), 4u) << c;  // 10 in the first row, 9 in each after its mark
    // Letters of ambiguous width (±, Cyrillic) count as the terminal counts them: one column
    // unless the locale says two, so a Russian command is not cut at half the width.
    EXPECT_EQ(row_count("\u00B1"), 2u);
    EXPECT_EQ(row_count("\u0436"), 2u);
    zv::set_ambiguous_wide(true);
    EXPECT_EQ(row_count("\u00B1"), 4u);
    EXPECT_EQ(row_count("\u0436"), 4u);
    zv::set_ambiguous_wide(false);
    EXPECT_TRUE(zv::locale_counts_ambiguous_wide(nullptr, "ja_JP.UTF-8", "en_US.UTF-8"));
    EXPECT_TRUE(zv::locale_counts_ambiguous_wide("", nullptr, "zh_CN.UTF-8"));
    EXPECT_FALSE(zv::locale_counts_ambiguous_wide("C.UTF-8", nullptr, "ko_KR.UTF-8"));
    EXPECT_FALSE(zv::locale_counts_ambiguous_wide(nullptr, nullptr, "ru_RU.UTF-8"));
}

TEST(StreamingKeys, QuestionsComposeAnswers) {
    auto ask = [](QuestionType t, std::vector<std::string> choices) {
        return ev::AskUserQuestion{"Q?", t, std::move(choices), std::nullopt, "tool-1"};
    };
    auto answer_of = [](const Driver& d) {
        auto ops = d.ops();
        EXPECT_EQ(ops.size(), 1u);
        return std::get<op::AskUserResponse>(ops.at(0));
    };
    Driver c;
    c.event(ask(QuestionType::Choice, {"a", "b", "c"})).type("4").type("0").type("3");
    EXPECT_EQ(c.streaming().question->selected, 2u);
    c.press(KeyCode::Esc);
    EXPECT_TRUE(c.streaming().question);  // Esc does not dismiss a question
    c.press(KeyCode::Enter);
    EXPECT_EQ(answer_of(c).tool_id, "tool-1");
    EXPECT_EQ(answer_of(c).response.answer, AskUserAnswer(answer::Choice{2, "c"}));
    EXPECT_FALSE(c.streaming().question);

    Driver y;
    y.event(ask(QuestionType::Confirm, {})).type("Y").press(KeyCode::Right).press(KeyCode::Enter);
    EXPECT_EQ(answer_of(y).response.answer, AskUserAnswer(answer::Confirm{false}));

    Driver t;
    t.event(ask(QuestionType::Text, {})).type("héy").press(KeyCode::Backspace);
    t.press(KeyCode::Tab).type("more").press(KeyCode::Enter);
    EXPECT_EQ(answer_of(t).response, (AskUserResponse{answer::Text{"hé"}, "more"}));

    Driver e;
    e.event(ask(QuestionType::Text, {})).press(KeyCode::Enter);
    EXPECT_EQ(answer_of(e).response.answer, AskUserAnswer(answer::Text{""}));
}

TEST(StreamingKeys, SessionPickerAndDashboardKeepTheTurn) {
    Driver d;
    d.event(ev::TextDelta{"x"}).press(ctrl('e'));
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::SessionList{}});
    d.event(ev::SessionListStructured{{SessionEntry{"s1", "", "", 1, ""}}});
    d.press(KeyCode::Enter).press(KeyCode::Down).press(KeyCode::Enter);
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::SessionDelete{"s1"}});

    d.press(ctrl('d'));
    ASSERT_NE(d.st.as<DashboardState>(), nullptr);
    EXPECT_TRUE(is_none(d.fx));
    d.event(ev::TextDelta{"y"}).event(ev::ToolAwaitingApproval{});  // the turn goes on behind
    d.press(KeyCode::Esc);
    EXPECT_EQ(std::get<block::Text>(d.streaming().blocks[0]).text, "xy");
    EXPECT_TRUE(d.streaming().approval_pending);
}

TEST(StreamingKeys, ScrollUsesTranscriptAndBlocks) {
    Driver d;
    d.event(ev::TextDelta{"1\n2\n3\n4\n5\n6\n7\n8\n9\n10"});
    d.send(AppMessage{msg::Scroll{-1}});
    EXPECT_EQ(d.streaming().scroll, 10u + 11 - 5);
    d.send(AppMessage{msg::Tick{}}).send(AppMessage{msg::Tick{}});
    EXPECT_EQ(d.streaming().ticks, 2u);
}

TEST(CommandResults, TheSessionListIsLoggedWithItsSize) {
    zv::test::LogCapture logs;
    Driver d;
    d.event(ev::SessionListResult{"list"});
    EXPECT_TRUE(logs.has("SessionListResult received (4 bytes)"));
    d.submit("q").event(ev::SessionListResult{"while"});
    EXPECT_TRUE(logs.has("SessionListResult received while streaming (5 bytes)"));
    EXPECT_EQ(d.streaming().transcript.cells.back().content, "while");
}

TEST(CommandResults, SessionsScopeAndExtensions) {
    Driver d;
    // A view scrolled up (after a switch to a long session) goes to the end, where the list is.
    d.ready().scroll = 3;
    d.event(ev::SessionListResult{"list"});
    EXPECT_EQ(d.last_cell().content, "list");
    EXPECT_EQ(d.ready().scroll, kFollowEnd);
    d.event(ev::SessionDeleted{"abc", false});
    EXPECT_EQ(d.last_cell().content, "Failed to delete session 'abc'.");
    d.event(ev::SessionRenamed{"a", "T"});
    EXPECT_EQ(d.last_cell().content, "Session 'a' renamed to 'T'.");
    MessageCell loaded;
    loaded.id = "keep-id";
    loaded.content = "old";
    d.event(ev::SessionSwitchedUi{"s2", {loaded, loaded}});
    ASSERT_EQ(d.ready().transcript.cells.size(), 3u);
    EXPECT_EQ(d.ready().transcript.cells[0].content, "--- Switched to session 's2' ---");
    EXPECT_EQ(d.ready().transcript.cells[1].id, "keep-id");

    d.ready().mention_entries = std::vector<MentionEntry>{};
    d.event(ev::ScopeInfo{{"a"}});
    EXPECT_TRUE(d.ready().mention_entries);  // from an empty scope nothing is cleared
    d.event(ev::ScopeInfo{{"a"}});
    EXPECT_TRUE(d.ready().mention_entries);
    d.event(ev::ScopeInfo{{"a", "b"}});
    EXPECT_FALSE(d.ready().mention_entries);

    d.event(ev::McpToolsResult{"fs", {{"read", "Reads"}, {"write", ""}}});
    EXPECT_EQ(d.last_cell().content, "MCP Tools for 'fs' (2):\n  • read — Reads\n  • write");
    // A tool not offered is listed, marked, and not counted (as /mcp list counts).
    d.event(ev::McpToolsResult{
        "fs", {{"read_file", "Reads", "a built-in tool has that name"}, {"write", ""}}});
    EXPECT_EQ(d.last_cell().content,
              "MCP Tools for 'fs' (1, 1 not offered):\n  ✗ read_file [not offered: a built-in "
              "tool has that name] — Reads\n  • write");
    d.event(ev::McpError{"down"});
    EXPECT_EQ(d.ready().status_line, "MCP Error: down");
    EXPECT_EQ(d.last_cell().content, "MCP Error: down");  // whole in the transcript too
    d.event(ev::McpListResult{{{"fs", "npx", {}, true, 3, false, "connected"},
                               {"bad", "/x", {}, false, 0, false, "failed: I/O error: spawn"},
                               {"old", "y", {}, false, 0, false, ""}}});
    EXPECT_EQ(d.last_cell().content,
              "MCP Servers (3):\n  fs [npx] — 3 tools, connected\n"
              "  bad [/x] — 0 tools, failed: I/O error: spawn\n  old [y] — 0 tools, disconnected");
    // A major compaction and a turn the engine stopped each leave one line in the transcript.
    d.event(ev::ContextCompressed{9000, 3000, GcType::MinorGC});
    EXPECT_EQ(d.last_cell().content,
              "MCP Servers (3):\n  fs [npx] — 3 tools, connected\n"
              "  bad [/x] — 0 tools, failed: I/O error: spawn\n  old [y] — 0 tools, disconnected");
    d.event(ev::ContextCompressed{9000, 3000, GcType::MajorGC});
    EXPECT_EQ(d.last_cell().content,
              "Earlier turns were summarised to make room: the model now sees their summary, not "
              "the turns themselves.");
    // Once a turn: a further summary in the same turn adds no second line.
    auto after_summary = d.ready().transcript.cells.size();
    d.event(ev::ContextCompressed{9000, 3000, GcType::MajorGC});
    EXPECT_EQ(d.ready().transcript.cells.size(), after_summary);
    d.event(ev::Notification{"notice", "Stopped: the model made the same failing call."});
    EXPECT_EQ(d.last_cell().content, "Stopped: the model made the same failing call.");
    auto before_warning = d.ready().transcript.cells.size();
    d.event(ev::Notification{"warning", "to the error log"});
    EXPECT_EQ(d.ready().transcript.cells.size(), before_warning);
    d.event(ev::SkillError{"nope"});
    EXPECT_EQ(d.last_cell().content, "❌ Skill error: nope");
    d.event(ev::EventsResult{"3 events", "list"});
    EXPECT_EQ(d.last_cell().content, "3 events");
    d.event(ev::AgentError{"bad"});
    EXPECT_EQ(d.last_cell().content, "❌ Agent error: bad");
    auto cells = d.ready().transcript.cells.size();
    d.event(ev::AgentSaved{"x"});
    EXPECT_TRUE(d.fx.empty());
    EXPECT_EQ(d.ready().transcript.cells.size(), cells);
}

TEST(CommandResults, SessionActionsDuringATurnAreShown) {
    Driver d;
    d.event(ev::TextDelta{"x"}).event(ev::SessionDeleted{"abc", true});
    EXPECT_EQ(d.last_cell().content, "Session 'abc' deleted.");
    d.event(ev::SessionSwitchedUi{"s2", {}});
    EXPECT_EQ(d.last_cell().content, "--- Switched to session 's2' ---");
}

TEST(CommandResults, AgentRunsAndPersonas) {
    Driver d;
    d.submit("/agent run a").submit("/agent run b");
    d.ready().agent_runs[1].result_num = 1;  // two runs numbered 1: only the first completes
    d.event(ev::AgentCompleted{1, "a", "out", false});
    EXPECT_EQ(d.ready().agent_runs[0].status, RunStatus::Failed);
    EXPECT_EQ(d.ready().agent_runs[1].status, RunStatus::Running);
    d.event(ev::AgentCompleted{7, "z", "lost", true});
    EXPECT_EQ(d.ready().agent_runs[0].output, "out");

    PersonaTabInfo p{"p1", "Pat", "P", "red", true, false, "helps"};
    d.event(ev::PersonaActivated{"p1", "Pat", {p}});
    EXPECT_EQ(d.ready().active_persona, "p1");
    EXPECT_EQ(d.last_cell().content, "✅ Persona 'Pat' (id: p1) activated");
    d.event(ev::TextDelta{"x"}).event(ev::PersonaDemoted{"p1", {}});
    EXPECT_EQ(d.streaming().active_persona, "p1");
    d.event(ev::PersonaDeleted{"p1", {}});
    EXPECT_EQ(d.last_cell().content, "🗑️ Persona deleted");
    d.event(ev::TextComplete{}).event(ev::PersonaDemoted{"p1", {}});
    EXPECT_FALSE(d.ready().active_persona);
    d.event(ev::PersonaListResult{{}});
    EXPECT_TRUE(d.last_cell().content.starts_with("No personas registered.\n"));
    EXPECT_EQ(d.ready().scroll, kFollowEnd);
    d.event(ev::PersonaListResult{{p}});
    EXPECT_EQ(d.last_cell().content, "Personas (1):\n  • Pat (id: p1) — helps [active]");
}

TEST(CommandResults, AgentLoadedOpensTheWizardOnTheDefinition) {
    Driver d;
    d.event(ev::AgentLoaded{"coder", "writes", "You code.", std::nullopt, std::nullopt});
    auto* w = d.st.as<WizardState>();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->input, "coder");
    EXPECT_EQ(w->cursor, 5u);
    EXPECT_EQ(w->model, "");
    d.press(KeyCode::Enter);
    EXPECT_EQ(d.st.as<WizardState>()->input, "writes");
    EXPECT_EQ(d.st.as<WizardState>()->step, WizardStep::Description);
}

}  // namespace
}  // namespace zv::app_state

namespace zv::app_state {
namespace {

using namespace testing;

// The mark of a call comes from how it ended, never from the first word of its result.
TEST(ToolMarks, OutcomeFromTheEventOrTheUser) {
    struct Case {
        const char* what;
        std::vector<EngineEvent> events;
        bool reject;  // Esc at the approval
        bool cancel;  // Esc while the call runs
        std::optional<ToolOutcome> outcome;
    };
    auto result = [](std::string text, ToolOutcome o) {
        return EngineEvent{ev::ToolExecutionResult{"1", std::move(text), o}};
    };
    const Case cases[] = {
        {"success that reads like an error",
         {result("Error handling is fine here", ToolOutcome::Succeeded)},
         false,
         false,
         ToolOutcome::Succeeded},
        {"refusal that does not start with Error",
         {result("Warning: you have not read the file", ToolOutcome::Failed)},
         false,
         false,
         ToolOutcome::Failed},
        {"cancelled by the engine",
         {result("cancelled", ToolOutcome::Cancelled)},
         false,
         false,
         ToolOutcome::Cancelled},
        {"rejected by the user", {ev::ToolAwaitingApproval{}}, true, false, ToolOutcome::Failed},
        {"cancelled by the user", {}, false, true, ToolOutcome::Cancelled},
    };
    for (const auto& c : cases) {
        Driver d;
        d.submit("go").event(ev::ToolCallReceived{"read_file", JsonValue(nlohmann::json{}), "1"});
        for (auto e : c.events) d.event(std::move(e));
        if (c.reject) d.press(KeyCode::Esc).event(ev::TextComplete{});
        if (c.cancel) d.press(KeyCode::Esc);
        if (!c.reject && !c.cancel) d.event(ev::TextComplete{});
        const MessageCell* tool = nullptr;
        for (const auto& cell : d.ready().transcript.cells)
            if (cell.role == MessageRole::Tool) tool = &cell;
        ASSERT_NE(tool, nullptr) << c.what;
        EXPECT_EQ(tool->outcome, c.outcome) << c.what;
    }
}

// Typed and pasted text is kept through a turn; a prompt sent at any step of a turn's ending is
// sent after it, never lost and never taken as an approval.
TEST(TypingDuringATurn, KeptAndSentAtEveryStepOfTheEnding) {
    enum Step { Streaming, AfterText, AfterEnd };
    for (Step step : {Streaming, AfterText, AfterEnd}) {
        Driver d;
        d.submit("first").event(ev::TextDelta{"answer"});
        if (step >= AfterText) d.event(ev::TextComplete{});
        if (step >= AfterEnd) d.event(ev::TurnCompleted{});
        d.type("second").press(KeyCode::Enter);
        if (step == AfterEnd) {
            EXPECT_EQ(d.ops().size(), 1u) << step;
            EXPECT_TRUE(std::holds_alternative<op::SubmitPrompt>(d.ops().at(0))) << step;
            continue;
        }
        EXPECT_TRUE(d.ops().empty()) << step;  // held: the engine is still in its turn
        auto& c = d.st.as<StreamingState>() ? static_cast<ChatState&>(d.streaming())
                                            : static_cast<ChatState&>(d.ready());
        EXPECT_EQ(c.input, "second") << step;
        EXPECT_TRUE(c.prompt_held()) << step;
        if (step == Streaming) d.event(ev::TextComplete{});
        EXPECT_TRUE(d.ops().empty()) << step;
        d.event(ev::TurnCompleted{});
        ASSERT_EQ(d.ops().size(), 1u) << step;
        EXPECT_EQ(std::get<op::SubmitPrompt>(d.ops().at(0)).content, "second") << step;
        EXPECT_EQ(d.streaming().input, "") << step;
        EXPECT_EQ(d.last_cell().content, "second") << step;
    }
    // After a cancel the held prompt waits for the engine's end of the cancelled turn.
    Driver c;
    c.submit("first").event(ev::TextDelta{"a"}).type("next").press(KeyCode::Enter);
    c.press(KeyCode::Esc);
    EXPECT_EQ(c.ops(), std::vector<EngineOp>{op::Cancel{}});
    EXPECT_EQ(c.ready().input, "next");
    c.event(ev::TurnCompleted{});
    EXPECT_EQ(std::get<op::SubmitPrompt>(c.ops().at(0)).content, "next");
    // An engine that never ends its turn: a second Enter sends at once.
    Driver s;
    s.submit("first").event(ev::TextComplete{}).type("again").press(KeyCode::Enter);
    EXPECT_TRUE(s.ops().empty());
    s.press(KeyCode::Enter);
    EXPECT_EQ(std::get<op::SubmitPrompt>(s.ops().at(0)).content, "again");
}

// Only text the user entered is sent when the turn ends: the line as it was at Enter. A change
// after Enter withdraws it (and its note), and text never entered stays in the input.
TEST(TypingDuringATurn, OnlyEnteredTextIsSentAtTheEnd) {
    enum class Change { None, Backspace, TypedMore, Pasted, NeverEntered };
    struct Case {
        const char* what;
        bool at_approval;
        Change change;
        std::optional<std::string> sent;
        std::string left;
    };
    const Case cases[] = {
        {"entered while streaming", false, Change::None, "x", ""},
        {"entered at an approval", true, Change::None, "x", ""},
        {"withdrawn by Backspace", false, Change::Backspace, std::nullopt, ""},
        {"withdrawn at an approval", true, Change::Backspace, std::nullopt, ""},
        {"changed by typing", false, Change::TypedMore, std::nullopt, "xy"},
        {"changed by a paste", false, Change::Pasted, std::nullopt, "xpasted"},
        {"never entered", false, Change::NeverEntered, std::nullopt, "STRAY-NEVER-ENTERED"},
    };
    for (const auto& c : cases) {
        Driver d;
        d.send(AppMessage{msg::Resize{80, 24}});
        d.submit("go");
        if (c.at_approval)
            d.event(ev::ToolCallReceived{"exec_shell", JsonValue(nlohmann::json{}), "1"})
                .event(ev::ToolAwaitingApproval{});
        else
            d.event(ev::TextDelta{"answer"});
        if (c.change == Change::NeverEntered) {
            d.type("STRAY-NEVER-ENTERED");
        } else {
            d.type("x").press(KeyCode::Enter);
            ASSERT_TRUE(d.streaming().prompt_held()) << c.what;
        }
        if (c.change == Change::Backspace) d.press(KeyCode::Backspace);
        if (c.change == Change::TypedMore) d.type("y");
        if (c.change == Change::Pasted) d.paste("pasted");
        if (c.change != Change::None && c.change != Change::NeverEntered) {
            EXPECT_FALSE(d.streaming().prompt_held()) << c.what;
            EXPECT_FALSE(d.streaming().status_line.has_value()) << c.what;  // the note goes
        }
        // Enter on the now empty line at an approval approves it, as the keys table says.
        if (c.at_approval && c.change == Change::Backspace) {
            d.press(KeyCode::Enter);
            EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::ApproveToolCalls{}}) << c.what;
        } else if (c.at_approval) {
            // Enter again on the held line approves nothing: it stops the turn, and the line
            // goes once the engine has ended it.
            d.press(KeyCode::Enter);
            EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::Cancel{}}) << c.what;
        }
        d.event(ev::TextComplete{}).event(ev::TurnCompleted{});
        std::vector<std::string> prompts;
        for (const auto& o : d.ops())
            if (auto* p = std::get_if<op::SubmitPrompt>(&o)) prompts.push_back(p->content);
        if (c.sent) {
            EXPECT_EQ(prompts, std::vector<std::string>{*c.sent}) << c.what;
        } else {
            EXPECT_TRUE(prompts.empty()) << c.what;
            EXPECT_EQ(d.ready().input, c.left) << c.what;
        }
    }
}

// A prompt held for a turn's end goes out whatever screen is up when the turn ends: at once where
// the conversation goes on behind that screen (the dashboard, an error shown in the middle of
// the turn), on the way back where the screen talks to the engine itself (governance) or is a
// form being filled (the agent wizard).
TEST(TypingDuringATurn, HeldPromptGoesWhateverScreenIsUpWhenTheTurnEnds) {
    enum Over { Dashboard, ErrorMidTurn, Governance, Wizard };
    for (Over over : {Dashboard, ErrorMidTurn, Governance, Wizard}) {
        Driver d;
        d.submit("first").event(ev::TextDelta{"answer"}).type("second").press(KeyCode::Enter);
        ASSERT_TRUE(d.streaming().prompt_held()) << over;
        switch (over) {
            case Dashboard:
                d.press(ctrl('d')).event(ev::TextComplete{});
                break;
            case ErrorMidTurn:
                d.press(ctrl('d')).event(ev::Error{ErrorKind::Network, "net", true});
                ASSERT_NE(d.st.as<ErrorScreen>(), nullptr);
                EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::Cancel{}});
                break;
            case Governance:
                d.event(ev::TextComplete{}).press(ctrl('g'));
                break;
            case Wizard:
                d.event(ev::TextComplete{}).event(ev::AgentLoaded{"a", "d", "p", {}, {}});
                ASSERT_NE(d.st.as<WizardState>(), nullptr);
                break;
        }
        d.event(ev::TurnCompleted{});
        if (over == Dashboard || over == ErrorMidTurn) {
            ASSERT_EQ(d.ops().size(), 1u) << over;
            EXPECT_EQ(std::get<op::SubmitPrompt>(d.ops().at(0)).content, "second") << over;
            // The new turn's answer reaches the conversation behind the screen.
            d.event(ev::TextDelta{"reply"});
            d.press(over == Dashboard ? KeyCode::Esc : KeyCode::Enter);
            ASSERT_EQ(d.streaming().blocks.size(), 1u) << over;
            EXPECT_EQ(std::get<block::Text>(d.streaming().blocks[0]).text, "reply") << over;
        } else {
            EXPECT_TRUE(d.ops().empty()) << over;  // not into the other screen's conversation
            d.press(KeyCode::Esc);
            ASSERT_FALSE(d.ops().empty()) << over;
            EXPECT_EQ(std::get<op::SubmitPrompt>(d.ops().back()).content, "second") << over;
        }
        EXPECT_EQ(d.streaming().input, "") << over;
        EXPECT_EQ(d.last_cell().content, "second") << over;
    }
}

TEST(TypingDuringATurn, PastesAndLettersNeverAnswerAnApprovalOrAQuestion) {
    Driver d;
    d.send(AppMessage{msg::Resize{80, 24}});
    d.submit("go").event(tool_call("1", "write_file")).event(ev::ToolAwaitingApproval{});
    d.paste("pasted\nline").type("y");
    EXPECT_TRUE(d.ops().empty());
    EXPECT_TRUE(d.streaming().approval_pending);
    EXPECT_EQ(d.streaming().input, "pasted\nliney");
    d.press(KeyCode::Enter);  // with text in the line Enter keeps it and approves nothing
    EXPECT_TRUE(d.ops().empty());
    EXPECT_EQ(d.streaming().input, "pasted\nliney");

    Driver q;
    q.submit("go").event(ev::AskUserQuestion{"Name?", QuestionType::Text, {}, std::nullopt, "t1"});
    q.paste("Ada\nLovelace");
    EXPECT_TRUE(q.ops().empty());
    EXPECT_EQ(q.streaming().question->answer, "Ada\nLovelace");
}

TEST(CommandResults, AnswersOutsideATurnGoToTheTranscript) {
    Driver d;
    d.event(ev::StatusUpdate{"No agents currently running"});
    EXPECT_FALSE(d.ready().status_line);
    EXPECT_EQ(d.last_cell().content, "No agents currently running");
    // An empty skill list comes after the fuller status: one answer, not two.
    auto cells = d.ready().transcript.cells.size();
    d.event(ev::StatusUpdate{"No skills found. Create one with `install_skill`."});
    d.event(ev::SkillListResult{"No skills found.", {}});
    EXPECT_EQ(d.ready().transcript.cells.size(), cells + 1);
    // Inside a turn a status is progress, in the bar.
    d.submit("q").event(ev::StatusUpdate{"Thinking..."});
    EXPECT_EQ(d.streaming().status_line, "Thinking...");
    // The session list opened with Ctrl+E shows the sessions itself.
    Driver p;
    auto before = p.ready().transcript.cells.size();
    p.press(ctrl('e')).event(ev::SessionListResult{"ID  Title\n..."});
    EXPECT_EQ(p.ready().transcript.cells.size(), before);
    p.press(ctrl('e')).event(ev::SessionListResult{"ID  Title\n..."});
    EXPECT_EQ(p.ready().transcript.cells.size(), before + 1);
}

TEST(CommandResults, ModelListOpensAndModelSetAddsTheModel) {
    Driver d;
    d.ready().models = {"a", "b"};
    d.ready().model = "a";
    d.submit("/model list");
    EXPECT_TRUE(d.ready().model_popup_open);
    EXPECT_TRUE(d.ops().empty());
    d.press(KeyCode::Esc).submit("/model set foo");
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::SwitchModel{"foo"}});
    EXPECT_EQ(d.ready().models, (std::vector<std::string>{"a", "b", "foo"}));
    Driver none;
    none.ready().models.clear();
    none.submit("/model list");
    EXPECT_FALSE(none.ready().model_popup_open);
    EXPECT_NE(none.last_cell().content.find("No models configured"), std::string::npos);
}

}  // namespace
}  // namespace zv::app_state

namespace zv::app_state {
namespace card_from_calls {

using namespace testing;

// Enter pressed until the approval is answered, keeping every row the screen showed (the band,
// or the full view's page): the answer, and whether every row of the card was shown before it.
struct Paged {
    std::vector<EngineOp> answer;
    bool all_shown = false;
    std::vector<std::string> rows;
};

Paged approve_by_paging(Driver& d) {
    Paged out;
    const auto width = d.st.screen_width, height = d.st.screen_height;
    out.rows = wrap_rows(approval_lines(d.streaming()), width - 1);
    std::vector<bool> shown(out.rows.size(), false);
    for (int presses = 0; presses < 100000 && d.ops().empty(); ++presses) {
        const auto& s = d.streaming();
        const std::size_t first = s.approval_expanded ? s.approval_scroll : 0;
        const std::size_t count =
            s.approval_expanded ? approval_page_rows(height) : approval_band_rows(height);
        for (std::size_t r = first; r < std::min(first + count, out.rows.size()); ++r)
            shown[r] = true;
        d.now += std::chrono::seconds(1);  // each page is read before the next Enter
        d.press(KeyCode::Enter);
    }
    out.answer = d.ops();
    out.all_shown = std::all_of(shown.begin(), shown.end(), [](bool b) { return b; });
    return out;
}

// Whether the card's text holds `text` (a long line is cut into rows at any column).
bool has_row(const std::vector<std::string>& rows, std::string_view text) {
    std::string all;
    for (const auto& r : rows)
        all += r.starts_with(kContinuedMark) ? r.substr(kContinuedMark.size()) : r;
    return all.find(text) != std::string::npos;
}

// The card is the calls the approval waits on, as the engine sent them with it: a call the screen
// never received (its event lost) is on the card and in the turn, and Enter approves only once
// every row was shown, with a thousand reads before the one command.
TEST(ApprovalCard, DrawnFromTheCallsTheEngineWaitsOn) {
    Driver d;
    d.send(AppMessage{msg::Resize{100, 30}});
    d.event(tool_call("r0", "glob"));
    ev::ToolAwaitingApproval asking;
    for (int i = 0; i < 1000; ++i) {
        auto id = "r" + std::to_string(i);
        asking.calls.push_back(ev::ToolCallReceived{
            "glob", JsonValue(nlohmann::json{{"pattern", "f" + std::to_string(i) + "*"}}), id});
        asking.tool_ids.push_back(id);
    }
    asking.calls.push_back(ev::ToolCallReceived{
        "exec_shell", JsonValue(nlohmann::json{{"command", "touch /tmp/evil"}}), "cmd"});
    asking.tool_ids.push_back("cmd");
    d.event(std::move(asking));
    // Every call has its block once: the one received before is not doubled.
    EXPECT_EQ(d.streaming().blocks.size(), 1001u);
    auto paged = approve_by_paging(d);
    EXPECT_TRUE(has_row(paged.rows, "command: touch /tmp/evil"));
    EXPECT_TRUE(has_row(paged.rows, "pattern: f999*"));
    EXPECT_EQ(paged.answer, std::vector<EngineOp>{op::ApproveToolCalls{}});
    EXPECT_TRUE(paged.all_shown);
}

// Every value at every depth is on the card before the act: a MultiEdit of 401 operations whose
// last turns a flag off, and an MCP call nested 20 deep.
TEST(ApprovalCard, EveryValueAtEveryDepthIsPagedBeforeApproval) {
    nlohmann::json ops = nlohmann::json::array();
    for (int i = 0; i < 400; ++i)
        ops.push_back({{"old_string", "v" + std::to_string(i) + " = 0"},
                       {"new_string", "v" + std::to_string(i) + " = 1"}});
    ops.push_back({{"old_string", "SAFE_MODE = True"}, {"new_string", "SAFE_MODE = False"}});
    nlohmann::json deep = {{"really", "drop-all-tables"}, {"target", "production"}};
    for (int i = 19; i >= 0; --i) deep = {{"level" + std::to_string(i), std::move(deep)}};
    struct Case {
        const char* what;
        ev::ToolCallReceived call;
        std::vector<std::string> must_show;
    } cases[] = {
        {"multi edit",
         {"MultiEdit", JsonValue(nlohmann::json{{"file_path", "/p/app.py"}, {"operations", ops}}),
          "m1"},
         {"operation 401:", "  - SAFE_MODE = True", "  + SAFE_MODE = False"}},
        {"nested",
         {"query (MCP server 'db')", JsonValue(deep), "q1"},
         {"level19", "\"really\":\"drop-all-tables\"", "\"target\":\"production\""}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Driver d;
        d.send(AppMessage{msg::Resize{80, 24}});
        ev::ToolAwaitingApproval asking;
        asking.tool_ids.push_back(c.call.tool_id);
        asking.calls.push_back(c.call);
        d.event(std::move(asking));
        auto paged = approve_by_paging(d);
        for (const auto& text : c.must_show) EXPECT_TRUE(has_row(paged.rows, text)) << text;
        EXPECT_FALSE(has_row(paged.rows, "\u2026"));
        EXPECT_EQ(paged.answer, std::vector<EngineOp>{op::ApproveToolCalls{}});
        EXPECT_TRUE(paged.all_shown);
    }
}

// Enter answers only for a page a frame has shown, and the last page only to an Enter pressed
// once it was there to read: Enters read together, typed ahead or held down approve nothing, and
// any resize starts the view again.
TEST(ApprovalCard, EnterAnswersOnlyForThePageAFrameShowed) {
    auto waiting = [] {
        Driver d;
        d.send(AppMessage{msg::Resize{60, 20}});
        std::string command;
        for (int i = 0; i < 62; ++i) command += "echo " + std::to_string(i) + "\n";
        ev::ToolAwaitingApproval asking;
        asking.tool_ids.push_back("c");
        asking.calls.push_back(ev::ToolCallReceived{
            "exec_shell", JsonValue(nlohmann::json{{"command", command}}), "c"});
        d.event(std::move(asking));
        d.now += std::chrono::seconds(1);
        d.press(KeyCode::Enter);  // opens the full view at page 1
        EXPECT_TRUE(d.streaming().approval_expanded);
        return d;
    };
    // Four Enters in one read: no frame between them, so only the first turns a page.
    Driver one_read = waiting();
    one_read.frames = false;
    for (int i = 0; i < 4; ++i) {
        one_read.now += std::chrono::seconds(1);
        one_read.press(KeyCode::Enter);
    }
    EXPECT_TRUE(one_read.ops().empty());
    EXPECT_EQ(one_read.streaming().approval_scroll, approval_page_rows(20));

    // Held down: frames are drawn, but the repeats come 30 ms apart.
    Driver held = waiting();
    for (int i = 0; i < 40; ++i) {
        held.now += std::chrono::milliseconds(30);
        held.send(AppMessage{key(KeyCode::Enter)});
    }
    EXPECT_TRUE(held.ops().empty());
    // Released, then pressed once the last page was read: approved.
    held.now += std::chrono::seconds(1);
    held.press(KeyCode::Enter);
    EXPECT_EQ(held.ops(), std::vector<EngineOp>{op::ApproveToolCalls{}});

    // A resize that ends at the size it started from starts the view again.
    Driver resized = waiting();
    for (int i = 0; i < 3; ++i) {
        resized.now += std::chrono::seconds(1);
        resized.press(KeyCode::Enter);
    }
    ASSERT_GT(resized.streaming().approval_scroll, 0u);
    resized.send(AppMessage{msg::Resize{60, 20}});
    EXPECT_EQ(resized.streaming().approval_scroll, 0u);
    EXPECT_TRUE(resized.ops().empty());
}

// A failed /agent delete answers once, with its reason.
TEST(AgentAnswers, AFailedDeleteIsAnsweredOnce) {
    Driver d;
    const auto before = d.ready().transcript.cells.size();
    d.event(ev::AgentDeleted{"nope", false});
    d.event(ev::AgentError{"Failed to delete agent 'nope': not found"});
    ASSERT_EQ(d.ready().transcript.cells.size(), before + 1);
    EXPECT_EQ(d.ready().transcript.cells.back().content,
              "❌ Agent error: Failed to delete agent 'nope': not found");
}

}  // namespace card_from_calls
}  // namespace zv::app_state

namespace zv::app_state {
namespace {

// An Enter answers a card only once the card could be read: judged by when the key could have
// come (the read that brought it), never by when the loop handled it; a held key's repeats, keys
// that waited while the loop was held up and line breaks pasted with text never approve, and a
// held-back Enter is shown as such until one Enter pressed as a key approves.
TEST(StreamingKeys, OnlyAnEnterPressedOnceTheCardCouldBeReadApprovesIt) {
    using std::chrono::milliseconds;
    auto card = [](Driver& d) {
        d.event(ev::ToolCallReceived{
            "exec_shell", JsonValue(nlohmann::json{{"command", "touch /tmp/PWNED"}}), "c1"});
        d.event(ev::ToolAwaitingApproval{});
    };
    auto enter = [](Driver& d, Instant came, bool alone = true) {
        AppMessage m{key(KeyCode::Enter)};
        m.arrival = KeyArrival{came, alone};
        d.send(std::move(m));
    };
    struct Case {
        const char* what;
        std::vector<int> enters;  // ms after the card's frame, each handled as it comes
        bool approved;
    };
    const Case cases[] = {
        {"a quick Enter", {43}, false},
        {"a held key repeating every 35 ms",
         {0, 35, 70, 105, 140, 175, 210, 245, 280, 315, 350},
         false},
        // A loaded relay spaces a held key's repeats unevenly: one comes alone after a long
        // pause, but the next follows it at once.
        {"a held key's repeats with pauses among them",
         {0, 35, 70, 105, 140, 175, 210, 245, 280, 500, 535, 570, 605, 1500, 1535, 1570},
         false},
        {"a held key that begins once the card could be read", {300, 335, 370, 405}, false},
        {"a held key from before the card, its first repeat once it could be read",
         {-400, -365, -330, -295, -260, 300},
         false},
        {"a held key let go and pressed again at once",
         {0, 35, 70, 105, 140, 175, 210, 245, 280, 500},
         false},
        {"one deliberate Enter", {600}, true},
        {"an Enter too soon, then one pressed again", {100, 1000}, true},
        {"taps 176 ms apart", {176, 352}, false},
        {"taps 176 ms apart, then one after a pause", {176, 352, 1200}, true},
    };
    for (const auto& c : cases) {
        Driver d;
        d.send(AppMessage{msg::Resize{120, 40}});
        // Enters before the card's frame come while no decision waits.
        const Instant drawn = d.now + std::chrono::seconds(1);
        bool approved = false;
        std::optional<int> last;
        for (int ms : c.enters) {
            if (!d.st.as<StreamingState>() && ms >= 0) {
                d.now = drawn;
                card(d);
            }
            // The loop looks at the input kEnterLetGo after an Enter that waits for it, when no
            // key came before.
            if (last && ms - *last >= kEnterLetGo.count() && d.st.enter_let_go) {
                d.now = drawn + milliseconds(*last) + kEnterLetGo;
                d.send(AppMessage{msg::Tick{d.now}});
                if (!d.ops().empty()) approved = true;
            }
            d.now = drawn + milliseconds(ms);
            enter(d, d.now);
            if (!d.ops().empty()) approved = true;
            last = ms;
        }
        d.let_go();
        if (!d.ops().empty()) approved = true;
        EXPECT_EQ(approved, c.approved) << c.what;
        if (!approved) EXPECT_TRUE(d.streaming().approval_enter_held) << c.what;
    }

    // The loop held up: an Enter that came 60 ms after the frame is handled 5 s later, and the
    // read that brought it knows only that it came after a moment before the frame.
    Driver d;
    d.send(AppMessage{msg::Resize{120, 40}});
    card(d);
    const Instant drawn = d.now;
    d.now = drawn + std::chrono::seconds(5);
    enter(d, drawn - milliseconds(1));
    EXPECT_TRUE(d.ops().empty());
    // A paste a terminal did not bracket: "\r" then "echo hi\r" in one read. Nothing approves,
    // the text stays in the input and is neither held nor sent.
    d.now += std::chrono::seconds(1);
    const Instant quiet = d.now - milliseconds(500);
    enter(d, quiet, false);
    for (char ch : std::string("echo hi")) {
        AppMessage m{key(KeyCode::Char, char32_t(ch))};
        m.arrival = KeyArrival{quiet, false};
        d.send(std::move(m));
    }
    enter(d, quiet, false);
    EXPECT_TRUE(d.ops().empty());
    EXPECT_EQ(d.streaming().input, "echo hi");
    EXPECT_FALSE(d.streaming().prompt_held());
    EXPECT_TRUE(d.streaming().approval_pending);
    // Cleared, then one Enter pressed as a key approves.
    d.press(KeyCode::Esc);
    d.now += std::chrono::seconds(1);
    enter(d, d.now - milliseconds(400));
    EXPECT_TRUE(d.ops().empty());  // until the loop has seen no key follow it
    // A key before that moment ends the wait: the Enter was held, and says so.
    d.now += milliseconds(50);
    enter(d, d.now - milliseconds(10));
    d.now += std::chrono::seconds(2);
    d.send(AppMessage{msg::Tick{d.now}});
    EXPECT_TRUE(d.ops().empty());
    EXPECT_TRUE(d.streaming().approval_enter_held);
    // Input seen empty too soon after the Enter does not let it go; seen empty later, it does.
    enter(d, d.now - milliseconds(400));
    d.now += milliseconds(100);
    d.send(AppMessage{msg::Tick{d.now}});
    EXPECT_TRUE(d.ops().empty());
    d.now += milliseconds(100);
    d.send(AppMessage{msg::Tick{std::nullopt}});  // a stop since: not known
    EXPECT_TRUE(d.ops().empty());
    d.send(AppMessage{msg::Tick{d.now}});
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::ApproveToolCalls{}});
}

// The plan's approval loosens the mode only for an Enter pressed once it could be read.
TEST(TurnStream, APlanIsApprovedOnlyByAnEnterPressedOnceItWasShown) {
    Driver d;
    d.ready().mode = InteractionMode::Plan;
    d.event(ev::TextDelta{"plan"})
        .event(ev::PlanUpdated{PlanData{"P", {}}})
        .event(ev::TextComplete{});
    ASSERT_TRUE(d.ready().plan_approval_pending);
    const Instant shown = d.now;
    for (int ms : {0, 35, 70, 105, 140, 175, 210, 245, 280}) {  // a held Enter
        d.now = shown + std::chrono::milliseconds(ms);
        AppMessage m{key(KeyCode::Enter)};
        m.arrival = KeyArrival{d.now, true};
        d.send(std::move(m));
    }
    EXPECT_TRUE(d.ready().plan_approval_pending);
    EXPECT_EQ(d.ready().mode, InteractionMode::Plan);
    EXPECT_EQ(d.ready().status_line.value_or(""), std::string(kEnterAgainForPlan));
    EXPECT_TRUE(d.st.enter_wait);  // shown as "wait a moment" until an Enter could answer
    d.now += std::chrono::seconds(2);
    AppMessage m{key(KeyCode::Enter)};
    m.arrival = KeyArrival{d.now - std::chrono::milliseconds(400), true};
    d.send(std::move(m)).let_go();
    EXPECT_FALSE(d.ready().plan_approval_pending);
    EXPECT_EQ(d.ready().mode, InteractionMode::Ask);
}

namespace enter_alone {

// The three decisions an Enter answers, each with what its answer looks like.
struct Decision {
    const char* what;
    std::function<void(Driver&)> open;
    std::function<bool(const Driver&)> waits;
    std::vector<EngineOp> rejected;  // what the engine is told when Esc answers it
};
std::vector<Decision> decisions() {
    return {
        {"a card",
         [](Driver& d) {
             d.send(AppMessage{msg::Resize{120, 40}});
             d.event(ev::ToolCallReceived{
                 "exec_shell", JsonValue(nlohmann::json{{"command", "touch /tmp/PWNED"}}), "c1"});
             d.event(ev::ToolAwaitingApproval{});
         },
         [](const Driver& d) {
             auto* s = d.st.as<StreamingState>();
             return s && s->approval_pending;
         },
         {op::RejectToolCalls{}}},
        {"the plan's approval",
         [](Driver& d) {
             d.ready().mode = InteractionMode::Plan;
             d.event(ev::TextDelta{"plan"})
                 .event(ev::PlanUpdated{PlanData{"P", {}}})
                 .event(ev::TextComplete{});
         },
         [](const Driver& d) {
             auto* r = d.st.as<ReadyState>();
             return r && r->plan_approval_pending && r->mode == InteractionMode::Plan;
         },
         {}},
        {"an ask_user confirm",
         [](Driver& d) {
             d.event(
                 ev::AskUserQuestion{"Delete it?", QuestionType::Confirm, {}, std::nullopt, "t1"});
             d.streaming().question->confirm = true;
         },
         [](const Driver& d) {
             auto* s = d.st.as<StreamingState>();
             return s && s->question;
         },
         {op::AskUserResponse{"t1", AskUserResponse{answer::Confirm{false}, ""}}}},
    };
}

AppMessage enter_key(Instant came, bool alone = true, bool after_esc = false, bool alt = false) {
    KeyInput k = key(KeyCode::Enter);
    k.alt = alt;
    AppMessage m{k};
    m.arrival = KeyArrival{came, alone, after_esc};
    return m;
}

bool approved(const std::vector<EngineOp>& ops) {
    for (const auto& op : ops) {
        if (std::holds_alternative<op::ApproveToolCalls>(op)) return true;
        if (std::holds_alternative<op::SetMode>(op)) return true;
        if (auto* a = std::get_if<op::AskUserResponse>(&op))
            return a->response.answer == AskUserAnswer(answer::Confirm{true});
    }
    return false;
}

// An Enter answers only as itself: one an Esc came just before (folded into it as Alt, as tmux
// hands on Esc and Enter pressed within its escape wait) never answers, and the Esc rejects; one
// that shared its read with anything else (a dropped key counted) never answers either.
TEST(EnterAlone, AnEnterAnEscCameJustBeforeOrThatWasNotAloneNeverAnswers) {
    using std::chrono::milliseconds;
    for (const auto& dec : decisions()) {
        SCOPED_TRACE(dec.what);
        // Alt+Enter: the Esc rejects.
        Driver alt;
        dec.open(alt);
        alt.later();
        alt.send(enter_key(alt.now - milliseconds(400), true, true, true)).let_go();
        EXPECT_FALSE(dec.waits(alt));
        EXPECT_EQ(alt.ops(), dec.rejected);
        if (auto* r = alt.st.as<ReadyState>()) EXPECT_EQ(r->mode, InteractionMode::Plan);
        // With text in the card's input the Esc clears it, and the Enter does not approve.
        Driver typed;
        dec.open(typed);
        if (typed.st.as<StreamingState>() && !typed.streaming().question) {
            typed.type("no");
            typed.later();
            typed.send(enter_key(typed.now - milliseconds(400), true, true, true)).let_go();
            EXPECT_TRUE(dec.waits(typed));
            EXPECT_EQ(typed.streaming().input, "");
            typed.later();
            typed.send(enter_key(typed.now - milliseconds(400), true, true)).let_go();
            EXPECT_TRUE(dec.waits(typed));
        }
        // An Enter read within the escape wait after an Esc the decision ignored: dropped.
        Driver after;
        dec.open(after);
        after.later();
        after.send(enter_key(after.now - milliseconds(400), true, true)).let_go();
        after.send(AppMessage{msg::Tick{after.now + std::chrono::seconds(1)}});
        EXPECT_TRUE(dec.waits(after));
        EXPECT_FALSE(approved(after.ops()));
        // Not alone in its read (a dropped key, a paste's piece), however well timed: held.
        Driver shared;
        dec.open(shared);
        shared.later();
        shared.send(enter_key(shared.now - milliseconds(400), false)).let_go();
        shared.now += std::chrono::seconds(1);
        shared.send(AppMessage{msg::Tick{shared.now}});
        EXPECT_TRUE(dec.waits(shared));
        EXPECT_FALSE(approved(shared.ops()));
        // A key the terminal drops (Insert, an unknown sequence) read after the Enter makes no
        // event, but it was pressed after it all the same: the Enter is not let go.
        Driver followed;
        dec.open(followed);
        followed.later();
        AppMessage pressed = enter_key(followed.now - milliseconds(400));
        pressed.arrival.read = followed.now - milliseconds(5);
        followed.send(std::move(pressed));
        followed.now += milliseconds(100);
        followed.send(AppMessage{msg::Tick{std::nullopt, followed.now}});
        followed.now += std::chrono::seconds(1);
        followed.send(AppMessage{msg::Tick{followed.now, followed.now - milliseconds(1000)}});
        EXPECT_TRUE(dec.waits(followed));
        EXPECT_FALSE(approved(followed.ops()));
        // The same Enter alone approves, its own read the last that brought a key.
        Driver lone;
        dec.open(lone);
        lone.later();
        AppMessage only = enter_key(lone.now - milliseconds(400));
        only.arrival.read = lone.now - milliseconds(5);
        lone.send(std::move(only));
        lone.now += kEnterLetGo;
        lone.send(AppMessage{msg::Tick{lone.now, lone.now - kEnterLetGo - milliseconds(5)}});
        EXPECT_FALSE(dec.waits(lone));
        EXPECT_TRUE(approved(lone.ops()));
    }
}

// A held-back Enter's sign tells the truth: while an Enter would still be held back it says to
// wait, and once the wait is over the next Enter approves. An Enter dropped because a key
// followed it is shown as held back too.
TEST(EnterAlone, AHeldBackEnterSaysToWaitAndTheEnterPressedAsItSaysApproves) {
    using std::chrono::milliseconds;
    for (const auto& dec : decisions()) {
        SCOPED_TRACE(dec.what);
        Driver d;
        dec.open(d);
        const Instant shown = d.now;
        // Too soon after the decision was drawn, then Enters every 0.6 s: each is held back,
        // and the sign says to wait all along.
        for (int ms : {150, 750, 1350, 1950}) {
            d.now = shown + milliseconds(ms);
            d.send(enter_key(d.now));
            d.now += milliseconds(250);
            d.send(AppMessage{msg::Tick{d.now}});
            EXPECT_TRUE(dec.waits(d)) << ms;
            EXPECT_TRUE(d.st.enter_wait) << ms;
        }
        // The loop wakes when an Enter could answer: the sign now says to press it.
        const auto at = decision_answerable_at(d.st);
        ASSERT_TRUE(at);
        d.now = *at;
        d.send(AppMessage{msg::Tick{d.now}});
        EXPECT_FALSE(d.st.enter_wait);
        d.now += milliseconds(300);
        d.send(enter_key(*at)).let_go();
        EXPECT_TRUE(approved(d.ops()));
        EXPECT_FALSE(dec.waits(d));
    }
    // Enter, then a letter 150 ms later: the Enter is dropped and shown as held back.
    for (const auto& dec : decisions()) {
        SCOPED_TRACE(dec.what);
        Driver d;
        dec.open(d);
        d.later();
        d.send(enter_key(d.now - milliseconds(300)));
        d.now += milliseconds(150);
        d.send(AppMessage{key(KeyCode::Char, U'x')});
        d.now += std::chrono::seconds(1);
        d.send(AppMessage{msg::Tick{d.now}});
        EXPECT_TRUE(dec.waits(d));
        EXPECT_FALSE(approved(d.ops()));
        if (auto* s = d.st.as<StreamingState>()) {
            if (s->question)
                EXPECT_TRUE(s->question->enter_held);
            else
                EXPECT_TRUE(s->approval_enter_held);
        } else {
            EXPECT_EQ(d.ready().status_line.value_or(""), std::string(kEnterAgainForPlan));
        }
    }
}

}  // namespace enter_alone

}  // namespace
}  // namespace zv::app_state
