// Supervised tool runs and the engine's sleeping waits: a tool that throws becomes a result, a
// tool past its deadline is answered at once and still joined when the engine ends, and a quiet
// engine sleeps until a command, a stream item or a tool's end wakes it.
#include "core/turn/tool_runs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "../engine_fixture.hpp"
#include "runtime/must_finish.hpp"
#include "runtime/stragglers.hpp"
#include "support/log_capture.hpp"
#include "support/threads.hpp"

namespace zv::core::test {
namespace {

namespace op = types::op;
namespace ev = types::ev;
using types::InteractionMode;
using namespace std::chrono_literals;

// A read-only tool with a behaviour of the test's choosing.
class ScriptTool : public tools::Tool {
  public:
    ScriptTool(std::string name, std::function<std::string(const CancelFlag&)> body)
        : name_(std::move(name)), body_(std::move(body)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "test tool"; }
    nlohmann::json input_schema() const override { return nlohmann::json::object(); }
    tools::ToolCategory category() const override { return tools::ToolCategory::ReadOnly; }
    // Changes nothing outside the test.
    tools::Effect effect(const nlohmann::json&) const override { return {}; }
    bool daily_disabled() const override { return false; }
    tools::ToolResult execute(nlohmann::json, const CancelFlag& cancel) const override {
        return body_(cancel);
    }

  private:
    std::string name_;
    std::function<std::string(const CancelFlag&)> body_;
};

std::function<void(EngineSetup&)> with_tool(std::shared_ptr<tools::Tool> tool,
                                            std::function<void(EngineSetup&)> more = {}) {
    return [tool, more](EngineSetup& s) {
        s.registry->register_tool(tool);
        if (more) more(s);
    };
}

std::map<std::string, std::string> results_until_turn_end(EngineHarness& h) {
    std::map<std::string, std::string> out;
    for (;;) {
        auto e = h.next();
        if (auto* r = std::get_if<ev::ToolExecutionResult>(&e)) out[r->tool_id] = r->result;
        if (std::holds_alternative<ev::TurnCompleted>(e)) return out;
        if (auto* err = std::get_if<ev::Error>(&e); err && err->message == "timeout") return out;
    }
}

TEST(ToolRuns, AToolThatThrowsBecomesItsResultAndTheTurnGoesOn) {
    auto explode = std::make_shared<ScriptTool>("explode", [](const CancelFlag&) -> std::string {
        throw std::runtime_error("wires crossed");
    });
    auto odd = std::make_shared<ScriptTool>("odd", [](const CancelFlag&) -> std::string {
        throw 42;  // not an exception class at all
    });
    EngineHarness h(with_tool(explode, [odd](EngineSetup& s) { s.registry->register_tool(odd); }));
    // Alone (run one by one), then two at once (a parallel batch of read-only calls).
    h.provider->push({{call_delta("x1", "explode", "{}"), llm::Done{}}});
    h.provider->push(
        {{call_delta("x2", "explode", "{}", 0), call_delta("x3", "odd", "{}", 1), llm::Done{}}});
    h.provider->push({{llm::TextDelta{"carried on"}, llm::Done{}}});
    h.start();
    h.send(op::SubmitPrompt{"press the button", InteractionMode::Yolo});
    auto results = results_until_turn_end(h);
    EXPECT_EQ(results["x1"], "Tool panicked: wires crossed");
    EXPECT_EQ(results["x2"], "Tool panicked: wires crossed");
    EXPECT_EQ(results["x3"], "Tool panicked: unknown exception");
    EXPECT_TRUE(h.saw("TextComplete"));
    // The engine still serves commands.
    h.send(op::ListModels{});
    EXPECT_EQ(h.until<ev::ModelList>().active, "test-model");
    h.stop();
    EXPECT_EQ(h.engine->messages.back().content, "carried on");
}

// A file name that is not UTF-8, met by a tool, reaches the screen, the history and the next
// request with U+FFFD in place of its bad bytes.
TEST(ToolRuns, AResultThatIsNotUtf8IsMendedBeforeAnyoneSeesIt) {
    auto lister = std::make_shared<ScriptTool>(
        "lister", [](const CancelFlag&) -> std::string { return "bad\xffname.txt"; });
    EngineHarness h(with_tool(lister));
    h.provider->push({{call_delta("l1", "lister", "{}"), llm::Done{}}});
    h.provider->push({{llm::TextDelta{"listed"}, llm::Done{}}});
    h.start();
    h.send(op::SubmitPrompt{"list \xfe it", InteractionMode::Yolo});
    auto results = results_until_turn_end(h);
    EXPECT_EQ(results["l1"], "bad\xEF\xBF\xBDname.txt");
    h.stop();
    auto reqs = h.provider->requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& m : reqs[1].messages) EXPECT_TRUE(is_valid_utf8(m.content)) << m.content;
}

// A failure a tool answers as its normal text ("Error: …", which the model reads as it stands) is
// shown and reported as failed, never as done; a plain answer stays done.
TEST(ToolRuns, AFailureAnsweredAsTextIsMarkedFailed) {
    EngineHarness h;
    {
        // Over read_file's limit without taking the room: a sparse file.
        std::FILE* f = std::fopen((h.tmp.path() / "huge.bin").c_str(), "w");
        ASSERT_TRUE(f);
        ASSERT_EQ(::ftruncate(fileno(f), 2147483648LL), 0);
        std::fclose(f);
        std::FILE* g = std::fopen((h.tmp.path() / "small.txt").c_str(), "w");
        std::fputs("hello\n", g);
        std::fclose(g);
    }
    const auto dir = h.tmp.path().string();
    h.provider->push(
        {{call_delta("big", "read_file",
                     R"({"path":")" + dir + R"(/huge.bin","intent":"entire file"})", 0),
          call_delta("ls", "ls", R"({"path":")" + dir + R"(/missing"})", 1),
          call_delta("ok", "read_file",
                     R"({"path":")" + dir + R"(/small.txt","intent":"entire file"})", 2),
          llm::Done{}}});
    h.provider->push({{llm::TextDelta{"done"}, llm::Done{}}});
    h.start();
    h.send(op::SubmitPrompt{"read them", InteractionMode::Yolo});
    std::map<std::string, std::pair<std::string, types::ToolOutcome>> results;
    for (;;) {
        auto e = h.next();
        if (auto* r = std::get_if<ev::ToolExecutionResult>(&e))
            results[r->tool_id] = {r->result, r->outcome};
        if (std::holds_alternative<ev::TurnCompleted>(e)) break;
        if (auto* err = std::get_if<ev::Error>(&e); err && err->message == "timeout") break;
    }
    h.stop();
    EXPECT_TRUE(results["big"].first.starts_with("Error: File '")) << results["big"].first;
    EXPECT_NE(results["big"].first.find("is 2147483648 bytes (limit: 10 MB)"), std::string::npos);
    EXPECT_EQ(results["big"].second, types::ToolOutcome::Failed);
    EXPECT_EQ(results["ls"].second, types::ToolOutcome::Failed) << results["ls"].first;
    EXPECT_EQ(results["ok"].second, types::ToolOutcome::Succeeded) << results["ok"].first;
}

TEST(ToolRuns, AToolPastItsDeadlineIsAnsweredAtOnceAndJoinedWhenTheEngineEnds) {
    // Ignores its deadline: once told to stop it still takes a while to return.
    std::atomic<bool> told{false}, returned{false};
    auto linger = std::make_shared<ScriptTool>("linger", [&](const CancelFlag& cancel) {
        cancel.wait();
        told = true;
        std::this_thread::sleep_for(600ms);
        returned = true;
        return std::string("too late");
    });
    EngineHarness h(with_tool(linger, [](EngineSetup& s) { s.timings.tool_timeout = 200ms; }));
    h.provider->push({{call_delta("l1", "linger", "{}"), llm::Done{}}});
    h.provider->push({{llm::TextDelta{"moved on"}, llm::Done{}}});
    auto before = zv::test::thread_count();
    h.start();
    h.send(op::SubmitPrompt{"take your time", InteractionMode::Yolo});
    auto results = results_until_turn_end(h);
    EXPECT_EQ(results["l1"], "Error: tool 'linger' timed out after 0s");
    h.stop();
    // The deadline raised the tool's flag; the engine's end waited for it: no thread is left.
    EXPECT_TRUE(told);
    EXPECT_TRUE(returned);
    EXPECT_EQ(zv::test::thread_count(), before);
}

// Esc while a tool puts back what it changed (a restore's undo, which raises its must-finish
// flag): the turn's end, and the answer that says what was put back, come only after the tool has
// returned. An edit the user makes once the cancel is seen is never overwritten by that undo.
TEST(ToolRuns, ACancelWaitsForTheUndoOfAToolThatMustFinish) {
    std::filesystem::path file;  // in the harness's folder
    auto write = [](const std::filesystem::path& p, const std::string& text) {
        std::ofstream(p, std::ios::trunc) << text;
    };
    std::atomic<bool> writing{false};
    auto restore = std::make_shared<ScriptTool>("restore", [&](const CancelFlag& cancel) {
        MustFinish must_finish;
        writing = true;
        cancel.wait();
        // Slow on purpose: a cancel answered before this ends would let the edit below be lost.
        std::this_thread::sleep_for(300ms);
        write(file, "as before the restore\n");
        return std::string("Failed to restore checkpoint: cancelled\nNothing was changed.");
    });
    EngineHarness h(with_tool(restore));
    file = h.tmp.path() / "later.txt";
    h.provider->push({{call_delta("r1", "restore", "{}"), llm::Done{}}});
    h.start();
    h.send(op::SubmitPrompt{"put it back", InteractionMode::Yolo});
    while (!writing) std::this_thread::sleep_for(5ms);
    h.send(op::Cancel{});
    std::map<std::string, std::string> results;
    std::vector<std::string> notices, statuses;
    for (;;) {
        auto e = h.next();
        if (auto* r = std::get_if<ev::ToolExecutionResult>(&e)) results[r->tool_id] = r->result;
        if (auto* n = std::get_if<ev::Notification>(&e)) notices.push_back(n->message);
        if (auto* u = std::get_if<ev::StatusUpdate>(&e)) statuses.push_back(u->message);
        if (std::holds_alternative<ev::TurnCompleted>(e)) break;
        if (auto* err = std::get_if<ev::Error>(&e); err && err->message == "timeout") break;
    }
    write(file, "USER EDIT\n");
    h.stop();
    EXPECT_EQ(results["r1"], "Failed to restore checkpoint: cancelled\nNothing was changed.");
    EXPECT_NE(std::find(notices.begin(), notices.end(), results["r1"]), notices.end());
    EXPECT_NE(std::find(statuses.begin(), statuses.end(),
                        "Cancelling: 'restore' is putting back what it changed…"),
              statuses.end());
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "USER EDIT\n");
}

// The mode is the one on the screen when each call runs: Tab to Plan while the first call of an
// approved answer runs, and the write after it is refused by Plan, not run on the approval
// given in Act.
TEST(ToolRuns, AModeSwitchBetweenTwoCallsOfAnAnswerJudgesTheSecondAgain) {
    EngineHarness* harness = nullptr;
    auto pause = std::make_shared<ScriptTool>("pause", [&](const CancelFlag&) {
        harness->send(op::SetMode{InteractionMode::Plan});
        return std::string("paused");
    });
    EngineHarness h(with_tool(pause));
    harness = &h;
    const auto target = (h.tmp.path() / "after.py").string();
    h.provider->push({{call_delta("p1", "pause", "{}", 0),
                       call_delta("w1", "write_file",
                                  nlohmann::json{{"path", target}, {"content", "x"}}.dump(), 1),
                       llm::Done{}}});
    h.provider->push({{llm::TextDelta{"done"}, llm::Done{}}});
    h.start();
    h.send(op::SubmitPrompt{"go", InteractionMode::Act});
    std::map<std::string, std::string> results;
    for (;;) {
        auto e = h.next();
        if (std::holds_alternative<ev::ToolAwaitingApproval>(e)) h.send(op::ApproveToolCalls{});
        if (auto* r = std::get_if<ev::ToolExecutionResult>(&e)) results[r->tool_id] = r->result;
        if (std::holds_alternative<ev::TurnCompleted>(e)) break;
    }
    h.stop();
    EXPECT_EQ(results["p1"], "paused");
    EXPECT_NE(results["w1"].find("Plan mode"), std::string::npos) << results["w1"];
    EXPECT_FALSE(std::filesystem::exists(target));
}

// It is handed to the program's stragglers, which join it once it has returned.
TEST(ToolRuns, AToolThatIgnoresItsFlagAtShutdownIsNamedAndJoinedLater) {
    zv::test::LogCapture logs;
    const auto before = zv::test::thread_count();
    CancelFlag release;
    {
        ToolRuns runs(nullptr);
        runs.start("stubborn", CancelFlag(), [release] {
            release.wait();
            return std::string("done");
        });
        runs.shutdown(20ms);
        EXPECT_EQ(runs.known(), 0u);
    }
    EXPECT_EQ(zv::runtime::straggler_count(), 1u);
    EXPECT_EQ(zv::runtime::join_stragglers(10ms), std::vector<std::string>{"tool 'stubborn'"});
    release.cancel();
    EXPECT_TRUE(zv::runtime::join_stragglers(10s).empty());
    EXPECT_EQ(zv::runtime::straggler_count(), 0u);
    EXPECT_EQ(zv::test::thread_count(), before);
    EXPECT_TRUE(logs.has("error Engine: tool 'stubborn' still running"));
}

// A kept thread serves calls one after another; a call given up on keeps its thread, so the next
// call gets another; a kept thread let go at shutdown ends once its call returns.
TEST(ToolRuns, AKeptThreadServesTheNextCallAndEveryThreadEndsAtShutdown) {
    auto tid = [] { return std::to_string(::gettid()); };
    auto alive = [](const std::string& t) {
        return std::filesystem::exists("/proc/self/task/" + t);
    };
    auto result_of = [](ToolRuns& runs) {
        for (int i = 0; i < 500; ++i) {
            auto done = runs.take_finished();
            if (!done.empty()) return done.front().text;
            std::this_thread::sleep_for(2ms);
        }
        return std::string("(none)");
    };
    CancelFlag release;
    std::string first, other;
    {
        ToolRuns runs(nullptr, 1);
        runs.start("a", CancelFlag(), tid);
        first = result_of(runs);
        EXPECT_EQ(runs.idle(), 1u);
        runs.start("b", CancelFlag(), tid);
        EXPECT_EQ(result_of(runs), first);

        auto stuck = runs.start("stuck", CancelFlag(), [release] {
            release.wait();
            return std::string("late");
        });
        runs.abandon(stuck);
        runs.start("c", CancelFlag(), tid);
        other = result_of(runs);
        EXPECT_NE(other, first);
        runs.shutdown(20ms);
        EXPECT_EQ(runs.idle(), 0u);
        EXPECT_FALSE(alive(other));
        EXPECT_TRUE(alive(first));
    }
    release.cancel();
    for (int i = 0; i < 200 && alive(first); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(alive(first));
}

// How often the engine thread woke while nothing happened for a while.
long wakeups_while_quiet(EngineHarness& h) {
    auto before = h.engine_wakeups();
    std::this_thread::sleep_for(400ms);
    return h.engine_wakeups() - before;
}

// Each wait sleeps through a quiet spell and is woken by what it waits for: nothing else could
// end it, since no wait of the engine has a timer of its own.
TEST(EngineWaits, CommandsStreamItemsAndToolEndsWakeASleepingEngine) {
    CancelFlag tool_gate;
    auto gated = std::make_shared<ScriptTool>("gated", [tool_gate](const CancelFlag&) {
        tool_gate.wait();
        return std::string("opened");
    });
    EngineHarness h(with_tool(gated));
    Scripted held({llm::TextDelta{"at last"}, llm::Done{}});
    held.gate = CancelFlag();
    auto stream_gate = *held.gate;
    h.provider->push(std::move(held));
    h.provider->push({{call_delta("g1", "gated", "{}"), llm::Done{}}});
    h.provider->push({{llm::TextDelta{"after the tool"}, llm::Done{}}});
    h.start();
    h.next();                // ScopeInfo
    h.send(op::GetScope{});  // answered once start-up (project discovery) is over
    h.until<ev::ScopeInfo>();

    // Idle between turns: the command wakes it.
    EXPECT_LE(wakeups_while_quiet(h), 2);
    h.send(op::ListModels{});
    h.until<ev::ModelList>();

    // Waiting for the stream: its first item wakes it.
    h.send(op::SubmitPrompt{"first", InteractionMode::Yolo});
    h.until<ev::ContextMetrics>();
    h.until<ev::StatusUpdate>();  // Thinking...
    EXPECT_LE(wakeups_while_quiet(h), 2);
    stream_gate.cancel();
    EXPECT_EQ(h.until<ev::TextDelta>().content, "at last");
    h.until<ev::TurnCompleted>();

    // Waiting for a tool: its end wakes it.
    h.send(op::SubmitPrompt{"second", InteractionMode::Yolo});
    h.until<ev::ToolCallReceived>();
    EXPECT_LE(wakeups_while_quiet(h), 2);
    tool_gate.cancel();
    EXPECT_EQ(h.until<ev::ToolExecutionResult>().result, "opened");
    h.until<ev::TurnCompleted>();
}

}  // namespace
}  // namespace zv::core::test
