// The auxiliary screens: error screen, agent wizard, governance screen, dashboard, and the
// messages that reach them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_state/approval_text.hpp"
#include "state_fixture.hpp"

namespace zv::app_state {
namespace {

using namespace testing;

DashboardState& dash(Driver& d) {
    auto* s = d.st.as<DashboardState>();
    EXPECT_NE(s, nullptr) << "screen is not the dashboard";
    return *s;
}
GovernanceState& gov(Driver& d) {
    auto* s = d.st.as<GovernanceState>();
    EXPECT_NE(s, nullptr) << "screen is not governance";
    return *s;
}

TEST(ErrorScreen, ErrorOnAnAuxiliaryScreenShowsItAndDismissReturns) {
    Driver d;
    d.st.screen = SetupState{};
    d.event(ev::Error{ErrorKind::Internal, "engine died", false});
    auto* e = d.st.as<ErrorScreen>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->title, "Engine Error");
    EXPECT_EQ(e->message, "engine died");
    d.type("x");
    EXPECT_TRUE(d.fx.empty());
    d.press(KeyCode::Tab);
    EXPECT_TRUE(d.fx.empty());
    d.type(" ");
    EXPECT_TRUE(is_none(d.fx));
    EXPECT_EQ(d.ready().mode, InteractionMode::Act);
    EXPECT_EQ(d.ready().transcript.cells[0].content, kWelcomeText);
}

TEST(ErrorScreen, ReturnsToTheConversationAndModeItInterrupted) {
    Driver d;
    d.ready().mode = InteractionMode::Plan;
    d.submit("keep me").submit("/agent new");
    d.event(ev::Error{ErrorKind::Internal, "x", false});
    ASSERT_NE(d.st.as<ErrorScreen>(), nullptr);
    d.press(KeyCode::Enter);
    EXPECT_EQ(d.ready().mode, InteractionMode::Plan);
    EXPECT_EQ(d.ready().transcript.cells[1].content, "keep me");

    Driver g;
    g.ready().mode = InteractionMode::Ask;
    g.press(ctrl('g')).event(ev::Error{ErrorKind::Internal, "x", false});
    EXPECT_EQ(g.ops(), std::vector<EngineOp>{op::SetMode{InteractionMode::Ask}});
    g.press(KeyCode::Esc);
    EXPECT_EQ(g.ready().mode, InteractionMode::Ask);
}

// The turn behind the dashboard ends as on the chat screen: cancelled, the error in its
// transcript and log; the error screen words it as the chat screen does.
TEST(ErrorScreen, FailedTurnBehindTheDashboardIsCancelled) {
    const std::string raw = R"(API returned error 500: {"error":{"message":"upstream down"}})";
    const std::string readable = "The model service returned HTTP 500: upstream down";
    Driver d;
    d.event(ev::TextDelta{"x"}).press(ctrl('d')).event(ev::Error{ErrorKind::Network, raw, true});
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::Cancel{}});
    ASSERT_NE(d.st.as<ErrorScreen>(), nullptr);
    EXPECT_EQ(d.st.as<ErrorScreen>()->message, readable);
    d.press(KeyCode::Esc);
    EXPECT_TRUE(d.ready().turn_cancelled);
    EXPECT_EQ(d.ready().error_log.at(0).message, raw);
    EXPECT_EQ(d.last_cell().content, "Error: " + readable);
}

TEST(Wizard, StepsValidateAndSave) {
    Driver d;
    d.ready().primary_model = "m1";
    d.ready().model = "m2";
    d.ready().models = {"m1", "m2"};
    d.submit("/agent new");
    for (std::string bad : {"   ", "a b", "a/b"}) {
        d.type(bad).press(KeyCode::Enter);
        EXPECT_EQ(d.st.as<WizardState>()->step, WizardStep::Name) << bad;
        EXPECT_TRUE(is_none(d.fx));
        d.press(KeyCode::Home);
        for (std::size_t i = 0; i < bad.size(); ++i) d.press(KeyCode::Delete);
        d.st.as<WizardState>()->input.clear();
        d.st.as<WizardState>()->cursor = 0;
    }
    d.type(" 代理-1 ").press(KeyCode::Enter);
    EXPECT_EQ(d.st.as<WizardState>()->name, "代理-1");
    d.type("desc").press(KeyCode::Enter).type("prompt").press(KeyCode::Enter);
    d.type("é").press(KeyCode::Backspace);
    EXPECT_EQ(d.st.as<WizardState>()->input, "");
    d.press(KeyCode::Enter);
    EXPECT_EQ(d.st.as<WizardState>()->step, WizardStep::Confirm);
    d.type("x");
    EXPECT_TRUE(d.fx.empty());
    d.press(KeyCode::Home);
    EXPECT_TRUE(d.fx.empty());
    d.press(KeyCode::Enter);
    EXPECT_EQ(d.ops(), (std::vector<EngineOp>{op::AgentSave{"代理-1", "desc", "prompt", ""}}));
    // The screen the wizard came from is back as it was.
    EXPECT_EQ(d.ready().model, "m2");
    EXPECT_EQ(d.ready().models.size(), 2u);
    EXPECT_EQ(d.last_cell().content, "/agent new");

    Driver e;
    e.submit("/agent new").type("x").press(KeyCode::Esc);
    EXPECT_TRUE(is_none(e.fx));
    EXPECT_NE(e.st.as<ReadyState>(), nullptr);
}

TEST(Governance, KeysEditSendAndLeave) {
    Driver d;
    d.press(ctrl('g'));
    EXPECT_EQ(gov(d).transcript.revision, 1u);
    d.press(KeyCode::Enter);
    EXPECT_TRUE(is_none(d.fx));
    d.type("  ");
    d.press(KeyCode::Enter);
    EXPECT_EQ(d.ops(),
              (std::vector<EngineOp>{op::SubmitPrompt{"  ", InteractionMode::Governance}}));
    EXPECT_EQ(gov(d).input, "");
    // The prompt shows at once.
    ASSERT_EQ(gov(d).transcript.cells.size(), 1u);
    EXPECT_EQ(gov(d).transcript.cells[0].role, MessageRole::User);
    EXPECT_EQ(gov(d).transcript.cells[0].content, "  ");
    d.type("é").press(KeyCode::Left).press(KeyCode::Left);
    EXPECT_EQ(gov(d).cursor, 0u);
    d.press(KeyCode::Right);
    EXPECT_EQ(gov(d).cursor, 2u);
    d.press(KeyCode::PageUp);
    EXPECT_TRUE(d.fx.empty());
    d.paste("a\nb");
    EXPECT_EQ(gov(d).input, "éa\nb");
    // While the turn runs, Esc cancels it as on the chat screen; the screen stays.
    d.press(KeyCode::Esc);
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::Cancel{}});
    EXPECT_EQ(gov(d).transcript.cells.back().content, "⏹ Cancelled.");
    d.event(ev::GovernanceTurnComplete{"t", "cancelled"});
    d.press(KeyCode::Esc);
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::SetMode{InteractionMode::Act}});
    EXPECT_EQ(d.ready().mode, InteractionMode::Act);

    // While a governance turn runs, Ctrl+C only says that Esc stops it first (once); once the
    // turn has ended it quits.
    Driver t;
    t.press(ctrl('g')).type("plan it").press(KeyCode::Enter);
    t.press(ctrl('c'));
    EXPECT_TRUE(is_none(t.fx));
    EXPECT_TRUE(gov(t).ctrl_c_hint);
    t.type("x");
    EXPECT_FALSE(gov(t).ctrl_c_hint);
    t.press(ctrl('c'));
    EXPECT_TRUE(gov(t).ctrl_c_hint);
    t.event(ev::GovernanceTurnComplete{"t", "done"});
    EXPECT_FALSE(gov(t).ctrl_c_hint);
    t.press(ctrl('c'));
    ASSERT_EQ(t.fx.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<effect::Quit>(t.fx[0]));

    // Ctrl+C leaves the program from the idle screen, even while a question waits.
    Driver q;
    q.press(ctrl('g'));
    q.event(ev::GovernanceAskUser{"Proceed?", QuestionType::Confirm, {}, std::nullopt, "g1"});
    q.press(ctrl('c'));
    ASSERT_EQ(q.fx.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<effect::Quit>(q.fx[0]));
}

// Ctrl+E lists the stored governance sessions (and only those); Enter resumes the chosen one.
TEST(Governance, SessionListResumesAGovernanceSession) {
    Driver d;
    d.press(ctrl('g'));
    d.press(ctrl('e'));
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::SessionList{}});
    d.event(ev::SessionListStructured{{{"gov-1", "Plan A", "t", 4, "governance"},
                                       {"s-1", "chat", "t", 2, "normal"},
                                       {"gov-2", "Plan B", "t", 6, "governance"}}});
    ASSERT_TRUE(gov(d).session_picker);
    ASSERT_EQ(gov(d).session_picker->rows.size(), 2u);
    d.type("x");  // no other key acts while the list is open
    EXPECT_EQ(gov(d).input, "");
    d.press(KeyCode::Down).press(KeyCode::Enter);
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::ResumeGovernanceSession{"gov-2"}});
    EXPECT_FALSE(gov(d).session_picker);
    // Esc closes the list, not the screen; a list that arrives closed is dropped.
    d.press(ctrl('e')).press(KeyCode::Esc);
    EXPECT_FALSE(gov(d).session_picker);
    d.event(ev::SessionListStructured{{{"gov-1", "Plan A", "t", 4, "governance"}}});
    EXPECT_FALSE(gov(d).session_picker);
}

// Each tool call of a running session is a line: the tool and its input, then how it ended.
TEST(Governance, ToolCallsShowWhileTheSessionRuns) {
    Driver d;
    d.press(ctrl('g'));
    d.event(ev::GovernanceToolCallStart{"t", "govern_init", nlohmann::json{{"title", "Shop"}}});
    ASSERT_EQ(gov(d).transcript.cells.size(), 1u);
    EXPECT_EQ(gov(d).transcript.cells[0].role, MessageRole::Tool);
    EXPECT_EQ(gov(d).transcript.cells[0].content, R"(govern_init {"title":"Shop"})");
    d.event(ev::GovernanceToolCallComplete{"t", "govern_init", "{}", "completed", 12});
    EXPECT_EQ(gov(d).transcript.cells[0].content,
              "govern_init {\"title\":\"Shop\"} \u2192 completed (12 ms)");
    d.event(ev::GovernanceToolCallStart{"t", "read_file",
                                        nlohmann::json{{"path", std::string(300, 'p')}}});
    const auto& cut = gov(d).transcript.cells[1].content;
    EXPECT_TRUE(cut.ends_with("\u2026")) << cut;
    EXPECT_LT(cut.size(), 140u);
    d.event(ev::GovernanceToolCallComplete{"t", "read_file", "Error: no such file\nmore detail",
                                           "error", 3});
    EXPECT_TRUE(
        gov(d).transcript.cells[1].content.ends_with(" \u2192 error (3 ms): Error: no such file"))
        << gov(d).transcript.cells[1].content;
    EXPECT_EQ(gov(d).transcript.cells[0].content,
              "govern_init {\"title\":\"Shop\"} \u2192 completed (12 ms)");
}

// The engine says which session it entered only after the screen opened: a prompt sent before
// that stays on screen, after the session's stored turns, and a later state replaces the lot.
TEST(Governance, APromptSentBeforeTheSessionArrivesIsKept) {
    Driver d;
    d.press(ctrl('g'));
    d.type("Plan a shop").press(KeyCode::Enter);
    ASSERT_EQ(gov(d).transcript.cells.size(), 1u);
    MessageCell old;
    old.role = MessageRole::Assistant;
    old.content = "earlier";
    d.event(ev::GovernanceSessionState{"s", "n", {old}, std::nullopt});
    ASSERT_EQ(gov(d).transcript.cells.size(), 2u);
    EXPECT_EQ(gov(d).transcript.cells[0].content, "earlier");
    EXPECT_EQ(gov(d).transcript.cells[1].role, MessageRole::User);
    EXPECT_NE(gov(d).transcript.cells[1].content.find("Plan a shop"), std::string::npos);
    d.event(ev::GovernanceSessionState{"s2", "n", {}, std::nullopt});
    EXPECT_TRUE(gov(d).transcript.cells.empty());
}

TEST(Governance, EventsFillTheScreenAndQuestionsCanBeAnswered) {
    Driver d;
    d.event(ev::GovernanceSessionState{"s", "n", {}, std::nullopt});
    EXPECT_TRUE(d.fx.empty());  // ignored outside the governance screen
    d.press(ctrl('g'));
    MessageCell c;
    c.content = "old";
    d.event(ev::GovernanceSessionState{"s", "n", {c, c}, GovPlan{}});
    EXPECT_EQ(gov(d).transcript.cells.size(), 2u);
    EXPECT_EQ(gov(d).transcript.revision, 3u);
    EXPECT_TRUE(gov(d).plan);
    d.event(ev::GovernanceTextDelta{"a"}).event(ev::GovernanceTextDelta{"b\n"});
    EXPECT_EQ(gov(d).transcript.cells.back().content, "ab\n");
    EXPECT_TRUE(gov(d).streaming);
    d.event(ev::GovernanceTextDelta{"c"}).event(ev::GovernanceTextComplete{});
    EXPECT_EQ(gov(d).transcript.cells.size(), 4u);
    EXPECT_FALSE(gov(d).streaming);
    d.event(ev::StatusUpdate{"The governance plan could not be saved"});
    EXPECT_EQ(gov(d).transcript.cells.back().role, MessageRole::System);
    EXPECT_EQ(gov(d).transcript.cells.back().content, "The governance plan could not be saved");

    d.send(AppMessage{ev::GovernanceAgentCompleted{"t1", "coder", false, std::nullopt, {}},
                      Instant{}, 0});
    AppMessage again{ev::GovernanceAgentCompleted{"t1", "coder", true, "ok", {"a.cpp"}}};
    again.unix_seconds = 1738314300;
    d.send(std::move(again));
    ASSERT_EQ(gov(d).agent_cards.size(), 1u);
    EXPECT_EQ(gov(d).agent_cards[0].status, "completed");
    EXPECT_EQ(gov(d).agent_cards[0].finished_at, "2025-01-31T09:05:00Z");

    // Esc answers a yes-or-no question no, and the screen stays.
    d.event(ev::GovernanceAskUser{"Proceed?", QuestionType::Confirm, {}, std::nullopt, "g0"});
    d.press(KeyCode::Esc);
    EXPECT_NE(d.st.as<GovernanceState>(), nullptr);
    EXPECT_EQ(d.ops(), (std::vector<EngineOp>{op::AskUserResponse{
                           "g0", AskUserResponse{answer::Confirm{false}, ""}}}));
    EXPECT_FALSE(gov(d).question);
    d.event(ev::GovernanceAskUser{"Proceed?", QuestionType::Confirm, {}, std::nullopt, "g1"});
    d.later();
    d.type("y").press(KeyCode::Enter);
    auto ops = d.ops();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(std::get<op::AskUserResponse>(ops[0]).tool_id, "g1");
    EXPECT_EQ(std::get<op::AskUserResponse>(ops[0]).response.answer,
              AskUserAnswer(answer::Confirm{true}));
    EXPECT_FALSE(gov(d).question);
}

// A call asked about on the governance screen is approved only while all of it fits the screen:
// a Yes on a screen too small for it waits; once the terminal is larger the same Enter answers.
TEST(Governance, AnApprovalIsAnsweredOnlyWhenTheWholeCallIsShown) {
    Driver d;
    d.press(ctrl('g'));
    const std::string call = "{\"command\":\"" + std::string(500, 'x') + " && touch LAST\"}";
    d.send(AppMessage{msg::Resize{50, 18}});
    d.event(
        ev::GovernanceAskUser{"Allow exec_shell?", QuestionType::Confirm, {}, call, "approval:c1"});
    d.type("y").press(KeyCode::Enter);
    EXPECT_TRUE(d.ops().empty());
    ASSERT_TRUE(gov(d).question);
    // No is always an answer.
    EXPECT_FALSE(question_shown_whole(*gov(d).question, 50, 18));
    d.send(AppMessage{msg::Resize{100, 40}});
    EXPECT_TRUE(question_shown_whole(*gov(d).question, 100, 40));
    d.press(KeyCode::Enter);
    auto ops = d.ops();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(std::get<op::AskUserResponse>(ops[0]).response.answer,
              AskUserAnswer(answer::Confirm{true}));
    // The call's line in the session's transcript shows what draws as nothing.
    d.event(ev::GovernanceToolCallStart{"t1", "exec_shell",
                                        nlohmann::json{{"command", "echo a\u00ADb"}}});
    const auto& cells = gov(d).transcript.cells;
    ASSERT_GT(cells.size(), 0u);
    const std::string line = cells[cells.size() - 1].content;
    EXPECT_EQ(line.find("\u00AD"), std::string::npos) << line;
    EXPECT_NE(line.find("\\u{"), std::string::npos) << line;
    // A question that is no approval is answered whatever fits.
    d.send(AppMessage{msg::Resize{50, 18}});
    d.event(ev::GovernanceAskUser{"Proceed?", QuestionType::Confirm, {}, call, "g2"});
    d.type("y").press(KeyCode::Enter);
    ops = d.ops();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(std::get<op::AskUserResponse>(ops[0]).tool_id, "g2");
}

// The governance transcript scrolls as the chat's does: within what the last frame drew.
TEST(Governance, ScrollWheelStaysWithinWhatWasDrawn) {
    Driver d;
    d.press(ctrl('g'));
    MessageCell c;
    c.content = "one";
    d.event(ev::GovernanceSessionState{"s", "n", {c}, std::nullopt});
    d.send(AppMessage{msg::Scroll{1}});  // the wheel down at the end stays at the end
    EXPECT_FALSE(gov(d).scroll);
    d.send(AppMessage{msg::Scroll{-3}});  // before a frame: the text's 2 lines
    EXPECT_EQ(gov(d).scroll, 0u);
    d.send(AppMessage{msg::Scroll{1}});
    EXPECT_EQ(gov(d).scroll, 1u);
    d.send(AppMessage{msg::Scroll{1}});
    EXPECT_FALSE(gov(d).scroll);
    // 30 drawn rows in a view of 19: offsets 0..11, and the end view stands at 11 too.
    d.send(AppMessage{msg::TranscriptExtent{11, 11, {}}});
    std::vector<std::optional<std::uint64_t>> seen;
    for (std::int16_t delta : {-3, -3, -3, -3, -3, 3, 3, 3, 3, -1}) {
        d.send(AppMessage{msg::Scroll{delta}});
        seen.push_back(gov(d).scroll);
    }
    using O = std::optional<std::uint64_t>;
    EXPECT_EQ(seen, (std::vector<O>{8, 5, 2, 0, 0, 3, 6, 9, std::nullopt, 10}));
    // A smaller extent pulls a stored offset back.
    d.send(AppMessage{msg::TranscriptExtent{4, 4, {}}});
    EXPECT_EQ(gov(d).scroll, 4u);
}

Driver dashboard_with_rows() {
    Driver d;
    d.press(ctrl('d'));
    d.event(ev::McpListResult{{McpServerInfo{"fs", "npx", {"-y", "srv"}, true, 3, false, ""}}});
    d.event(ev::AgentListResult{"", {AgentInfo{"coder", "writes", std::nullopt, 4, true}}});
    d.event(ev::SkillListResult{"",
                                {SkillInfo{"lint", "checks", "project", "inline", "p", std::nullopt,
                                           std::nullopt, false}}});
    return d;
}

TEST(Dashboard, ListKeysAndEdges) {
    Driver d;
    d.press(ctrl('d'));
    d.press(KeyCode::Down);
    EXPECT_EQ(dash(d).selected, 0u);
    for (char c : std::string("edr")) {
        d.type(std::string(1, c));
        EXPECT_TRUE(is_none(d.fx));
        EXPECT_FALSE(dash(d).form_open);
    }
    d.type("g");
    EXPECT_EQ(dash(d).status, "No item selected");
    d.type("z");
    EXPECT_TRUE(is_none(d.fx));

    auto e = dashboard_with_rows();
    e.type("2");
    EXPECT_EQ(dash(e).tab, DashboardTab::Agents);
    e.type("g");
    EXPECT_EQ(
        e.ops(),
        (std::vector<EngineOp>{op::SetGovernanceVisibility{ExtensionKind::Agent, "coder", false}}));
    EXPECT_EQ(dash(e).status, "Toggled 'coder' to All Modes");
    e.event(ev::GovernanceVisibilityChanged{ExtensionKind::Agent, "coder", false});
    EXPECT_FALSE(dash(e).agents[0].daily_disabled);
    e.press(KeyCode::Enter);
    EXPECT_EQ(dash(e).detail_text, "📋 Agent: coder\n   Description: writes\n   Model: (default)");
    e.type("d");
    EXPECT_EQ(e.ops(), std::vector<EngineOp>{op::AgentDelete{"coder"}});
    // Reconnect: the same server started anew in its own place (a registration of a known name
    // is refused).
    e.type("1").type("r");
    EXPECT_EQ(e.ops(), (std::vector<EngineOp>{op::McpUpdate{"fs", "npx", {"-y", "srv"}, ""}}));
    // Enter on a server: its command line at once, its tools as the engine lists them.
    e.press(KeyCode::Enter);
    EXPECT_EQ(dash(e).expanded_server, "fs");
    EXPECT_EQ(e.ops(), std::vector<EngineOp>{op::McpListTools{"fs"}});
    e.event(ev::McpToolsResult{"other", {{"x", ""}}});
    EXPECT_FALSE(dash(e).expanded_tools);
    e.event(ev::McpToolsResult{"fs", {{"read_text", ""}}});
    ASSERT_TRUE(dash(e).expanded_tools);
    EXPECT_EQ(dash(e).expanded_tools->size(), 1u);
    e.press(KeyCode::Enter);
    EXPECT_FALSE(dash(e).expanded_server);
}

TEST(Dashboard, FormsSubmitAndCheck) {
    auto d = dashboard_with_rows();
    d.type("+");
    EXPECT_TRUE(dash(d).form_open);
    d.type("x").press(KeyCode::Enter);
    EXPECT_EQ(dash(d).status, "Name and Command are required");
    d.press(KeyCode::Tab).type("node").press(KeyCode::Tab).paste("  a   b ");
    d.press(KeyCode::Tab);
    EXPECT_EQ(dash(d).form_field, 0u);  // three fields on the MCP tab
    d.press(KeyCode::Enter);
    EXPECT_EQ(d.ops(), (std::vector<EngineOp>{op::McpRegister{"x", "node", {"a", "b"}}}));
    EXPECT_EQ(dash(d).status, "Submitting... Name and Command are required");
    EXPECT_FALSE(dash(d).form_open);

    d.type("e").type("2").press(KeyCode::Backspace);  // edit fs, rename to fs2
    dash(d).form_name = "fs2";
    d.press(KeyCode::Enter);
    EXPECT_EQ(d.ops(), (std::vector<EngineOp>{op::McpUpdate{"fs2", "npx", {"-y", "srv"}, "fs"}}));
    d.type("e").press(KeyCode::Enter);  // the name kept: a plain update
    EXPECT_EQ(d.ops(), (std::vector<EngineOp>{op::McpUpdate{"fs", "npx", {"-y", "srv"}}}));

    d.type("3").type("+").type("s").press(KeyCode::Enter);
    EXPECT_EQ(dash(d).status, "Name and Content are required");
    dash(d).form_content = "body";
    d.press(KeyCode::Enter);
    EXPECT_EQ(d.ops(),
              (std::vector<EngineOp>{op::SkillInstall{"s", "", "inline", "body", "user"}}));

    d.type("+");
    dash(d).form_name = "../x";
    dash(d).form_content = "body";
    d.press(KeyCode::Enter);
    EXPECT_TRUE(d.ops().empty());
    EXPECT_TRUE(dash(d).form_open);
}

TEST(Dashboard, EditingAnAgentLoadsItsPromptFirst) {
    auto d = dashboard_with_rows();
    d.type("2").type("e");
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::AgentLoad{"coder"}});
    d.press(KeyCode::Enter);
    EXPECT_TRUE(d.ops().empty());  // an empty prompt would wipe the stored one
    d.event(ev::AgentLoaded{"coder", "writes", "You code.", std::nullopt, std::nullopt});
    EXPECT_EQ(dash(d).form_prompt, "You code.");
    d.press(KeyCode::Enter);
    EXPECT_EQ(d.ops(),
              (std::vector<EngineOp>{op::AgentSave{"coder", "writes", "You code.", "", "coder"}}));
}

TEST(Dashboard, RunsShareTheResultCounterAndInject) {
    auto d = dashboard_with_rows();
    d.press(KeyCode::Esc);
    d.submit("/agent run a");
    d.press(ctrl('d'));
    d.event(ev::AgentListResult{"", {AgentInfo{"coder", "writes", std::nullopt, 4, false}}});
    d.type("2").type("v");
    EXPECT_EQ(dash(d).status, "No agent results yet. Run an agent first with 'r'.");
    d.type("i");
    EXPECT_EQ(dash(d).status,
              "Select a result first: press 'v' to view results, then 'i' to inject.");
    d.type("r").press(KeyCode::Enter);
    EXPECT_EQ(dash(d).status, "Input is empty. Type input for the agent.");
    d.type("go").press(KeyCode::Enter);
    EXPECT_EQ(d.ops(), (std::vector<EngineOp>{op::SpawnAgent{2, "coder", "go"}}));
    // The row is running until the run ends, also across a refresh of the list.
    EXPECT_TRUE(dash(d).agents[0].running);
    d.event(ev::AgentListResult{"", {AgentInfo{"coder", "writes", std::nullopt, 4, false}}});
    EXPECT_TRUE(dash(d).agents[0].running);
    d.event(ev::AgentCompleted{2, "coder", "done", true});
    EXPECT_FALSE(dash(d).agents[0].running);
    d.type("v");
    EXPECT_EQ(dash(d).focus, DashboardFocus::Results);
    d.type("i");
    EXPECT_TRUE(d.fx.empty());
    d.press(KeyCode::Enter);
    EXPECT_EQ(
        d.ops(),
        (std::vector<EngineOp>{op::InjectAgentResult{2, "coder", "#2 coder — Completed\ndone"}}));
    d.press(KeyCode::Esc).press(KeyCode::Esc);
    EXPECT_EQ(d.ready().next_result_num, 3u);
    EXPECT_EQ(d.ready().agent_runs.back().output, "done");
}

// A run started in the conversation or in the background shows its agent running in the
// dashboard until it ends; a background run's number is taken by later runs' counting.
TEST(Dashboard, RunsStartedElsewhereShowTheirAgentRunning) {
    Driver d;
    d.submit("/agent run coder fix it");
    d.press(ctrl('d'));
    d.event(ev::AgentListResult{"",
                                {AgentInfo{"coder", "writes", std::nullopt, 4, false},
                                 AgentInfo{"tester", "tests", std::nullopt, 1, false}}});
    EXPECT_TRUE(dash(d).agents[0].running);
    EXPECT_FALSE(dash(d).agents[1].running);
    d.event(ev::AgentStarted{7, "tester", "in the background"});
    EXPECT_TRUE(dash(d).agents[1].running);
    EXPECT_EQ(dash(d).next_result_num, 8u);
    d.event(ev::AgentCompleted{1, "coder", "done", true});
    EXPECT_FALSE(dash(d).agents[0].running);
    d.event(ev::AgentCompleted{7, "tester", "[Agent error: x]", false});
    EXPECT_FALSE(dash(d).agents[1].running);
}

// A background agent started while the conversation is on screen (idle or answering) is running
// when the dashboard opens afterwards, and stops running when it completes.
TEST(Dashboard, ABackgroundRunStartedBeforeTheDashboardOpensShowsRunning) {
    for (bool streaming : {false, true}) {
        Driver d;
        if (streaming) d.submit("go").event(ev::TextDelta{"answer"});
        d.event(ev::AgentStarted{3, "helper", "in the background"});
        if (streaming) d.event(ev::TextComplete{}).event(ev::TurnCompleted{});
        d.press(ctrl('d'));
        d.event(ev::AgentListResult{"", {AgentInfo{"helper", "helps", std::nullopt, 0, false}}});
        EXPECT_TRUE(dash(d).agents[0].running) << streaming;
        d.event(ev::AgentCompleted{3, "helper", "done", true});
        EXPECT_FALSE(dash(d).agents[0].running) << streaming;
    }
}

TEST(Dashboard, EventsAndLeaving) {
    auto d = dashboard_with_rows();
    d.event(ev::McpRegistered{"fs"});
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::McpList{}});
    EXPECT_EQ(dash(d).status, "MCP server 'fs' registered");
    d.event(ev::SkillDeleted{"lint"});
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::SkillList{}});
    d.paste("ignored");
    EXPECT_TRUE(is_none(d.fx));
    d.type("q");
    EXPECT_EQ(d.ready().transcript.cells.size(), 1u);

    // A dashboard opened while a turn runs never quits on Ctrl+C; Esc returns to the turn.
    Driver t;
    t.submit("hello");
    ASSERT_NE(t.st.as<StreamingState>(), nullptr);
    t.press(ctrl('d'));
    ASSERT_NE(t.st.as<DashboardState>(), nullptr);
    t.press(ctrl('c'));
    for (const auto& e : t.fx) EXPECT_FALSE(std::holds_alternative<effect::Quit>(e));
    t.press(KeyCode::Esc);
    EXPECT_NE(t.st.as<StreamingState>(), nullptr);

    Driver w;
    w.submit("/agent new").event(ev::McpListResult{{}});
    EXPECT_TRUE(w.fx.empty());
    w.paste("x");
    EXPECT_TRUE(w.fx.empty());
    w.send(AppMessage{msg::Resize{80, 24}});
    EXPECT_TRUE(is_none(w.fx));
}

}  // namespace
}  // namespace zv::app_state
