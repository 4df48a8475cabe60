// Whole turns against a scripted in-process provider: event order, approval, rejection, cancel
// at every waiting point, retries, argument failures, the offered-tool rule, the tool-turn limit,
// budgets, and the operation loop's own commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "../engine_fixture.hpp"
#include "llm/anthropic_wire.hpp"
#include "llm/openai_wire.hpp"
#include "persistence/actor.hpp"
#include "persistence/sqlite.hpp"
#include "runtime/utf8.hpp"
#include "support/temp_dir.hpp"

namespace zv::core::test {
namespace {

namespace op = types::op;
namespace ev = types::ev;
using types::InteractionMode;

// Every assistant message with calls is followed by one result per call.
void expect_valid_history(const std::vector<llm::ChatMessage>& history) {
    for (std::size_t i = 0; i < history.size(); ++i) {
        if (!history[i].tool_calls) continue;
        std::set<std::string> want, got;
        for (const auto& c : *history[i].tool_calls) want.insert(c.id);
        for (std::size_t j = i + 1; j < history.size() && history[j].role == llm::ChatRole::Tool;
             ++j)
            got.insert(*history[j].tool_call_id);
        EXPECT_EQ(want, got) << "calls of message " << i << " without results";
    }
}

// Makes the store's own file refuse new turns as a full disk does (`on`), or allow them again.
void refuse_turns(const std::filesystem::path& db, bool on) {
    auto conn = persistence::Db::open(db.string());
    ASSERT_TRUE(conn.ok());
    // The store may be writing (its retry of the refused turns) at that moment.
    ASSERT_TRUE((*conn)->exec("PRAGMA busy_timeout = 10000").ok());
    auto done = (*conn)->exec(on ? "CREATE TRIGGER refuse BEFORE INSERT ON turns BEGIN SELECT "
                                   "RAISE(ABORT, 'database or disk is full'); END"
                                 : "DROP TRIGGER refuse");
    ASSERT_TRUE(done.ok()) << done.error();
}

TEST(EngineTurn, TextAnswerEventsAndHistory) {
    EngineHarness h;
    h.provider->push(
        {{llm::TextDelta{"Hel"}, llm::TextDelta{"lo"}, llm::Usage{10, 2}, llm::Done{}}});
    h.start();
    EXPECT_TRUE(std::holds_alternative<ev::ScopeInfo>(h.next()));
    h.send(op::SubmitPrompt{"say hello please", InteractionMode::Act});
    h.until<ev::TurnCompleted>();
    // The compaction step measures twice when nothing needs compacting. The answer's pieces
    // reach the interface as one text delta or as several in a row (gathered by the frame).
    h.log.erase(
        std::unique(h.log.begin(), h.log.end(),
                    [](const auto& a, const auto& b) { return a == b && a == "TextDelta"; }),
        h.log.end());
    std::vector<std::string> want = {"ScopeInfo",    "TurnStarted",    "StatusUpdate",
                                     "StatusUpdate", "ContextMetrics", "ContextMetrics",
                                     "StatusUpdate", "TextDelta",      "UsageReport",
                                     "TextComplete", "TurnCompleted"};
    EXPECT_EQ(h.log, want);
    h.stop();
    ASSERT_EQ(h.engine->messages.size(), 2u);
    EXPECT_EQ(h.engine->messages[1].content, "Hello");
    EXPECT_EQ(h.engine->turn_seq, 2u);
    EXPECT_EQ(h.engine->session_input_tokens, 10u);
    auto req = h.provider->requests().at(0);
    EXPECT_TRUE(req.system_prompt->starts_with("You are Zorvinta"));
    EXPECT_NE(req.scope_prompt->find(h.tmp.path().string()), std::string::npos);
}

// A folder whose name is not UTF-8 reaches the model mended, as a message's text is: every
// request can still be written, on both wires.
TEST(EngineTurn, AWorkingFolderNamedInOtherBytesStillMakesARequest) {
    zv::test::TempDir parent;
    const auto bad = parent.path() /
                     "bad\xff"
                     "dir";
    std::filesystem::create_directories(bad);
    EngineHarness h([&](EngineSetup& s) { s.workspace = bad; });
    h.provider->push({{llm::TextDelta{"ok"}, llm::Done{}}});
    h.start();
    h.send(op::SubmitPrompt{"hello", InteractionMode::Act});
    h.until<ev::TurnCompleted>();
    h.stop();
    auto req = h.provider->requests().at(0);
    req.context_prompt =
        "facts of bad\xff"
        "dir";
    for (const auto& body : {llm::anthropic::write_request(req), llm::openai::write_request(req)}) {
        ASSERT_TRUE(body) << body.error();
        EXPECT_TRUE(is_valid_utf8(*body));
        EXPECT_NE(body->find("bad\xEF\xBF\xBD"
                             "dir"),
                  std::string::npos);
        EXPECT_EQ(body->find("\xff"), std::string::npos);
    }
}

TEST(EngineTurn, TheFinalAnswersStopReasonReachesTextComplete) {
    EngineHarness h;
    // A refusal with no text; then a round ended for its (refused) call, whose reason must not
    // outlive that round.
    h.provider->push({{llm::Usage{5, 0}, llm::Done{"refusal"}}});
    h.provider->push({{call_delta("c1", "no_such_tool", "{}"), llm::Done{"tool_calls"}}});
    h.provider->push({{llm::Done{}}});
    h.start();
    h.send(op::SubmitPrompt{"say something bad", InteractionMode::Act});
    EXPECT_EQ(h.until<ev::TextComplete>().stop_reason, "refusal");
    h.until<ev::TurnCompleted>();
    h.send(op::SubmitPrompt{"call a tool then stop", InteractionMode::Act});
    EXPECT_EQ(h.until<ev::TextComplete>().stop_reason, std::nullopt);
    h.until<ev::TurnCompleted>();
    h.stop();
    EXPECT_EQ(h.engine->messages.size(), 4u);  // no empty assistant message stored
}

TEST(EngineTurn, ApprovedWriteRunsAndRejectedOneDoesNot) {
    EngineHarness h;
    auto target = (h.tmp.path() / "out.txt").string();
    auto args = nlohmann::json({{"path", "out.txt"}, {"content", "written"}}).dump();
    h.provider->push({{call_delta("c1", "write_file", args), llm::Done{}}});
    h.provider->push({{llm::TextDelta{"done"}, llm::Done{}}});
    h.provider->push({{call_delta("c2", "write_file",
                                  nlohmann::json({{"path", "no.txt"}, {"content", "x"}}).dump()),
                       llm::Done{}}});
    h.provider->push({{llm::TextDelta{"ok, stopped"}, llm::Done{}}});
    h.start();

    h.send(op::SubmitPrompt{"write the file", InteractionMode::Act});
    auto announced = h.until<ev::ToolCallReceived>();
    EXPECT_EQ(announced.tool_input.get()["path"], target);  // resolved against the workspace
    h.until<ev::ToolAwaitingApproval>();
    h.send(op::ApproveToolCalls{});
    auto result = h.until<ev::ToolExecutionResult>();
    EXPECT_EQ(result.tool_id, "c1");
    h.until<ev::TurnCompleted>();
    EXPECT_EQ(zv::test::read_file(target), "written");

    h.send(op::SubmitPrompt{"write another", InteractionMode::Act});
    h.until<ev::ToolAwaitingApproval>();
    h.send(op::RejectToolCalls{});
    h.until<ev::TurnCompleted>();
    h.stop();
    EXPECT_FALSE(std::filesystem::exists(h.tmp.path() / "no.txt"));
    auto last = h.provider->requests().back().messages.back();
    EXPECT_EQ(last.role, llm::ChatRole::Tool);
    EXPECT_TRUE(last.content.starts_with("User rejected this tool call."));
    expect_valid_history(h.engine->messages);
}

TEST(EngineTurn, CancelWhileStreamingEndsTheTurnWithoutTheAnswer) {
    EngineHarness h;
    h.provider->push({{}, std::nullopt, /*stall=*/true});
    h.start();
    h.send(op::SubmitPrompt{"think hard about it", InteractionMode::Yolo});
    h.until<ev::YoloRunning>();
    h.until<ev::ContextMetrics>();
    // A switch reaches the engine during a turn; while YOLO runs it is refused, and said so.
    h.send(op::SetMode{InteractionMode::Ask});
    EXPECT_TRUE(h.until<ev::YoloRunning>().locked);
    h.send(op::ListModels{});  // any other command: busy, not lost in silence
    auto busy = h.until<ev::StatusUpdate>();
    while (busy.message == "Thinking...") busy = h.until<ev::StatusUpdate>();
    EXPECT_EQ(busy.message, "Engine is busy processing. Try again after current turn completes.");
    h.send(op::Cancel{});
    h.until<ev::TurnCompleted>();
    auto unlock = h.until<ev::YoloRunning>();
    EXPECT_FALSE(unlock.locked);
    EXPECT_FALSE(h.saw("TextComplete"));
    h.stop();
    EXPECT_EQ(h.engine->messages.size(), 1u);
    EXPECT_FALSE(h.engine->yolo_running);
}

TEST(EngineTurn, CancelDuringAToolGivesEveryCallAResult) {
    EngineHarness h;
    h.provider->push(
        {{call_delta("b1", "block", "{}", 0),
          call_delta("w1", "write_file", R"({"path":"new.txt","content":"x"})", 1), llm::Done{}}});
    h.provider->push({{llm::TextDelta{"next turn"}, llm::Done{}}});
    h.start();
    h.send(op::SubmitPrompt{"run the blocking tool", InteractionMode::Yolo});
    h.blocking->started.wait_for(std::chrono::seconds(20));
    h.send(op::Cancel{});
    h.until<ev::TurnCompleted>();
    h.send(op::SubmitPrompt{"and now?", InteractionMode::Yolo});
    h.until<ev::TurnCompleted>();
    h.stop();
    expect_valid_history(h.engine->messages);
    // The cancelled turn's answer was not kept: the next request carries neither its calls nor
    // their results, only its prompt.
    auto req = h.provider->requests().back();
    for (const auto& m : req.messages) {
        EXPECT_NE(m.role, llm::ChatRole::Tool) << m.content;
        EXPECT_TRUE(!m.tool_calls || m.tool_calls->empty());
    }
    EXPECT_TRUE(std::any_of(req.messages.begin(), req.messages.end(), [](const auto& m) {
        return m.role == llm::ChatRole::User && m.content == "run the blocking tool";
    }));
}

TEST(EngineTurn, AskUserAnswerAndCancel) {
    EngineHarness h;
    auto q =
        nlohmann::json(
            {{"question", "Which?"}, {"question_type", "choice"}, {"choices", {"a", "b", "c"}}})
            .dump();
    h.provider->push({{call_delta("q1", "ask_user", q), llm::Done{}}});
    h.provider->push({{llm::TextDelta{"thanks"}, llm::Done{}}});
    h.provider->push(
        {{call_delta("q2", "ask_user", q), call_delta("w2", "glob", "{}", 1), llm::Done{}}});
    h.start();
    h.send(op::SubmitPrompt{"ask me something", InteractionMode::Yolo});
    auto question = h.until<ev::AskUserQuestion>();
    EXPECT_EQ(question.choices.size(), 3u);
    h.send(op::AskUserResponse{"other", {types::answer::Text{"x"}, ""}});  // not this question
    h.send(op::AskUserResponse{"q1", {types::answer::Choice{0, "a"}, ""}});
    EXPECT_EQ(h.until<ev::ToolExecutionResult>().result, "用户选择: a (选项 1/3)");
    h.until<ev::TurnCompleted>();

    h.send(op::SubmitPrompt{"ask me again", InteractionMode::Yolo});
    h.until<ev::AskUserQuestion>();
    h.send(op::Cancel{});
    h.until<ev::TurnCompleted>();
    h.stop();
    expect_valid_history(h.engine->messages);
    // The cancelled turn keeps its prompt only.
    EXPECT_EQ(h.engine->messages.back().content, "ask me again");
    EXPECT_EQ(h.engine->messages.back().role, llm::ChatRole::User);
}

TEST(EngineTurn, RateLimitIsRetriedThenTheAnswerArrives) {
    EngineHarness h;
    h.provider->push({{}, llm::LlmError::rate_limited()});
    h.provider->push({{llm::TextDelta{"after retry"}, llm::Done{}}});
    h.start();
    h.send(op::SubmitPrompt{"hello there model", InteractionMode::Act});
    std::vector<std::string> statuses;
    for (;;) {
        auto e = h.next();
        if (auto* s = std::get_if<ev::StatusUpdate>(&e)) statuses.push_back(s->message);
        if (std::holds_alternative<ev::TurnCompleted>(e)) break;
    }
    EXPECT_NE(std::find(statuses.begin(), statuses.end(),
                        "Provider error, retrying in 1s (attempt #1/2)"),
              statuses.end());
    EXPECT_TRUE(h.saw("TextComplete"));
    EXPECT_FALSE(h.saw("Error"));
}

// The wait before a retry counts down on the status line, a second at a time.
TEST(EngineTurn, TheRetryWaitCountsDown) {
    EngineHarness h([](EngineSetup& s) {
        s.timings.retry_delays = {std::chrono::milliseconds(2100), std::chrono::milliseconds(1),
                                  std::chrono::milliseconds(1)};
    });
    h.provider->push({{}, llm::LlmError::rate_limited()});
    h.provider->push({{llm::TextDelta{"after retry"}, llm::Done{}}});
    h.start();
    h.send(op::SubmitPrompt{"hello there model", InteractionMode::Act});
    std::vector<std::string> statuses;
    for (;;) {
        auto e = h.next();
        if (auto* s = std::get_if<ev::StatusUpdate>(&e);
            s && s->message.starts_with("Provider error"))
            statuses.push_back(s->message);
        if (std::holds_alternative<ev::TurnCompleted>(e)) break;
    }
    EXPECT_EQ(statuses,
              (std::vector<std::string>{"Provider error, retrying in 3s (attempt #1/2)",
                                        "Provider error, retrying in 2s (attempt #1/2)",
                                        "Provider error, retrying in 1s (attempt #1/2)"}));
}

TEST(EngineTurn, FailuresThatAreNotRetriedEndTheTurnCleanly) {
    EngineHarness h;
    h.provider->push({{}, llm::LlmError::auth("bad key", "openai")});
    h.start();
    h.send(op::SubmitPrompt{"hello there model", InteractionMode::Yolo});
    auto e = h.until<ev::Error>();
    EXPECT_EQ(e.kind, types::ErrorKind::Authentication);
    EXPECT_FALSE(e.recoverable);
    h.until<ev::TurnCompleted>();
    EXPECT_FALSE(h.until<ev::YoloRunning>().locked);
    // The lock is free: a mode change is accepted again (no refusal event follows).
    h.send(op::SetMode{InteractionMode::Act});
    h.send(op::ListModels{});
    EXPECT_EQ(h.until<ev::ModelList>().active, "test-model");
    EXPECT_EQ(std::count(h.log.begin(), h.log.end(), "YoloRunning"), 2);
}

TEST(EngineTurn, BadArgumentsAndToolsOutsideTheOfferedSet) {
    EngineHarness h;
    h.provider->push({{call_delta("m1", "write_file", "{\"path\": \"x.txt\", \"content\": "),
                       call_delta("p1", "exec_shell", "{\"command\": \"ls\"}", 1),
                       call_delta("u1", "no_such_tool", "{}", 2), llm::Done{}}});
    h.provider->push({{llm::TextDelta{"ok"}, llm::Done{}}});
    h.start();
    h.send(op::SubmitPrompt{"plan the work", InteractionMode::Plan});
    std::map<std::string, std::string> results;
    std::set<std::string> announced;  // calls the interface can show a card for
    for (;;) {
        auto e = h.next();
        if (auto* c = std::get_if<ev::ToolCallReceived>(&e)) announced.insert(c->tool_id);
        if (auto* r = std::get_if<ev::ToolExecutionResult>(&e)) {
            EXPECT_TRUE(announced.count(r->tool_id)) << r->tool_id;
            results[r->tool_id] = r->result;
        }
        if (std::holds_alternative<ev::TurnCompleted>(e)) break;
    }
    h.stop();
    // The refusal names the rule that keeps the tool back.
    EXPECT_EQ(results["p1"],
              "Error: tool 'exec_shell' is not available in Plan mode: it does not allow shell "
              "execution");
    EXPECT_EQ(results["u1"], "Error: unknown tool 'no_such_tool'");
    // Cut-off arguments are completed, but a write never runs on a guess.
    EXPECT_TRUE(
        results["m1"].starts_with("Error: the arguments of this 'write_file' call were "
                                  "cut off"))
        << results["m1"];
    EXPECT_FALSE(std::filesystem::exists(h.tmp.path() / "x.txt"));
}

TEST(EngineTurn, ToolTurnLimitEndsTheTurn) {
    EngineHarness h([](EngineSetup& s) { s.timings.max_tool_turns = 2; });
    for (int i = 0; i < 3; ++i)
        h.provider->push({{call_delta("g" + std::to_string(i), "glob", R"({"pattern":"*.none"})"),
                           llm::Done{}}});
    h.start();
    h.send(op::SubmitPrompt{"search forever", InteractionMode::Yolo});
    std::string last_status;
    for (;;) {
        auto e = h.next();
        if (auto* s = std::get_if<ev::StatusUpdate>(&e)) last_status = s->message;
        if (std::holds_alternative<ev::TurnCompleted>(e)) break;
    }
    EXPECT_EQ(last_status, "Reached maximum tool call turns (2)");
    EXPECT_TRUE(h.saw("TextComplete"));
    EXPECT_EQ(h.provider->requests().size(), 2u);
}

TEST(EngineTurn, BudgetWarnsAndReportsExhaustionAfterModelCalls) {
    EngineHarness h([](EngineSetup& s) { s.model = "anthropic/claude-sonnet-4.5"; });
    h.engine->set_budget(1.0);
    // 3e-6 $ per input token: 280k tokens pass 80 %, a second call passes the cap.
    h.provider->push({{llm::TextDelta{"a"}, llm::Usage{280000, 0}, llm::Done{}}});
    h.provider->push({{llm::TextDelta{"b"}, llm::Usage{100000, 0}, llm::Done{}}});
    h.start();
    h.send(op::SubmitPrompt{"spend a little", InteractionMode::Act});
    auto w = h.until<ev::BudgetWarning>();
    EXPECT_NEAR(w.spent, 0.84, 1e-9);
    h.until<ev::TurnCompleted>();
    h.send(op::SubmitPrompt{"spend some more", InteractionMode::Act});
    auto x = h.until<ev::BudgetExhausted>();
    EXPECT_NEAR(x.spent, 1.14, 1e-9);
    EXPECT_EQ(x.cap, 1.0);
    h.until<ev::TurnCompleted>();
}

// Turns the disk refuses are kept in order and saved once it allows again: at the next save or
// on the retry timer, with one line in the transcript when saving stops and one when it is back.
TEST(EngineTurn, UnsavedTurnsAreKeptAndSavedWhenTheStoreAllows) {
    using namespace std::chrono_literals;
    zv::test::TempDir tmp;
    auto db = tmp.path() / "sessions.db";
    auto store = persistence::start_persistence(db);
    store.tx.send(persistence::msg::CreateSession{"s1", tmp.path().string(), "test-model", "openai",
                                                  std::nullopt, "normal"});
    ASSERT_TRUE(persistence::ask(store.tx, persistence::msg::LoadTurns{"s1", {}}, 10s));
    auto refuse = [&](bool on) { refuse_turns(db, on); };
    {
        EngineHarness h([&](EngineSetup& s) {
            s.persist_tx = store.tx;
            s.session_id = "s1";
            s.timings.save_retry_interval = 300ms;
        });
        h.start();
        refuse(true);
        h.provider->push({{llm::TextDelta{"one"}, llm::Done{}}});
        h.send(op::SubmitPrompt{"first", InteractionMode::Act});
        auto lost = h.until<ev::EventsResult>();
        EXPECT_TRUE(lost.output.starts_with("This conversation could not be saved: "))
            << lost.output;
        EXPECT_NE(lost.output.find("database or disk is full"), std::string::npos);
        EXPECT_TRUE(lost.output.ends_with(". It will be saved when the disk allows."));
        h.until<ev::TurnCompleted>();
        h.provider->push({{llm::TextDelta{"two"}, llm::Done{}}});
        h.send(op::SubmitPrompt{"second", InteractionMode::Act});
        h.until<ev::TurnCompleted>();
        EXPECT_EQ(std::count(h.log.begin(), h.log.end(), "EventsResult"), 1);

        refuse(false);
        EXPECT_EQ(h.until<ev::EventsResult>().output, "Saved.");  // on the timer
        auto turns = persistence::ask(store.tx, persistence::msg::LoadTurns{"s1", {}}, 10s);
        ASSERT_TRUE(turns);
        std::vector<std::string> contents;
        for (const auto& t : *turns) contents.push_back(t.content);
        EXPECT_EQ(contents, (std::vector<std::string>{"first", "one", "second", "two"}));
    }
}

// Before the quit question the engine tries the waiting turns at once, not at the next timed
// retry, and answers with what is still unsaved: nothing once the disk allows again.
TEST(EngineTurn, SaveNowTriesTheWaitingTurnsAtOnceAndSaysWhatIsLeft) {
    using namespace std::chrono_literals;
    zv::test::TempDir tmp;
    auto db = tmp.path() / "sessions.db";
    auto store = persistence::start_persistence(db);
    store.tx.send(persistence::msg::CreateSession{"s1", tmp.path().string(), "test-model", "openai",
                                                  std::nullopt, "normal"});
    ASSERT_TRUE(persistence::ask(store.tx, persistence::msg::LoadTurns{"s1", {}}, 10s));
    auto refuse = [&](bool on) { refuse_turns(db, on); };
    EngineHarness h([&](EngineSetup& s) {
        s.persist_tx = store.tx;
        s.session_id = "s1";
        s.timings.save_retry_interval = 1h;  // no timed retry within the test
    });
    h.start();
    refuse(true);
    h.provider->push({{llm::TextDelta{"one"}, llm::Done{}}});
    h.send(op::SubmitPrompt{"first", InteractionMode::Act});
    h.until<ev::TurnCompleted>();
    // Still refused: the answer counts both turns (the turn's own reports may come first).
    h.send(op::SaveNow{});
    ev::UnsavedTurns u;
    do u = h.until<ev::UnsavedTurns>();
    while (u.count != 2 && !HasFailure());
    refuse(false);
    // Freed: the answer comes at once (the timed retry is an hour away) and counts none.
    h.send(op::SaveNow{});
    do u = h.until<ev::UnsavedTurns>();
    while (u.count != 0 && !HasFailure());
    auto turns = persistence::ask(store.tx, persistence::msg::LoadTurns{"s1", {}}, 10s);
    ASSERT_TRUE(turns);
    EXPECT_EQ(turns->size(), 2u);
}

// Another program holds the database's write lock past the store's busy time-out while a turn
// completes: the store's late refusal is still heard, said once as a lock, and the turns are saved
// in order once the lock is let go.
TEST(EngineTurn, ATurnRefusedLateByALockedDatabaseIsKeptAndSaved) {
    using namespace std::chrono_literals;
    zv::test::TempDir tmp;
    auto db = tmp.path() / "sessions.db";
    auto store = persistence::start_persistence(db);
    store.tx.send(persistence::msg::CreateSession{"s1", tmp.path().string(), "test-model", "openai",
                                                  std::nullopt, "normal"});
    ASSERT_TRUE(persistence::ask(store.tx, persistence::msg::LoadTurns{"s1", {}}, 10s));
    auto other = persistence::Db::open(db.string());
    ASSERT_TRUE(other.ok());
    {
        EngineHarness h([&](EngineSetup& s) {
            s.persist_tx = store.tx;
            s.session_id = "s1";
            s.timings.save_retry_interval = 300ms;
        });
        h.engine->memory_enabled = false;
        h.start();
        ASSERT_TRUE((*other)->exec("BEGIN IMMEDIATE").ok());
        h.provider->push({{llm::TextDelta{"one"}, llm::Done{}}});
        h.send(op::SubmitPrompt{"first", InteractionMode::Act});
        h.until<ev::TurnCompleted>();
        h.provider->push({{llm::TextDelta{"two"}, llm::Done{}}});
        h.send(op::SubmitPrompt{"second", InteractionMode::Act});
        auto lost = h.until<ev::EventsResult>();
        EXPECT_EQ(lost.output,
                  "This conversation could not be saved: the database is locked by another "
                  "program; retrying.");
        ASSERT_TRUE((*other)->exec("COMMIT").ok());
        EXPECT_EQ(h.until<ev::EventsResult>().output, "Saved.");
        EXPECT_EQ(std::count(h.log.begin(), h.log.end(), "EventsResult"), 2);
        auto turns = persistence::ask(store.tx, persistence::msg::LoadTurns{"s1", {}}, 10s);
        ASSERT_TRUE(turns);
        std::vector<std::string> contents;
        for (const auto& t : *turns) contents.push_back(t.content);
        EXPECT_EQ(contents, (std::vector<std::string>{"first", "one", "second", "two"}));
    }
}

TEST(EngineLoop, CommandsOutsideATurn) {
    EngineHarness h;
    h.start();
    h.next();  // ScopeInfo
    h.send(op::SwitchModel{"other-model"});
    EXPECT_EQ(h.until<ev::ModelSwitched>().model, "other-model");
    h.send(op::SetCompactThreshold{1.5});
    EXPECT_DOUBLE_EQ(h.until<ev::CompactThresholdChanged>().threshold, 0.99);
    h.send(op::SetCompactThreshold{std::nan("")});  // ignored: no event
    h.send(op::AgentUsageReport{1000, 200, "unknown-model", "sub_agent"});
    h.send(op::AgentUsageReport{1000, 200, "unknown-model", ""});
    h.until<ev::UsageReport>();
    auto second = h.until<ev::UsageReport>();
    EXPECT_EQ(second.session_input, 2000u);
    EXPECT_EQ(second.turn_output, 200u);
    EXPECT_FALSE(second.cost_usd.has_value());
    h.send(op::PersonaList{});
    EXPECT_EQ(h.until<ev::PersonaListResult>().personas.back().id, "coder");
    h.send(op::ApproveToolCalls{});
    h.send(op::Cancel{});
    h.send(op::GetScope{});
    EXPECT_EQ(h.until<ev::ScopeInfo>().paths.front(), h.tmp.path().string());
    h.stop();
    EXPECT_EQ(h.engine->call_count, 2u);
}

}  // namespace
}  // namespace zv::core::test
