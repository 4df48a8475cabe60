// The engine end to end: the OpenAI-compatible provider against a fake service on 127.0.0.1, a
// real SQLite session database and the real tools on a temporary project. One prompt makes the
// model read a file and then write one (each approved), after a rate-limited first attempt.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>

#include "engine_fixture.hpp"
#include "llm/openai.hpp"
#include "persistence/actor.hpp"
#include "support/chat_sse.hpp"
#include "support/fake_http_server.hpp"
#include "tools/files/read_file.hpp"

namespace zv::core::test {
namespace {

namespace op = types::op;
namespace ev = types::ev;
using zv::test::sse;
using zv::test::tool_chunk;

// Plays the model from an HTTP service, runs the engine on a thread of its own, and keeps the test
// thread sending ops and draining events until TurnCompleted. The handlers choose an answer by how
// many requests have arrived, so the order of the engine's requests drives the script. The first
// test also reads the stored session back and restores it into a second engine; the others cover
// refused arguments and a timed retry. The channels and whatever the handlers capture are declared
// before the engine and its thread, so they outlive both.
TEST(EngineEndToEnd, ReadThenWriteWithApprovalsStoredAndResumable) {
    zv::test::TempDir tmp;
    auto project = tmp.path() / "project";
    std::filesystem::create_directories(project);
    { std::ofstream(project / "input.txt") << "the answer is 42\n"; }

    zv::test::FakeHttpServer srv;
    // Raised in the handler, which runs on a server thread, and read by the test thread, hence
    // atomic.
    std::atomic<int> n{0};
    srv.on_handler(
        "POST", "/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
            // The old value picks the case: request 1 is refused, 2 asks for the read, 3 for the
            // write, and the fourth and later get the closing text.
            switch (n++) {
                case 0:
                    // No Retry-After header goes with this 429, so the wait comes from
                    // retry_delays, cut to 1 ms below.
                    res.status = 429;
                    res.set_content("slow down", "text/plain");
                    return;
                case 1:
                    res.set_content(
                        sse({tool_chunk("r1", "read_file",
                                        R"({"path":"input.txt","intent":"entire file"})"),
                             "[DONE]"}),
                        "text/event-stream");
                    return;
                case 2:
                    // Only project itself exists so far; the folder out/ has to be made by the
                    // write for the file check below to hold.
                    res.set_content(
                        sse({tool_chunk("w1", "write_file",
                                        R"({"path":"out/result.txt","content":"42\n"})"),
                             "[DONE]"}),
                        "text/event-stream");
                    return;
                default:
                    // The text comes in two pieces that must be stored as one answer, "Wrote the
                    // file."; the usage chunk has no choices and accounts for the UsageReport
                    // event.
                    res.set_content(
                        sse({R"({"choices":[{"delta":{"content":"Wrote "}}]})",
                             R"({"choices":[{"delta":{"content":"the file."}}]})",
                             R"({"choices":[],"usage":{"prompt_tokens":30,"completion_tokens":4,"total_tokens":34}})",
                             "[DONE]"}),
                        "text/event-stream");
            }
        });

    auto db = tmp.path() / "memory" / "sessions.db";
    auto store = persistence::start_persistence(db);
    // Created before the engine runs and under the id the engine is given below, so the turns it
    // stores belong to this session.
    store.tx.send(persistence::msg::CreateSession{"sess-e2e", project.string(), "gpt-4o", "openai",
                                                  std::nullopt, "normal"});

    Channel<types::EngineOp> ops(32);
    Channel<types::EngineEvent> events(256);
    {
        auto s = openai_engine_setup(srv.base_url(), ops, events);
        s.persist_tx = store.tx;
        s.session_id = "sess-e2e";
        s.workspace = project;
        s.config.data_dir = tmp.path() / "data";
        auto reg = tools::builtin_tools(std::make_shared<tools::ActivePlan>());
        reg.register_tool(std::make_shared<tools::ReadFileTool>());
        s.registry = std::move(reg);
        s.timings.retry_delays = {std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                  std::chrono::milliseconds(1)};
        Engine engine(std::move(s));
        // Only the turn's requests reach the service: no memory, so no introduction after it.
        engine.memory_enabled = false;
        // Declared after the engine, so it is destroyed, and thereby joined, before the engine
        // goes away.
        std::jthread loop([&] { engine.run(); });

        ops.send(op::SubmitPrompt{"Read input.txt and write the answer to out/result.txt",
                                  types::InteractionMode::Act});
        std::vector<std::string> kinds;
        std::vector<std::string> results;
        for (;;) {
            // The 30 seconds apply to each event, not to the whole turn.
            auto got = events.recv_for(std::chrono::seconds(30));
            ASSERT_TRUE(got.value) << "no event";
            auto& e = *got.value;
            std::string kind(types::kind_name(e));
            // Kept out of the exact sequence compared below, which therefore says nothing about
            // when status lines and metrics arrive.
            if (kind != "StatusUpdate" && kind != "ContextMetrics") kinds.push_back(kind);
            // In Act mode the turn waits here for an answer; this happens twice, once for the read
            // and once for the write.
            if (std::holds_alternative<ev::ToolAwaitingApproval>(e))
                ops.send(op::ApproveToolCalls{});
            if (auto* r = std::get_if<ev::ToolExecutionResult>(&e)) results.push_back(r->result);
            if (std::holds_alternative<ev::TurnCompleted>(e)) break;
        }
        std::vector<std::string> want = {
            "ScopeInfo", "TurnStarted",
            // read_file: announced, approved, announced again as it runs, result
            "ToolCallReceived", "ToolAwaitingApproval", "ToolCallReceived", "ToolExecutionResult",
            // write_file
            "ToolCallReceived", "ToolAwaitingApproval", "ToolCallReceived", "ToolExecutionResult",
            // the answer's pieces: one text delta or several in a row (gathered by the frame)
            "TextDelta", "UsageReport", "TextComplete", "TurnCompleted"};
        // Only neighbouring TextDelta entries are folded into one, so two deltas before
        // UsageReport count as a single entry. Another kind that came twice in a row would still
        // fail the comparison.
        kinds.erase(
            std::unique(kinds.begin(), kinds.end(),
                        [](const auto& a, const auto& b) { return a == b && a == "TextDelta"; }),
            kinds.end());
        EXPECT_EQ(kinds, want);
        ASSERT_EQ(results.size(), 2u);
        EXPECT_NE(results[0].find("the answer is 42"), std::string::npos) << results[0];
        // The raw string holds a backslash and an n, which JSON parsing turns into the real
        // newline expected here.
        EXPECT_EQ(zv::test::read_file(project / "out" / "result.txt"), "42\n");
        // One refused attempt, two tool calls and the closing answer make four requests.
        EXPECT_EQ(n.load(), 4);

        // The model saw the read result and the write result in its last request.
        auto last = nlohmann::json::parse(srv.last_request().body);
        // A request carries the conversation so far, so the last one holds a tool message for r1
        // and another for w1.
        int tool_messages = 0;
        for (const auto& m : last["messages"])
            if (m["role"] == "tool") ++tool_messages;
        EXPECT_EQ(tool_messages, 2);

        // The thread's destructor only joins, as the lambda takes no stop token; this op is what
        // makes run() return.
        ops.send(op::Shutdown{});
    }

    // The turn survives a restart: the stored session resumes with its history.
    auto latest =
        persistence::ask(store.tx, persistence::msg::LoadLatestSession{}, std::chrono::seconds(10));
    // The first test is that the store answered in time, the second that it had a session to give.
    ASSERT_TRUE(latest && *latest);
    const auto& turns = (*latest)->turns;
    // Four requests and two tool calls leave just two stored turns: the prompt and the final text.
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].role, "user");
    EXPECT_EQ(turns[0].content, "Read input.txt and write the answer to out/result.txt");
    EXPECT_EQ(turns[1].role, "assistant");
    EXPECT_EQ(turns[1].content, "Wrote the file.");

    EngineSetup again;
    // This engine is never run, so the provider needs no script and the fields can be read from
    // this thread.
    again.provider = std::make_shared<ScriptedProvider>();
    again.session_id = "sess-e2e";
    again.workspace = project;
    again.config.data_dir = tmp.path() / "data";
    Engine resumed(std::move(again));
    resumed.restore_history(turns);
    // The system message comes first, then the two stored turns, which puts the answer at index 2.
    ASSERT_EQ(resumed.messages.size(), 3u);
    EXPECT_EQ(resumed.messages[0].role, llm::ChatRole::System);
    EXPECT_EQ(resumed.messages[2].content, "Wrote the file.");
    // The counter picks up from the two restored turns instead of starting at zero.
    EXPECT_EQ(resumed.turn_seq, 2u);

    // The channel is closed before the join, so the actor is not waited for while its inbox is
    // still open.
    store.tx.close();
    store.actor.join();
}

// A model's call whose arguments nest far too deep is answered with the reason and the turn goes
// on: the model reads the answer and ends the turn itself.
TEST(EngineEndToEnd, ArgumentsNestedTooDeepAreRefusedAndTheTurnGoesOn) {
    zv::test::TempDir tmp;
    // The brackets balance, so the arguments are well-formed JSON of about 200 kB, and the depth
    // of 100,000 is what gets them refused.
    const std::string deep =
        "{\"path\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
    zv::test::FakeHttpServer srv;
    std::atomic<int> n{0};
    srv.on_handler(
        "POST", "/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
            if (n++ == 0)
                res.set_content(sse({tool_chunk("d1", "read_file", deep), "[DONE]"}),
                                "text/event-stream");
            else
                res.set_content(sse({R"({"choices":[{"delta":{"content":"Sorry."}}]})", "[DONE]"}),
                                "text/event-stream");
        });
    Channel<types::EngineOp> ops(32);
    Channel<types::EngineEvent> events(256);
    auto s = openai_engine_setup(srv.base_url(), ops, events);
    s.workspace = tmp.path();
    s.config.data_dir = tmp.path() / "data";
    Engine engine(std::move(s));
    engine.memory_enabled = false;
    std::jthread loop([&] { engine.run(); });
    // Yolo, since the loop below sends no approvals and the refusal has to arrive without one.
    ops.send(op::SubmitPrompt{"read it", types::InteractionMode::Yolo});
    std::vector<std::string> results;
    for (;;) {
        auto got = events.recv_for(std::chrono::seconds(60));
        ASSERT_TRUE(got.value) << "no event";
        if (auto* r = std::get_if<ev::ToolExecutionResult>(&*got.value))
            results.push_back(r->result);
        if (std::holds_alternative<ev::TurnCompleted>(*got.value)) break;
    }
    ASSERT_EQ(results.size(), 1u);
    // The refusal comes as an ordinary tool result, so the model can read it. The failure message
    // is cut to 300 characters to keep a huge result out of the test log.
    EXPECT_NE(results[0].find("the arguments' JSON nests deeper than 128 levels"),
              std::string::npos)
        << results[0].substr(0, 300);
    // The second request is the one that carries the refusal back to the model; there is no retry
    // of the first.
    EXPECT_EQ(n.load(), 2);
    ops.send(op::Shutdown{});
}

// A 429 that says when to come back (Retry-After: 2) is asked again then, not after the usual
// one-second delay; the status line counts the wait down.
TEST(EngineEndToEnd, ARateLimitedRequestIsSentAgainWhenTheServiceSays) {
    zv::test::FakeHttpServer srv;
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> arrivals;  // guarded by mu
    srv.on_handler(
        "POST", "/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
            std::size_t n;
            {
                // The lock covers just the time stamp and the count; n is a copy, so the answer is
                // built without holding it.
                std::lock_guard lk(mu);
                arrivals.push_back(std::chrono::steady_clock::now());
                n = arrivals.size();
            }
            if (n == 1) {
                res.status = 429;
                res.set_header("Retry-After", "2");
                res.set_content("slow down", "text/plain");
                return;
            }
            res.set_content(sse({R"({"choices":[{"delta":{"content":"at last"}}]})", "[DONE]"}),
                            "text/event-stream");
        });
    Channel<types::EngineOp> ops(32);
    Channel<types::EngineEvent> events(256);
    // The retry delays keep their defaults here, so a retry that ignored the header would come too
    // early for the check below.
    auto s = openai_engine_setup(srv.base_url(), ops, events);
    zv::test::TempDir tmp;
    s.workspace = tmp.path();
    s.config.data_dir = tmp.path() / "data";
    Engine engine(std::move(s));
    std::jthread loop([&] { engine.run(); });
    ops.send(op::SubmitPrompt{"hello", types::InteractionMode::Act});
    std::vector<std::string> statuses;
    for (;;) {
        auto got = events.recv_for(std::chrono::seconds(30));
        ASSERT_TRUE(got.value) << "no event";
        if (auto* st = std::get_if<ev::StatusUpdate>(&*got.value)) statuses.push_back(st->message);
        if (std::holds_alternative<ev::TurnCompleted>(*got.value)) break;
    }
    ops.send(op::Shutdown{});
    // Joined by hand so that the engine has finished before its requests are counted.
    loop.join();
    std::lock_guard lk(mu);
    ASSERT_EQ(arrivals.size(), 2u);
    // The first stamp is taken before the 429 is sent, so a full two-second wait always measures
    // at least 2000 ms, while a one-second delay would fall short.
    EXPECT_GE(arrivals[1] - arrivals[0], std::chrono::milliseconds(2000));
    // Looks for the exact text anywhere among the statuses; their order and number are not
    // checked.
    auto shown = [&](const std::string& text) {
        return std::find(statuses.begin(), statuses.end(), text) != statuses.end();
    };
    // Both lines belong to the same attempt, #1/2: the wait is shown at 2 s and again at 1 s.
    EXPECT_TRUE(
        shown("Rate limited: retrying in 2s as the service asked (attempt #1/2); Esc "
              "cancels"));
    EXPECT_TRUE(
        shown("Rate limited: retrying in 1s as the service asked (attempt #1/2); Esc "
              "cancels"));
}

}  // namespace
}  // namespace zv::core::test
