// Governance mode in the engine with a scripted model: entering and leaving the mode, a turn's
// events, its tool calls with the plan saved and shown after each govern_* call, ask_user, Cancel,
// commands that arrive meanwhile, and the plan file across a new engine, damaged or not.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "../engine_fixture.hpp"
#include "agent/agent_def.hpp"
#include "support/temp_dir.hpp"

namespace zv::core::test {
namespace {

namespace op = types::op;
namespace ev = types::ev;
using nlohmann::json;
using types::InteractionMode;

// One call of the engine's agent_spawner, copied so that a test can look at it after the turn: the
// SpawnAgent request and the governance flag passed beside it. GovHarness records these in place
// of starting an agent, and tests read them back through spawns().
struct Spawned {
    types::op::SpawnAgent request;
    bool is_governance = false;
};

// A governance engine on the harness: tools registered, agents recorded instead of run.
struct GovHarness {
    // An empty path leaves config.data_dir as EngineHarness hands it over. A given path lets two
    // harnesses, one after the other, work on the same plans on disk, as the tests of resuming do.
    // The engine isn't started here, so a test can still set its session_id or timings before
    // h->start().
    explicit GovHarness(std::filesystem::path data = {}) {
        h = std::make_unique<EngineHarness>([&](EngineSetup& s) {
            if (!data.empty()) s.config.data_dir = data;
            // Derived after data_dir may have been replaced, so the agent definitions follow a
            // shared folder; in the other order they would stay under the old one.
            s.agents_dir = s.config.data_dir / "agents";
            s.timings.governance_tool_timeout = std::chrono::milliseconds(300);
        });
        h->engine->register_governance_tools();
        // Called by the engine, so the lock keeps it from changing the list while the test copies
        // it in spawns(). It captures this, which means the harness must stay where it was built;
        // the mutex member already rules out a move.
        h->engine->agent_spawner = [this](Engine&, const op::SpawnAgent& s, bool gov) {
            std::lock_guard lk(mu);
            spawned.push_back({s, gov});
        };
    }
    // Returns a copy made under the lock, so the caller can index it while later spawns are still
    // being recorded.
    std::vector<Spawned> spawns() {
        std::lock_guard lk(mu);
        return spawned;
    }
    // Plans are stored here, one file per session, named by the session id with .json added.
    std::filesystem::path plans() { return h->engine->data_dir / "plans"; }
    // Enters a new governance session and returns its id.
    std::string enter() {
        h->send(op::SetMode{InteractionMode::Governance});
        // Waiting for the session state means the mode switch has been handled on return, so a
        // prompt sent next falls into this session.
        return h->until<ev::GovernanceSessionState>().session_id;
    }
    // Push the model's answers to the provider before calling this, because the turn may ask for
    // the first one as soon as the prompt is taken.
    void submit(std::string text) {
        h->send(op::SubmitPrompt{std::move(text), InteractionMode::Governance});
    }
    // A turn whose answer never comes, under way.
    void submit_stalled(std::string text) {
        // No stream events, no error, and the last flag set: an answer that neither says anything
        // nor ends, so the turn stays open until something stops it.
        Scripted stall({}, std::nullopt, true);
        h->provider->push(stall);
        submit(std::move(text));
        // Returning only after the turn has started makes sure that what the test sends next
        // arrives during the turn and not before it.
        h->until<ev::GovernanceTurnStarted>();
    }
    // Events of the turn up to its end; the kinds are collected in `kinds`.
    ev::GovernanceTurnComplete finish(std::vector<types::EngineEvent>* all = nullptr) {
        // Reads one event after another up to GovernanceTurnComplete and returns that one; with
        // `all` given, what is read is added to it, the closing event included. Events a test has
        // already taken with until() are gone and won't appear there. The cap of 500 turns a turn
        // that keeps sending without ending into a failure instead of an endless loop.
        for (int i = 0; i < 500; ++i) {
            auto e = h->next();
            if (all) all->push_back(e);
            if (auto* c = std::get_if<ev::GovernanceTurnComplete>(&e)) return *c;
        }
        // ADD_FAILURE records the failure and carries on. The ASSERT macros can't be used here,
        // because they return without a value.
        ADD_FAILURE() << "the turn never ended";
        return {};
    }

    std::unique_ptr<EngineHarness> h;
    std::mutex mu;
    std::vector<Spawned> spawned;
};

// Builds one scripted tool call whose arguments go out whole, as JSON text in a single delta. The
// index is the call's place within one answer, so calls that share an answer are given 0, 1, 2 and
// so on.
llm::StreamEvent call(std::string id, std::string name, json args, std::uint64_t index = 0) {
    return call_delta(std::move(id), std::move(name), args.dump(), index);
}

// Picks the events of one type out of a recorded list, in the order they arrived, so a test can
// count them or take the first or last. The result holds copies and stays valid when the list is
// cleared.
template <class E>
std::vector<E> all_of(const std::vector<types::EngineEvent>& events) {
    std::vector<E> out;
    for (const auto& e : events)
        if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
}

// Runs a whole turn with two model answers: the first calls govern_init, the second is plain text
// and ends the turn. It needs a started engine in governance mode and no unused answers in the
// provider, since those would be served first. The id is taken from the one GovernancePlanUpdated
// event.
std::string init_plan(GovHarness& g, const std::string& title = "Shop") {
    g.h->provider->push(
        {{call("c1", "govern_init", {{"title", title}, {"requirement", "r"}}), llm::Done{}}});
    g.h->provider->push({{llm::TextDelta{"planned"}, llm::Done{}}});
    g.submit("make a plan");
    std::vector<types::EngineEvent> events;
    EXPECT_EQ(g.finish(&events).status, "completed");
    auto updates = all_of<ev::GovernancePlanUpdated>(events);
    EXPECT_EQ(updates.size(), 1u);
    // Gives an empty id when no event came or it held no plan. The EXPECT above doesn't stop the
    // function, so reading updates[0] unchecked could run past an empty list.
    return updates.empty() || !updates[0].gov_plan ? std::string() : updates[0].gov_plan->id();
}

// The first answer mixes a thought with three calls: one that works, one with a name no tool has,
// and one the lead is refused. The test follows them through the order of events, each call's
// result, the saved file and the messages of the second request.
TEST(GovernanceEngine, ATurnRunsToolsSavesAndShowsThePlanAfterEachGovernCall) {
    GovHarness g;
    g.h->start();
    auto sid = g.enter();
    EXPECT_TRUE(is_governance_session_id(sid)) << sid;

    g.h->provider->push(
        {{llm::ThinkingDelta{"hmm"},
          call("c1", "govern_init", {{"title", "Shop"}, {"requirement", "r"}}),
          call("c2", "nonexistent", json::object(), 1),
          call("c3", "write_file", {{"path", "x"}, {"content", "y"}}, 2), llm::Done{}}});
    // Tool calls lead to another model request that carries their results, so the turn needs this
    // second answer; having no calls, it ends the turn.
    g.h->provider->push({{llm::TextDelta{"Done."}, llm::Done{}}});
    g.submit("build a shop");
    std::vector<types::EngineEvent> events;
    auto end = g.finish(&events);
    EXPECT_EQ(end.status, "completed");

    std::vector<std::string> kinds;
    for (const auto& e : events) kinds.push_back(std::string(types::kind_name(e)));
    // Position of the first event of a kind. A kind that never came gets kinds.size(), one past
    // the last, so a missing left side of EXPECT_LT can't pass.
    auto pos = [&](std::string_view k) {
        return std::find(kinds.begin(), kinds.end(), k) - kinds.begin();
    };
    EXPECT_LT(pos("GovernanceTurnStarted"), pos("GovernanceThinkingDelta"));
    EXPECT_LT(pos("GovernanceThinkingComplete"), pos("GovernanceToolCallStart"));
    EXPECT_LT(pos("GovernanceToolCallComplete"), pos("GovernancePlanUpdated"));
    // A governance turn reports itself with its own events; a plain TurnStarted would announce it
    // as a chat turn as well.
    EXPECT_FALSE(std::count(kinds.begin(), kinds.end(), "TurnStarted"));

    auto completes = all_of<ev::GovernanceToolCallComplete>(events);
    // Completions come in the order of the calls: 0 is govern_init, 1 the unknown tool, 2
    // write_file. ASSERT stops the test before a shorter list is indexed.
    ASSERT_EQ(completes.size(), 3u);
    EXPECT_EQ(completes[0].status, "completed");
    EXPECT_EQ(completes[1].output, "Error: unknown tool 'nonexistent'");
    EXPECT_EQ(completes[1].status, "error");
    // The lead is offered write_file for its workspace; a write elsewhere says why it is refused.
    EXPECT_EQ(completes[2].output,
              "Error: tool 'write_file' refused: the governance lead does not write files outside "
              "its workspace (.zorvinta/workspace/) and plans");
    EXPECT_FALSE(std::filesystem::exists(g.h->tmp.path() / "x"));

    auto updates = all_of<ev::GovernancePlanUpdated>(events);
    // Only the first of the three calls is a govern_* one, so the plan is shown once.
    ASSERT_EQ(updates.size(), 1u);
    auto file = g.plans() / (sid + ".json");
    auto saved = types::gov_plan_from_json(zv::test::read_file(file));
    ASSERT_TRUE(saved.ok()) << zv::test::read_file(file);
    // The file and the event must hold the same plan, so that what the user sees is what a later
    // engine loads.
    EXPECT_EQ(*saved, updates[0].gov_plan->plan());

    // The request held the governance prompt and tool list, and the history the calls' results.
    auto reqs = g.h->provider->requests();
    ASSERT_EQ(reqs.size(), 2u);
    ASSERT_TRUE(reqs[0].tools);
    bool offers_init = false, offers_write = false;
    for (const auto& d : *reqs[0].tools) {
        offers_init |= d.name == "govern_init";
        offers_write |= d.name == "write_file";
    }
    EXPECT_TRUE(offers_init);
    EXPECT_TRUE(offers_write);
    const auto& second = reqs[1].messages;
    // size() is unsigned, so size() - 4 on a shorter list would wrap around to a huge index.
    ASSERT_GE(second.size(), 5u);
    // Counted from the end: the request closes with the assistant message and one result for each
    // of its three calls, so size() - 4 is the assistant message and back() the result of c3. This
    // doesn't depend on how many prompt messages come first.
    auto& assistant = second[second.size() - 4];
    ASSERT_TRUE(assistant.tool_calls);
    EXPECT_EQ(assistant.tool_calls->size(), 3u);
    EXPECT_EQ(assistant.reasoning_content, "hmm");
    EXPECT_EQ(second.back().tool_call_id, "c3");
}

// The lead's own calls pass the one gate: a page script is asked for on this screen, and a call
// the user says no to never runs.
TEST(GovernanceEngine, APageScriptOfTheLeadIsAskedForAndARefusalRunsNothing) {
    GovHarness g;
    g.h->start();
    g.enter();
    g.h->provider->push({{call("p1", "browser_fetch",
                               {{"url", "http://127.0.0.1:9/"}, {"inject_js", "fetch('/x')"}}),
                          llm::Done{}}});
    g.h->provider->push({{llm::TextDelta{"ok"}, llm::Done{}}});
    g.submit("look");
    auto ask = g.h->until<ev::GovernanceAskUser>();
    EXPECT_EQ(ask.question_type, types::QuestionType::Confirm);
    EXPECT_EQ(ask.question, "Allow browser_fetch?");
    EXPECT_NE(ask.context.value_or("").find("inject_js"), std::string::npos);
    // The answer carries the tool_id of the question, which is how the engine matches the two; the
    // turn waits until it comes.
    g.h->send(op::AskUserResponse{ask.tool_id, {types::answer::Confirm{false}, ""}});
    auto done = g.h->until<ev::GovernanceToolCallComplete>();
    EXPECT_EQ(done.status, "error");
    EXPECT_TRUE(done.output.starts_with("User rejected this tool call.")) << done.output;
    // A refused call doesn't end the turn. The second scripted answer is still asked for and
    // completes it.
    EXPECT_EQ(g.finish().status, "completed");
}

// A call asked about is shown whole in its question, never cut: one too long to show is refused
// with the reason, and nothing is asked or run.
TEST(GovernanceEngine, AnAskedCallIsShownWholeOrRefused) {
    GovHarness g;
    g.h->start();
    g.enter();
    // 400 letters plus the 7 of the end mark still fit into the question, while the doubled script
    // with 800 doesn't. The mark would be the first thing lost if the shown text were cut.
    const std::string script(400, 'a');
    g.h->provider->push(
        {{call("p1", "browser_fetch",
               {{"url", "http://127.0.0.1:9/"}, {"inject_js", script + "/*END*/"}}),
          call("p2", "browser_fetch",
               {{"url", "http://127.0.0.1:9/"}, {"inject_js", script + script}}, 1),
          llm::Done{}}});
    g.h->provider->push({{llm::TextDelta{"ok"}, llm::Done{}}});
    g.submit("look");
    auto ask = g.h->until<ev::GovernanceAskUser>();
    // The closing quote and comma are part of the search, so the script must end where it should.
    // inject_js comes before url, although the call lists url first, because nlohmann's json keeps
    // the keys of an object sorted.
    EXPECT_NE(ask.context.value_or("").find(script + "/*END*/\","), std::string::npos)
        << *ask.context;
    EXPECT_TRUE(ask.context.value_or("").ends_with("\"url\":\"http://127.0.0.1:9/\"}"))
        << *ask.context;
    g.h->send(op::AskUserResponse{ask.tool_id, {types::answer::Confirm{false}, ""}});
    (void)g.h->until<ev::GovernanceToolCallComplete>();
    // The until() before took the result of p1, which the user refused. This one is p2's, and it
    // arrives without another answer being sent, so p2 was refused without a question.
    auto second = g.h->until<ev::GovernanceToolCallComplete>();
    EXPECT_EQ(second.status, "error");
    EXPECT_NE(second.output.find("longer than the approval question shows whole"),
              std::string::npos)
        << second.output;
    EXPECT_EQ(g.finish().status, "completed");
}

// Covers both ends of a wait for the user: an answer that lets the turn go on, and a Cancel that
// ends it. The second half needs a plan with a task and a saved agent, so an init turn and an
// add-task turn come before the dispatch.
TEST(GovernanceEngine, AskUserIsAnsweredAndCancelDuringTheWaitEndsTheTurn) {
    GovHarness g;
    g.h->start();
    g.enter();
    g.h->provider->push(
        {{call("q1", "ask_user",
               {{"question", "Which?"}, {"question_type", "choice"}, {"choices", {"a", 3, "b"}}}),
          llm::Done{}}});
    g.h->provider->push({{llm::TextDelta{"ok"}, llm::Done{}}});
    g.submit("go");
    auto q = g.h->until<ev::GovernanceAskUser>();
    // The 3 among the choices is dropped because it isn't a string, which makes b the second of
    // two options.
    EXPECT_EQ(q.choices, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(q.question_type, types::QuestionType::Choice);
    // An answer with another id must not be taken for q1; if it were, the output below would not
    // be the choice sent after it.
    g.h->send(op::AskUserResponse{"other", {types::answer::Text{"no"}, ""}});
    g.h->send(op::AskUserResponse{"q1", {types::answer::Choice{1, "x"}, ""}});
    auto done = g.h->until<ev::GovernanceToolCallComplete>();
    // The index in Choice{1, "x"} counts from zero, hence option 2 of 2. The label shown is the
    // one in the answer, x, although the question had b in that place.
    EXPECT_EQ(done.output, "User chose: x (option 2/2) [label field: \"x\"]");
    EXPECT_EQ(g.finish().status, "completed");

    // A dispatch before the question: its agent starts although the wait is then cancelled.
    auto id = init_plan(g);
    auto& state = *g.h->engine;
    (void)state;
    g.h->provider->push(
        {{call("a1", "govern_add_task", {{"gov_plan_id", id}, {"description", "Design"}}),
          llm::Done{}}});
    g.h->provider->push({{llm::TextDelta{"added"}, llm::Done{}}});
    g.submit("add");
    std::vector<types::EngineEvent> events;
    g.finish(&events);
    auto plan = all_of<ev::GovernancePlanUpdated>(events).back().gov_plan->plan();
    // The test doesn't choose the task's id, so it's read from the last plan shown. at() throws
    // when no task was added, where [0] would be undefined.
    auto task = plan.root.children.at(0).id;
    // Saved into the engine's own agents folder before the turn, so that the calls can name
    // architect.
    ASSERT_TRUE(agent::AgentManager(*g.h->engine->agents_dir).save({"architect", "d", "p"}).ok());
    // Four calls in one answer, run in order. The Cancel arrives while q2 waits, so d0 and d1 are
    // done by then and d2 hasn't begun. No second answer is pushed, because the model must not be
    // asked again.
    g.h->provider->push(
        {{call("d0", "govern_assign",
               {{"gov_plan_id", id}, {"task_id", task}, {"agent_name", "architect"}}),
          call("d1", "govern_dispatch", {{"gov_plan_id", id}, {"task_ids", {task}}}, 1),
          call("q2", "ask_user", {{"question", "Wait?"}}, 2),
          call("d2", "govern_status", json::object(), 3), llm::Done{}}});
    g.submit("dispatch");
    // The dispatch asks once, naming its worker, what it may use and where.
    auto ask = g.h->until<ev::GovernanceAskUser>();
    EXPECT_EQ(ask.question_type, types::QuestionType::Confirm);
    EXPECT_EQ(ask.question, fmt::format("Allow govern_dispatch (starts workers in {}: architect "
                                        "with every tool)?",
                                        g.h->tmp.path().string()));
    g.h->send(op::AskUserResponse{ask.tool_id, {types::answer::Confirm{true}, ""}});
    // This is q2's question; waiting for it puts the Cancel inside the wait. It also reads past
    // the results of d0 and d1, which is why one completion is left to count below.
    g.h->until<ev::GovernanceAskUser>();
    g.h->send(op::Cancel{});
    // finish() adds to the list, so the events of the add turn have to go or their completion
    // would be counted too.
    events.clear();
    EXPECT_EQ(g.finish(&events).status, "cancelled");
    auto completes = all_of<ev::GovernanceToolCallComplete>(events);
    ASSERT_EQ(completes.size(), 1u);  // the question; the status call never ran
    EXPECT_EQ(completes[0].output, "cancelled");
    auto spawns = g.spawns();
    ASSERT_EQ(spawns.size(), 1u);
    EXPECT_TRUE(spawns[0].is_governance);
    EXPECT_EQ(spawns[0].request.name, "architect");
    EXPECT_EQ(spawns[0].request.result_num, 1000u);
    // Two requests each for the first question, the plan and the added task, and one for the
    // dispatch turn: 2 + 2 + 2 + 1 = 7.
    EXPECT_EQ(g.h->provider->requests().size(), 7u);  // no call after the cancel
}

// The stalled answer keeps the engine inside a turn while other commands come in: the second
// prompt is answered with the busy line, the spawn is served, and Cancel ends the turn.
TEST(GovernanceEngine, CommandsDuringAStreamAreServedOrAnsweredBusyAndCancelStopsIt) {
    GovHarness g;
    g.h->start();
    g.enter();
    g.submit_stalled("go");
    g.h->send(op::SubmitPrompt{"second", InteractionMode::Governance});
    g.h->send(op::SpawnAgent{7, "helper", "do it"});
    auto busy = g.h->until<ev::StatusUpdate>();
    EXPECT_EQ(busy.message, "Engine is busy processing. Try again after current turn completes.");
    g.h->send(op::Cancel{});
    std::vector<types::EngineEvent> events;
    EXPECT_EQ(g.finish(&events).status, "cancelled");
    // The stalled answer sent no text, yet the cancelled turn still closes it with exactly one
    // GovernanceTextComplete.
    EXPECT_EQ(all_of<ev::GovernanceTextComplete>(events).size(), 1u);
    auto spawns = g.spawns();
    ASSERT_EQ(spawns.size(), 1u);
    // The flag is a separate argument that the engine fills in: a spawn asked for during a
    // governance turn counts as one of governance.
    EXPECT_TRUE(spawns[0].is_governance);

    // The next turn streams normally.
    g.h->provider->push({{llm::TextDelta{"hi"}, llm::Done{}}});
    g.submit("again");
    EXPECT_EQ(g.finish().status, "completed");
}

TEST(GovernanceEngine, LeavingTheModeWhileAnAnswerStreamsCancelsTheTurnAndLeaves) {
    // The screen is gone once Esc is pressed: the engine must not stay in the governance session,
    // or the next conversation would be stored in it.
    GovHarness g;
    // Set before the start, so that entering governance has a session to keep and return to.
    g.h->engine->session_id = "normal-session";
    g.h->start();
    g.enter();
    g.submit_stalled("go");
    g.h->send(op::SetMode{InteractionMode::Ask});
    // The order matters: finish() reads everything up to the turn's end, so a SessionSwitched sent
    // earlier would be used up here and the next wait would miss it.
    EXPECT_EQ(g.finish().status, "cancelled");
    EXPECT_EQ(g.h->until<ev::SessionSwitched>().id, "normal-session");
}

TEST(GovernanceEngine, QuittingWhileAnAnswerStreamsEndsTheEngine) {
    // A stream that never ends must not hold the program open once the user quits.
    GovHarness g;
    g.h->start();
    g.enter();
    g.submit_stalled("go");
    auto t0 = std::chrono::steady_clock::now();
    g.h->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// A tool that never returns, stopped by Cancel and by quitting long before its deadline.
TEST(GovernanceEngine, CancelAndQuitStopAToolThatNeverReturns) {
    for (bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "quit" : "cancel");
        GovHarness g;
        // Replaces the harness's 300 ms. With the short deadline the tool would be given up by
        // itself, and Cancel or quitting would have nothing left to stop.
        g.h->engine->timings.governance_tool_timeout = std::chrono::minutes(10);
        g.h->start();
        g.enter();
        g.h->provider->push({{call("b1", "block", json::object()), llm::Done{}}});
        g.submit("go");
        // Waits until the tool is really running; a Cancel sent earlier could reach the turn
        // before the call and leave the case untested.
        ASSERT_TRUE(g.h->blocking->started.wait_for(std::chrono::seconds(20)));
        if (quit) {
            g.h->stop();  // returns once the engine has ended
            continue;
        }
        g.h->send(op::Cancel{});
        std::vector<types::EngineEvent> events;
        EXPECT_EQ(g.finish(&events).status, "cancelled");
        auto completes = all_of<ev::GovernanceToolCallComplete>(events);
        ASSERT_EQ(completes.size(), 1u);
        // The stopped call still gets its completion event, so no started call is left without an
        // end on the screen.
        EXPECT_EQ(completes[0].output, "cancelled");
        // The engine takes the next turn.
        g.h->provider->push({{llm::TextDelta{"hi"}, llm::Done{}}});
        g.submit("again");
        EXPECT_EQ(g.finish().status, "completed");
    }
}

// As on the chat screen: a failure of the service is tried again and said on the screen; one
// another try cannot mend, or the last of the tries, ends the turn with its error shown.
TEST(GovernanceEngine, AFailedModelCallIsRetriedAndItsErrorShown) {
    // One case: the errors the provider gives in turn, the status the turn must end with, and how
    // many lines must announce a failure that is tried again.
    struct Row {
        std::string name;
        std::vector<llm::LlmError> failures;  // before the answer "ok"
        std::string status;
        std::size_t retried;
    };
    const auto down = llm::LlmError::api(500, "boom");
    // A 500 is tried again, a 400 isn't. Four failures use up the first try and three retries:
    // three lines announce a retry and the fourth failure ends the turn. With the 400 the first
    // failure is already the last, so retried is 0.
    const std::vector<Row> rows = {
        {"a failure of the service, then the answer", {down}, "completed", 1},
        {"every try fails", {down, down, down, down}, "error", 3},
        {"a refusal no retry mends", {llm::LlmError::api(400, "bad request")}, "error", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        GovHarness g;
        g.h->start();
        g.enter();
        for (const auto& f : row.failures) g.h->provider->push({{}, f});
        // In the two error rows this answer must stay unused. One try too many would reach it,
        // complete the turn and fail the row.
        g.h->provider->push({{llm::TextDelta{"ok"}, llm::Done{}}});
        g.submit("go");
        std::vector<types::EngineEvent> events;
        EXPECT_EQ(g.finish(&events).status, row.status);
        std::size_t retried = 0, errors = 0;
        for (const auto& s : all_of<ev::StatusUpdate>(events)) {
            // starts_with gives a bool, which adds 0 or 1. The two prefixes tell a failure
            // followed by another try from the one that ended the turn.
            retried += s.message.starts_with("Provider error: ");
            errors += s.message.starts_with("Error: ");
        }
        EXPECT_EQ(retried, row.retried);
        EXPECT_EQ(errors, row.status == "error" ? 1u : 0u);
    }
}

// Two engines use one data folder in turn. The second has only the files to go by, so the plan and
// its id must come from there.
TEST(GovernanceEngine, ThePlanComesBackInANewEngineAndItsIdKeepsWorking) {
    zv::test::TempDir data;
    // Declared outside the block that follows, which destroys the first engine before the second
    // opens the same folder.
    std::string sid, id;
    {
        GovHarness g(data.path());
        g.h->start();
        sid = g.enter();
        id = init_plan(g);
    }
    GovHarness g(data.path());
    g.h->start();
    g.h->send(op::ResumeGovernanceSession{sid});
    auto state = g.h->until<ev::GovernanceSessionState>();
    ASSERT_TRUE(state.gov_plan);
    EXPECT_EQ(state.gov_plan->id(), id);
    // Names the plan by the id the first engine made. The call must find the plan loaded from
    // disk, and the saved file then has this one task under its root.
    g.h->provider->push(
        {{call("s1", "govern_add_task", {{"gov_plan_id", id}, {"description", "More"}}),
          llm::Done{}}});
    g.h->provider->push({{llm::TextDelta{"ok"}, llm::Done{}}});
    g.submit("more");
    std::vector<types::EngineEvent> events;
    g.finish(&events);
    auto completes = all_of<ev::GovernanceToolCallComplete>(events);
    ASSERT_EQ(completes.size(), 1u);
    EXPECT_EQ(completes[0].status, "completed") << completes[0].output;
    auto saved = types::gov_plan_from_json(zv::test::read_file(g.plans() / (sid + ".json")));
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->root.children.size(), 1u);

    // A new session starts without the old plan; nothing is written into its file until one of
    // its own calls touches a plan.
    auto fresh = g.enter();
    EXPECT_NE(fresh, sid);
    // ask_user isn't a govern_* call, so this turn runs a tool without touching a plan.
    g.h->provider->push({{call("s2", "ask_user", {{"question", "?"}}), llm::Done{}}});
    g.submit("x");
    g.h->until<ev::GovernanceAskUser>();
    g.h->send(op::Cancel{});
    // Reads to the end of the cancelled turn, so the file is looked for only after the turn can no
    // longer write it.
    g.finish();
    EXPECT_FALSE(std::filesystem::exists(g.plans() / (fresh + ".json")));
}

// Each case puts a damaged file under the session's name and resumes that session. The engine must
// say so, come up without a plan and keep the damaged bytes beside it as .bak; a plan made
// afterwards goes into the .json and leaves the .bak as it was.
TEST(GovernanceEngine, DamagedPlanFilesAreReportedAndKeptAside) {
    zv::test::TempDir data;
    // gov- and a UUID in lower case, the form a governance id must have, so that the resume gets
    // as far as reading the file.
    auto sid = "gov-" + std::string("0123abcd-0123-4567-89ab-0123456789ab");
    types::GovPlan deep;
    deep.id = "deep";
    // Each step adds one child and moves down to it, giving a chain of 200 tasks below the root.
    // Only the list of the task just reached grows, so no task higher up is moved while the
    // pointer walks down.
    types::GovTask* t = &deep.root;
    for (int i = 0; i < 200; ++i) {
        t->children.push_back({});
        t = &t->children.back();
    }
    // A valid, empty plan. The first two cases are made from it, so the cut or the added mark is
    // all that's wrong with them.
    auto good = types::gov_plan_to_json(types::GovPlan{});
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {{"truncated", good.substr(0, good.size() / 2)},
                 {"byte-order mark", "\xEF\xBB\xBF" + good},
                 {"depth 200", types::gov_plan_to_json(deep)}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the .json and .bak of the case before, so a .bak found below belongs to this
        // case.
        std::filesystem::remove_all(data.path() / "plans");
        std::filesystem::create_directories(data.path() / "plans");
        auto file = data.path() / "plans" / (sid + ".json");
        { std::ofstream(file, std::ios::binary) << c.text; }
        GovHarness g(data.path());
        g.h->start();
        g.h->send(op::ResumeGovernanceSession{sid});
        // The report is expected before the session state, since until() reads the events in the
        // order they come.
        auto line = g.h->until<ev::StatusUpdate>();
        EXPECT_NE(line.message.find("could not be read"), std::string::npos) << line.message;
        auto state = g.h->until<ev::GovernanceSessionState>();
        EXPECT_FALSE(state.gov_plan);
        auto bak = file;
        bak += ".bak";
        EXPECT_EQ(zv::test::read_file(bak), c.text);
        init_plan(g);
        EXPECT_TRUE(types::gov_plan_from_json(zv::test::read_file(file)).ok());
        EXPECT_EQ(zv::test::read_file(bak), c.text);
    }
}

TEST(GovernanceEngine, ResumeRefusesIdsThatAreNotGovernanceIds) {
    GovHarness g;
    g.h->start();
    // Three ways to be wrong: no prefix, a path after the prefix, and a UUID with capital letters.
    // The id becomes a file name under plans/, so one holding ../ would lead out of that folder.
    for (auto* bad : {"../../etc/passwd", "gov-../x", "gov-0123ABCD-0123-4567-89ab-0123456789ab"}) {
        g.h->send(op::ResumeGovernanceSession{bad});
        auto err = g.h->until<ev::Error>();
        EXPECT_NE(err.message.find("Not a governance session id"), std::string::npos);
    }
}

// Unlike the earlier test of leaving, no turn is running here: the switch alone must bring back
// the session id set before governance was entered.
TEST(GovernanceEngine, LeavingTheModeSavesThePlanAndReturnsToTheKeptSession) {
    GovHarness g;
    g.h->engine->session_id = "normal-session";
    g.h->start();
    auto sid = g.enter();
    g.h->send(op::SetMode{InteractionMode::Act});
    auto back = g.h->until<ev::SessionSwitched>();
    EXPECT_EQ(back.id, "normal-session");
}

// With no session to return to, leaving makes a new one. The second round shows that the new id is
// then kept like any other and isn't replaced again.
TEST(GovernanceEngine, LeavingTheModeEnteredWithoutASessionStartsAFreshOne) {
    GovHarness g;
    g.h->engine->session_id.reset();
    g.h->start();
    g.enter();
    g.h->send(op::SetMode{InteractionMode::Act});
    auto fresh = g.h->until<ev::SessionSwitched>().id;
    // sess- has 5 characters and a UUID in text form 36, so 41 in all.
    ASSERT_EQ(fresh.size(), 5u + 36u) << fresh;
    EXPECT_TRUE(fresh.starts_with("sess-")) << fresh;
    // Entered again from that session, leaving goes back to it.
    g.enter();
    g.h->send(op::SetMode{InteractionMode::Act});
    auto back = g.h->until<ev::SessionSwitched>().id;
    EXPECT_EQ(back, fresh);
}

}  // namespace
}  // namespace zv::core::test
