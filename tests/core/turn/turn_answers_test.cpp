// The answers a turn gives without running a tool, against a fake chat service on 127.0.0.1: the
// read-before-edit warning, skills asked for by name, the widened search (also when its second
// run times out), a long page summarised for the model, ask_user's limit, the hooks around each
// call, emit on a full or closed event channel, and the engine's log lines.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "../engine_fixture.hpp"
#include "core/agents/subagent.hpp"
#include "persistence/messages.hpp"
#include "support/fake_model_service.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/shell.hpp"

namespace zv::core::test {
namespace {

namespace op = types::op;
namespace ev = types::ev;
using nlohmann::json;
using types::InteractionMode;
using zv::test::FakeModelService;
using zv::test::ModelAnswer;
using zv::test::ModelCall;

// A read-only tool under another tool's name that answers from a list and then blocks until its
// call is abandoned.
class ScriptedTool : public tools::Tool {
  public:
    ScriptedTool(std::string name, std::vector<std::string> answers)
        : name_(std::move(name)), answers_(std::move(answers)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "scripted"; }
    json input_schema() const override { return json::object(); }
    tools::ToolCategory category() const override { return tools::ToolCategory::ReadOnly; }
    // Changes nothing outside the test.
    tools::Effect effect(const nlohmann::json&) const override { return {}; }
    bool daily_disabled() const override { return false; }
    // Each call takes the next index from runs_ and returns the answer at that place. A call past
    // the end of the list parks on the cancel flag, so it returns only once it has been cancelled.
    // With the list {""}, the first call finds nothing at once and the second blocks.
    tools::ToolResult execute(json, const CancelFlag& cancel) const override {
        std::size_t k = runs_++;
        if (k < answers_.size()) return answers_[k];
        cancel.wait();
        return std::string("stopped");
    }

  private:
    std::string name_;
    std::vector<std::string> answers_;
    // mutable because execute() is const, and atomic so that overlapping calls would still get
    // different indexes.
    mutable std::atomic<std::size_t> runs_{0};
};

// An engine on the real OpenAI-compatible provider, talking to the fake service.
struct ServiceHarness {
    // The setup callback captures `more` and the members by reference, so it has to run while this
    // constructor is still running. It reads service.base_url(), which needs the service to be
    // constructed before the engine harness.
    explicit ServiceHarness(FakeModelService::Script script,
                            std::function<void(EngineSetup&)> more = {})
        : service(std::move(script)),
          home("HOME", (base.path() / "home").string()),
          h([&](EngineSetup& s) {
              s.provider = std::make_shared<llm::OpenAiProvider>(
                  platform::HttpClient::create_default(), "sk-test", "gpt-4o", service.base_url());
              // Summaries and classifications go to the same service, as with one configured.
              s.secondary_provider = s.provider;
              s.model = "gpt-4o";
              s.provider_name = "openai";
              // Runs last, so a test can replace any of the settings made above, for instance the
              // registry.
              if (more) more(s);
          }) {}
    // Runs one turn, answering ask_user questions in order with the given choices; returns the
    // results of its calls in order.
    std::vector<std::string> turn(const std::string& prompt, std::vector<int> choices = {},
                                  InteractionMode mode = InteractionMode::Yolo) {
        // The prompt is sent first, then events are read until TurnCompleted. Each choice is a
        // zero-based index into the choices of the question it answers: with {0, 1}, the first
        // question gets its first choice and the second question its second.
        h.send(op::SubmitPrompt{prompt, mode});
        std::vector<std::string> results;
        std::size_t asked = 0;
        // The bound counts events, not time: a turn that keeps producing events without completing
        // fails the test after 5000 of them instead of looping forever.
        for (int i = 0; i < 5000; ++i) {
            auto e = h.next();
            if (auto* q = std::get_if<ev::AskUserQuestion>(&e)) {
                // A question with no prepared choice fails the test and cancels the turn. Reading
                // goes on after that, so the turn's remaining events are still consumed up to its
                // completion.
                if (asked >= choices.size()) {
                    ADD_FAILURE() << "an unexpected question: " << q->question;
                    h.send(op::Cancel{});
                    continue;
                }
                auto n = static_cast<std::size_t>(choices[asked++]);
                h.send(
                    op::AskUserResponse{q->tool_id, {types::answer::Choice{n, q->choices[n]}, ""}});
            }
            if (auto* r = std::get_if<ev::ToolExecutionResult>(&e)) results.push_back(r->result);
            if (std::holds_alternative<ev::TurnCompleted>(e)) return results;
        }
        ADD_FAILURE() << "the turn never ended";
        return results;
    }
    // The order of these members matters. They are built from top to bottom: HOME needs the path
    // of base, and the engine needs the address of the service. They are destroyed from bottom to
    // top, so the engine goes away while the service, HOME and the folder still exist.
    zv::test::TempDir base;
    FakeModelService service;
    zv::test::ScopedEnv home;
    EngineHarness h;
};

// One call per round, from the list; then a closing text.
FakeModelService::Script one_call_per_round(std::vector<ModelAnswer> calls) {
    return [calls = std::move(calls)](const ModelCall& c) {
        // Requests without tools are the engine's own: page summaries, classifications.
        if (c.tool_names.empty())
            return ModelAnswer::say(c.mentions("Web page content:") ? "PAGE SUMMARY" : "{}");
        auto k = c.tool_results.size();
        return k < calls.size() ? calls[k] : ModelAnswer::say("all done");
    };
}

// A file that does not exist gives an empty list, so hooks that never ran show up as a failed
// comparison in the caller.
std::vector<std::string> hook_lines(const std::filesystem::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Nine calls, one per round, make up a single turn, and results[k] belongs to the call with id
// c(k+1): results[0] is the answer to c1, results[8] the answer to c9.
TEST(TurnAnswers, CallsTheTurnAnswersItselfAndTheHooksAroundThem) {
    zv::test::LogCapture logs;
    // The two sizes sit on either side of the summary limit: 2001 bytes is the smallest page to be
    // summarised, 2000 the largest to be passed on whole.
    const std::string long_page(2001, 'p'), page_of_2000(2000, 'q');
    ServiceHarness a(
        one_call_per_round({
            ModelAnswer::call(
                "c1", "Edit",
                {{"file_path", "notes.txt"}, {"old_string", "a"}, {"new_string", "b"}}),
            ModelAnswer::call("c2", "run_skill", {{"name", "nope"}, {"arguments", "x"}}),
            ModelAnswer::call("c3", "run_skill", {{"name", "lint"}, {"arguments", "x"}}),
            ModelAnswer::call("c4", "glob", {{"pattern", "*.none"}}),
            ModelAnswer::call("c5", "web_fetch", {{"url", "https://example.org/long"}}),
            ModelAnswer::call("c6", "web_fetch", {{"url", "https://example.org/short"}}),
            ModelAnswer::call("c7", "ask_user", {{"question", "Which?"}, {"choices", {"a", "b"}}}),
            ModelAnswer::call("c8", "ask_user", {{"question", "And?"}, {"choices", {"c", "d"}}}),
            ModelAnswer::call("c9", "ask_user", {{"question", "More?"}, {"choices", {"e", "f"}}}),
        }),
        [&](EngineSetup& s) {
            auto reg = tools::builtin_tools(std::make_shared<tools::ActivePlan>());
            // Registered after the built-in tools, so that the fetches are answered from this list
            // and no request leaves the machine. The two pages are handed out in call order: c5
            // gets the long one, c6 the short one.
            reg.register_tool(
                std::make_shared<ScriptedTool>("web_fetch", std::vector{long_page, page_of_2000}));
            s.registry = std::move(reg);
        });
    auto& tmp = a.h.tmp;
    // The file does contain the edit's old_string, so the edit could succeed if it ran. Finding
    // the content unchanged afterwards shows that the warning replaced the edit and did not merely
    // accompany it.
    tmp.write("notes.txt", "a\n");
    // The empty description leaves a gap in the expected answer between the skill's heading and
    // the rule, and the newline that ends the file does not appear there.
    tmp.write(".zorvinta/skills/lint.md",
              "---\nname: lint\ndescription: \"\"\nrunAs: inline\n---\n\nRun the linter.\n");
    const auto hooks = a.base.path() / "hooks.log";
    // Each hook run appends one line: the event type, a space, then the event as JSON. The engine
    // fills in the two placeholders in double braces. The command is set before start() so that
    // session_start is recorded as well.
    a.h.engine->hook_commands = {"printf '%s %s\\n' {{event_type}} '{{event_json}}' >> " +
                                 zv::test::shell_quoted(hooks.string())};
    a.h.start();
    // Two choices serve three ask_user calls. The third call must be refused without a question
    // reaching the interface, or turn() would report an unexpected question.
    auto results = a.turn("go", {0, 1});
    // The engine is stopped before its messages and the hook log are read, so neither is still
    // changing while it is checked.
    a.h.stop();

    const std::string scope = tmp.path().string();
    // An ASSERT, because the checks below index up to results[8] and would read out of bounds
    // after a shorter turn.
    ASSERT_EQ(results.size(), 9u);
    EXPECT_EQ(results[0], "Warning: you have not read the file '" + scope +
                              "/notes.txt' yet. Please read it first with read_file before "
                              "editing.");
    EXPECT_EQ(zv::test::read_file(tmp.path() / "notes.txt"), "a\n");
    EXPECT_EQ(results[1], "Error: skill 'nope' not found");
    EXPECT_EQ(results[2], "## Skill: lint\n\n\n\n---\nRun the linter.");
    // Only the beginning is compared, since what follows is the outcome of the second search,
    // which depends on the folder the tests are run from.
    EXPECT_TRUE(results[3].starts_with("No results found in scope (" + scope +
                                       "). Automatically expanded search to the current working "
                                       "directory.\n\n"))
        << results[3];
    // The interface sees the whole page; the model reads the summary of a page over 2000 bytes.
    EXPECT_EQ(results[4], long_page);
    EXPECT_EQ(results[5], page_of_2000);
    const auto& history = a.h.engine->messages;
    // Finds what the model was given for a call, as opposed to what the interface was shown. An id
    // with no message gives "(none)", which then appears in the failure output.
    auto tool_message = [&](const std::string& id) {
        for (const auto& m : history)
            if (m.tool_call_id == id) return m.content;
        return std::string("(none)");
    };
    EXPECT_EQ(tool_message("c5"), "PAGE SUMMARY") << logs.text();
    EXPECT_EQ(tool_message("c6"), page_of_2000);
    // The answer text counts choices from 1 where turn() counts from 0, so index 0 reads 1/2 here
    // and index 1 reads 2/2 below.
    EXPECT_EQ(results[6], "用户选择: a (选项 1/2)");
    EXPECT_EQ(results[7], "用户选择: d (选项 2/2)");
    EXPECT_EQ(
        results[8],
        "ask_user 调用频率超限（每 3 回合最多 2 次）。请基于已有信息给出最佳判断，不要再次调用 "
        "ask_user。");

    // Every call that ran alone was shown to the hooks first, the refused edit too (and after
    // its refusal, as every refused call); ask_user and run_skill answers are no tool runs for
    // them: neither hook runs for those.
    std::vector<std::string> seen;
    // The line is split at its first space only, because the JSON after it may contain spaces too.
    // The event's data sits under a key equal to its type, and the type is cut at the first
    // underscore: pre_tool_execution becomes "pre".
    for (const auto& line : hook_lines(hooks)) {
        auto space = line.find(' ');
        auto kind = line.substr(0, space);
        if (kind == "session_start" || kind == "turn_complete") {
            seen.push_back(kind);
            continue;
        }
        auto j = json::parse(line.substr(space + 1));
        seen.push_back(kind.substr(0, kind.find('_')) + " " +
                       j[kind]["tool_name"].get<std::string>());
    }
    // The glob call appears as one pair although its search was widened and so ran twice: the
    // second search adds no hook lines of its own.
    std::vector<std::string> want = {
        "session_start", "pre Edit",       "post Edit",     "pre glob",       "post glob",
        "pre web_fetch", "post web_fetch", "pre web_fetch", "post web_fetch", "turn_complete"};
    EXPECT_EQ(seen, want);
}

// A refused call fires both hooks, the post hook saying it failed, whatever road refused it: the
// mode (a tool Plan mode does not offer, a write Plan mode refuses), the scope, read-before-edit
// and the shell's command policy.
TEST(TurnAnswers, ARefusedCallFiresBothHooksOnEveryRoad) {
    struct Road {
        const char* name;
        InteractionMode mode;
        const char* tool;
        json args;
        // An empty string matches any text, so the roads that leave it empty check the hooks and
        // the number of results but not the wording.
        const char* result;                // how the refusal's text begins
        const char* security = "relaxed";  // the shell's command policy
    };
    // A second temporary folder, separate from the harness's own, gives the scope road a path that
    // lies outside the engine's folder.
    zv::test::TempDir elsewhere;
    const std::vector<Road> roads = {
        {"mode, not offered",
         InteractionMode::Plan,
         "exec_shell",
         {{"command", "true"}},
         "Error: tool 'exec_shell' is not available in Plan mode"},
        {"mode, plan check",
         InteractionMode::Plan,
         "write_file",
         {{"path", "main.cpp"}, {"content", "x"}},
         ""},
        {"scope",
         InteractionMode::Yolo,
         "write_file",
         {{"path", (elsewhere.path() / "out.txt").string()}, {"content", "x"}},
         ""},
        {"read-before-edit",
         InteractionMode::Yolo,
         "Edit",
         {{"file_path", "notes.txt"}, {"old_string", "a"}, {"new_string", "b"}},
         "Warning: you have not read the file"},
        {"policy",
         InteractionMode::Yolo,
         "exec_shell",
         {{"command", "true"}},
         "Error executing tool 'exec_shell': Execution error: SYSTEM_RUN_DISABLED",
         "deny"},
    };
    for (const auto& road : roads) {
        // Each road gets a fresh harness, so its hook log starts empty and its one call is the
        // first of its session.
        ServiceHarness a(one_call_per_round({ModelAnswer::call("r1", road.tool, road.args)}),
                         [&](EngineSetup& s) {
                             // The policy is set before the tools are given a pointer to this
                             // configuration, so the road's value is in place when they are built.
                             s.config.tools.security = road.security;
                             s.registry = tools::builtin_tools(
                                 std::make_shared<tools::ActivePlan>(), &s.config);
                         });
        a.h.tmp.write("notes.txt", "a\n");
        const auto hooks = a.base.path() / "hooks.log";
        a.h.engine->hook_commands = {"printf '%s %s\\n' {{event_type}} '{{event_json}}' >> " +
                                     zv::test::shell_quoted(hooks.string())};
        a.h.start();
        auto results = a.turn("go", {}, road.mode);
        a.h.stop();
        ASSERT_EQ(results.size(), 1u) << road.name;
        EXPECT_TRUE(results[0].starts_with(road.result)) << road.name << ": " << results[0];
        std::vector<std::string> seen;
        for (const auto& line : hook_lines(hooks)) {
            auto space = line.find(' ');
            auto kind = line.substr(0, space);
            if (kind != "pre_tool_execution" && kind != "post_tool_execution") continue;
            auto j = json::parse(line.substr(space + 1))[kind];
            // The suffix depends on the event: one without a success field gets none, otherwise it
            // is " ok" or " failed". A refused shell call thus gives "pre_tool_execution
            // exec_shell" and "post_tool_execution exec_shell failed".
            seen.push_back(
                kind + " " + j["tool_name"].get<std::string>() +
                (j.contains("success") ? j["success"].get<bool>() ? " ok" : " failed" : ""));
        }
        EXPECT_EQ(seen, (std::vector<std::string>{
                            "pre_tool_execution " + std::string(road.tool),
                            "post_tool_execution " + std::string(road.tool) + " failed"}))
            << road.name;
    }
}

// A call rejected at its approval, and one cancelled with Esc while it runs, fire both hooks
// too, the post hook saying it failed; only the turn that ends with its answer fires
// turn_complete.
TEST(TurnAnswers, RejectedAndCancelledCallsFireBothHooks) {
    // The two cases differ in mode and command. Act makes the shell call wait for an approval that
    // can be rejected. Yolo lets it run unasked, and sleep 20 keeps it running long enough to be
    // cancelled.
    for (bool reject : {true, false}) {
        ServiceHarness a(one_call_per_round({ModelAnswer::call(
                             "r1", "exec_shell", {{"command", reject ? "true" : "sleep 20"}})}),
                         [&](EngineSetup& s) {
                             s.config.tools.security = "relaxed";
                             s.registry = tools::builtin_tools(
                                 std::make_shared<tools::ActivePlan>(), &s.config);
                         });
        const auto hooks = a.base.path() / "hooks.log";
        a.h.engine->hook_commands = {"printf '%s %s\\n' {{event_type}} '{{event_json}}' >> " +
                                     zv::test::shell_quoted(hooks.string())};
        a.h.start();
        a.h.send(op::SubmitPrompt{"go", reject ? InteractionMode::Act : InteractionMode::Yolo});
        bool ended = false;
        for (int i = 0; i < 5000 && !ended; ++i) {
            auto e = a.h.next();
            if (reject && std::holds_alternative<ev::ToolAwaitingApproval>(e))
                a.h.send(op::RejectToolCalls{});
            if (!reject && std::holds_alternative<ev::ToolCallReceived>(e)) {
                // The event says that the call has arrived, not that its command is running yet.
                // Half a second gives the shell time to start, and is far shorter than the
                // command's 20 seconds.
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                a.h.send(op::Cancel{});
            }
            ended = std::holds_alternative<ev::TurnCompleted>(e);
        }
        ASSERT_TRUE(ended) << reject;
        a.h.stop();
        std::vector<std::string> seen;
        for (const auto& line : hook_lines(hooks)) {
            auto space = line.find(' ');
            auto kind = line.substr(0, space);
            if (kind == "session_start") continue;
            // A turn_complete line passes through here as well. If it holds nothing under its own
            // key, the lookup gives null, contains() is false on null, and the entry stays a bare
            // "turn_complete".
            auto j = json::parse(line.substr(space + 1))[kind];
            seen.push_back(
                kind + (j.contains("success") ? j["success"].get<bool>() ? " ok" : " failed" : ""));
        }
        std::vector<std::string> expected = {"pre_tool_execution", "post_tool_execution failed"};
        if (reject) expected.push_back("turn_complete");
        EXPECT_EQ(seen, expected) << (reject ? "rejected" : "cancelled");
    }
}

TEST(TurnAnswers, AWidenedSearchThatTimesOutKeepsTheWideningText) {
    zv::test::LogCapture logs;
    EngineHarness h([](EngineSetup& s) {
        // Short, because the second search blocks until it is abandoned, and the test has to wait
        // out this time.
        s.timings.tool_timeout = std::chrono::milliseconds(300);
        auto reg = tools::builtin_tools(std::make_shared<tools::ActivePlan>());
        // Nothing in the scope folder; the search from the current folder never ends.
        reg.register_tool(std::make_shared<ScriptedTool>("grep", std::vector<std::string>{""}));
        s.registry = std::move(reg);
    });
    h.provider->push({{call_delta("g1", "grep", R"({"pattern":"needle"})"), llm::Done{}}});
    h.provider->push({{llm::TextDelta{"ok"}, llm::Done{}}});
    h.start();
    h.send(op::SubmitPrompt{"find it", InteractionMode::Yolo});
    auto r = h.until<ev::ToolExecutionResult>();
    // The time-out must be added after the widening text rather than replace it, so that the model
    // still learns the first search found nothing.
    EXPECT_EQ(r.result, "No results found in scope (" + h.tmp.path().string() +
                            "). Automatically expanded search to the current working "
                            "directory.\n\nError: timed out")
        << logs.text();
    h.until<ev::TurnCompleted>();
}

// A shell command runs for the time-out it was given, past the engine's own bound for a call
// (shortened here): the engine never cuts a call shorter than the tool's stated time-out.
TEST(TurnAnswers, TheEnginesBoundLeavesAShellCommandItsOwnTimeout) {
    EngineHarness h([](EngineSetup& s) {
        // The command sleeps for a second, over three times this bound, so it can print its word
        // only if the longer time-out in its own arguments is respected.
        s.timings.tool_timeout = std::chrono::milliseconds(300);
        s.registry = tools::builtin_tools(std::make_shared<tools::ActivePlan>());
    });
    h.provider->push(
        {{call_delta("s1", "exec_shell", R"({"command":"sleep 1; echo finished","timeout":60000})"),
          llm::Done{}}});
    h.provider->push({{llm::TextDelta{"ok"}, llm::Done{}}});
    h.start();
    h.send(op::SubmitPrompt{"run it", InteractionMode::Yolo});
    auto r = h.until<ev::ToolExecutionResult>();
    EXPECT_NE(r.result.find("finished"), std::string::npos) << r.result;
    EXPECT_EQ(r.result.find("timed out"), std::string::npos) << r.result;
    h.until<ev::TurnCompleted>();
}

// A search put in the scope's folder that finds nothing is widened to the working folder only
// as a call of its own, judged on the same road: where that call would be asked (Act asks for
// reads) it does not run and the answer says why; where it runs unasked (Ask) it runs.
TEST(TurnAnswers, AWidenedSearchIsJudgedAsACallOfItsOwn) {
    for (auto mode : {InteractionMode::Act, InteractionMode::Ask}) {
        SCOPED_TRACE(std::string(types::mode_name(mode)));
        EngineHarness h;
        // The file lies in the parent of the scope folder, which is also made the working folder.
        // The first search therefore misses it, and only a widened one can find it.
        h.tmp.write("top.txt", "outside the scope\n");
        std::filesystem::create_directories(h.tmp.path() / "sub");
        h.engine->scope_folders = {h.tmp.path() / "sub"};
        const auto old_cwd = std::filesystem::current_path();
        std::filesystem::current_path(h.tmp.path());
        // The working folder belongs to the whole process, so it has to be restored on every way
        // out of the block. `back` is declared after the harness and is therefore destroyed first,
        // moving the process out of the temporary folder before the harness is torn down.
        struct Back {
            std::filesystem::path to;
            ~Back() { std::filesystem::current_path(to); }
        } back{old_cwd};
        h.provider->push({{call_delta("g1", "glob", R"({"pattern":"top.txt"})"), llm::Done{}}});
        h.provider->push({{llm::TextDelta{"ok"}, llm::Done{}}});
        h.start();
        h.send(op::SubmitPrompt{"find it", mode});
        std::string result;
        for (;;) {
            auto e = h.next();
            // In Act this approves the original search. That approval must not carry over to the
            // widened one, which the checks below expect to be held back.
            if (std::holds_alternative<ev::ToolAwaitingApproval>(e)) h.send(op::ApproveToolCalls{});
            if (auto* r = std::get_if<ev::ToolExecutionResult>(&e)) result = r->result;
            if (std::holds_alternative<ev::TurnCompleted>(e)) break;
        }
        if (mode == InteractionMode::Act) {
            EXPECT_NE(result.find("The search was not widened to the working directory"),
                      std::string::npos)
                << result;
            EXPECT_NE(result.find("in Act mode it needs the user's approval"), std::string::npos);
            EXPECT_EQ(result.find("top.txt"), std::string::npos) << result;
        } else {
            EXPECT_NE(result.find("Automatically expanded search"), std::string::npos) << result;
            EXPECT_NE(result.find("top.txt"), std::string::npos) << result;
        }
    }
}

TEST(Emit, AFullChannelDropsAndAClosedOneIsLogged) {
    zv::test::LogCapture logs;
    // Room for a single event: the first emit fills it, and since nothing is read until later, the
    // next two find it full. The engine is not started, so the events here come from the test's
    // own calls.
    Channel<types::EngineEvent> events(1);
    EngineHarness h([&](EngineSetup& s) {
        s.event_tx = events;
        // Limits how long the TurnCompleted below waits for room that never comes.
        s.timings.control_event_wait = std::chrono::milliseconds(50);
    });
    auto& e = *h.engine;
    e.emit(ev::StatusUpdate{"first"});
    e.emit(ev::StatusUpdate{"dropped"});
    // An event the interface must act on waits a moment for room, then is dropped too.
    e.emit(ev::TurnCompleted{});
    EXPECT_NE(logs.text().find("Engine: event_tx full, dropping event (not fatal)"),
              std::string::npos);
    auto got = events.try_recv();
    ASSERT_TRUE(got.value);
    EXPECT_EQ(std::get<ev::StatusUpdate>(*got.value).message, "first");
    // Neither the second status nor TurnCompleted was kept for later: once the first event is
    // taken out, the channel is empty.
    EXPECT_FALSE(events.try_recv().value);

    events.close();
    e.emit(ev::StatusUpdate{"nobody listens"});
    EXPECT_TRUE(logs.has("Engine: event_tx closed (receiver dropped)"));
}

// The engine's own log lines, each where its moment comes, against the texts users grep for.
TEST(EngineLog, LinesOfATurnAndOfTheModes) {
    zv::test::LogCapture logs;
    ServiceHarness a(one_call_per_round(
        {ModelAnswer::call("c1", "glob", {{"pattern", "*.txt"}, {"path", "."}})}));
    a.h.engine->register_wait_tool();
    a.h.engine->session_id.reset();
    // The session starts out having spent more than the budget set below, so the first turn
    // already meets an exhausted budget. The two amounts give the expected "$1.0000 / $0.50".
    a.h.engine->session_cost_usd = 1.0;
    a.h.start();
    a.h.send(op::SetBudget{0.5});
    a.turn("first");
    // Every mode change is followed by a wait for the event it causes, so the next operation is
    // sent only after the previous one has taken effect.
    a.h.send(op::SetMode{InteractionMode::Governance});
    a.h.until<ev::GovernanceSessionState>();
    a.h.send(op::SetMode{InteractionMode::Act});
    a.h.until<ev::SessionSwitched>();
    a.h.send(op::ResumeGovernanceSession{"gov-00000000-0000-4000-8000-000000000000"});
    a.h.until<ev::GovernanceSessionState>();
    a.h.stop();

    const auto text = logs.text();
    // Each text is searched for from the start of the log, so their order is not checked. Some are
    // cut off just before a part that varies, such as the generated id after "gov_session=gov-".
    const char* lines[] = {
        "Engine: registered background_jobs tool (run_background + start_agent)",
        "Engine: registered wait tool",
        "Engine: received delta (",
        "Engine: tool call delta (index: 0, id: Some(\"c1\"), name: Some(\"glob\"))",
        "Engine: budget exhausted: $1.0000 / $0.50 (reminder)",
        "Engine: switched to Governance mode (gov_session=gov-",
        "Engine: exited Governance mode",
        "Engine: resuming governance session gov-00000000-0000-4000-8000-000000000000",
        "Engine: restoring governance session gov-00000000-0000-4000-8000-000000000000",
    };
    for (const char* line : lines) EXPECT_NE(text.find(line), std::string::npos) << line;
}

// A store that answers the profile question as told and drops every other request unanswered.
struct ProfileStore {
    explicit ProfileStore(bool answer) : answer(answer) {
        // The thread is started in the constructor's body, when the inbox and the flag already
        // exist. Inside the lambda, this->answer is needed because the plain name would mean the
        // constructor's parameter, which is not captured.
        thread = std::jthread([this] {
            for (;;) {
                auto got = inbox.recv();
                if (!got) return;
                if (auto* q = std::get_if<persistence::msg::GetUserProfile>(&*got);
                    q && this->answer)
                    q->reply.send(std::optional<std::string>());
            }
        });
    }
    // Closing the inbox makes recv() return nothing, which ends the loop. Without it, the
    // jthread's join would wait forever. The thread is declared last, so it is joined before the
    // inbox it reads from is destroyed.
    ~ProfileStore() { inbox.close(); }
    bool answer;
    Channel<persistence::PersistMsg> inbox;
    std::jthread thread;
};

TEST(EngineLog, AMissingProfileIsToldFromAStoreThatNeverAnswers) {
    for (bool answer : {true, false}) {
        zv::test::LogCapture logs;
        ProfileStore store(answer);
        {
            // The inner block destroys the engine before the log is checked, while the store
            // outlives it and can take requests until the end.
            EngineHarness h(
                [&](EngineSetup& s) { s.persist_tx = persistence::PersistTx(store.inbox); });
            h.provider->push({{llm::TextDelta{"hi"}, llm::Done{}}});
            h.start();
            h.send(op::SubmitPrompt{"hello", InteractionMode::Act});
            h.until<ev::TurnCompleted>();
        }
        EXPECT_EQ(logs.has("Engine: no user profile found in SQLite"), answer);
        EXPECT_EQ(logs.has("Engine: user profile fetch timed out (channel closed)"), !answer);
        // A dropped request has to be noticed as a closed channel straight away, not by waiting
        // until the time for the fetch runs out.
        EXPECT_FALSE(logs.has("Engine: user profile fetch timed out (timeout)"));
    }
}

TEST(SpawnedAgents, AFailureByExceptionIsStoredWithItsText) {
    EngineHarness h([](EngineSetup& s) {
        s.agents_dir = s.config.data_dir / "agents";
        // The return type is written out because a body that only throws would otherwise be
        // deduced as returning void.
        s.subagent_provider_factory = [](const ProviderSettings&)
            -> Result<std::shared_ptr<const llm::LlmProvider>, std::string> {
            throw std::runtime_error("the provider blew up");
        };
    });
    h.start();
    h.send(op::SpawnAgent{0, "explore", "look around"});
    // Kept for its result_num, the key under which the agent's result is looked up in the store
    // below.
    auto started = h.until<ev::AgentStarted>();
    auto note = h.until<ev::Notification>();
    EXPECT_EQ(note.level, "error");
    EXPECT_EQ(note.message, "Agent task panic: the provider blew up");
    // The store is read only after the agent has reported completion, so the result is expected to
    // be there with its final status.
    h.until<ev::AgentCompleted>();
    h.engine->agent_results->with([&](types::AgentResultStore& store) {
        auto r = store.get(started.result_num);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, "error");
        EXPECT_EQ(r->output, "Agent task panic: the provider blew up");
    });
}

// The agents' prompts are what the sub-agents obey: their rules stand as lines of their own.
TEST(BuiltinAgents, PromptsHoldTheirRulesAsWholeLines) {
    auto agents = builtin_agents();
    // An ASSERT, since the two prompts are taken by position: the exploration agent first, the
    // search agent second.
    ASSERT_EQ(agents.size(), 2u);
    const auto& explore = agents[0].system_prompt;
    const auto& web = agents[1].system_prompt;
    EXPECT_TRUE(explore.starts_with(
        "You are Zorvinta's **codebase exploration expert**, specialized in fast, precise "
        "information location in large codebases."));
    EXPECT_TRUE(web.starts_with(
        "You are Zorvinta's **intelligent search expert**, systematically transforming user "
        "search intent into multi-angle search strategies and filtering for the highest quality "
        "results."));
    struct Case {
        // Points into `agents`, which lives until the end of the test, so the long prompts are not
        // copied for each case.
        const std::string* prompt;
        std::string line;
    };
    const Case cases[] = {
        {&explore, "## Core Principles"},
        {&explore, "## Search Strategy (by priority)"},
        {&explore, "## Tool Call Efficiency Limits"},
        {&explore, "## Report Format"},
        {&web, "## \xF0\x9F\x93\x96 Search Findings"},
        {&web, "### Summary & Conclusions"},
        {&web, "## Behavior Constraints"},
        {&web, "- Keep total searches to 3-5 (broad + narrow combined)"},
        {&web, "- web_fetch at most 2-3 times, only on the most valuable pages"},
        {&web, "- Cap total tool calls at 8 (parallel calls count as 1 round, not multiple steps)"},
    };
    // The newlines on both sides make this a match of a whole line: a heading run together with
    // other text, or indented, would fail.
    for (const auto& c : cases)
        EXPECT_NE(c.prompt->find("\n" + c.line + "\n"), std::string::npos) << c.line;
    // These two rules are emphasised phrases that may share their line with other text, so they
    // are looked for without the surrounding newlines.
    EXPECT_NE(explore.find("**Always use the narrowest path possible**"), std::string::npos);
    EXPECT_NE(explore.find("**Cap total tool calls at 6**"), std::string::npos);
}

}  // namespace
}  // namespace zv::core::test
