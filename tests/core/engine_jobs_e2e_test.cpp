// Background jobs, checkpoints and hooks in whole turns: the OpenAI-compatible provider against a
// fake service on 127.0.0.1, a real SQLite session database, real `sh` and real git in a
// throw-away repository. The model builds in the background and reads the job's end, takes a
// checkpoint, breaks a file, has a restore rejected (nothing changes) and then approved (the file
// comes back, the user's stash entry and branch stay); a hook of the user's appends every event.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <mutex>

#include "engine_fixture.hpp"
#include "persistence/actor.hpp"
#include "support/chat_sse.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/shell.hpp"

namespace zv::core::test {
namespace {

namespace op = types::op;
namespace ev = types::ev;
using nlohmann::json;
using zv::test::shell_output;
using zv::test::shell_quoted;
using zv::test::sse_text;
using zv::test::sse_tool;

// The model's side: what it does next follows from the last message it was sent.
class Model {
  public:
    std::string reply(const json& request) {
        std::lock_guard lk(mu_);
        // The engine may add reminders of its own after the user's words.
        json last;
        for (const auto& m : request["messages"])
            if (m["role"] != "system") last = m;
        const std::string content = last.value("content", "");
        if (last["role"] == "user") {
            if (content.find("Build") != std::string::npos)
                return sse_tool("job", "run_background",
                                {{"operation", "start"},
                                 {"command", "echo compiling; sleep 0.2; echo build ok"},
                                 {"description", "build"}});
            return sse_tool("restore-2", "checkpoint",
                            {{"operation", "restore"}, {"id", checkpoint_id}});
        }
        const std::string call = last.value("tool_call_id", "");
        tool_results[call] = content;
        if (call == "job" ||
            (call.starts_with("poll") && content.find("Running") != std::string::npos))
            return sse_tool("poll" + std::to_string(++polls), "run_background",
                            {{"operation", "result"}, {"id", "job-1"}});
        if (call.starts_with("poll"))
            return sse_tool("create", "checkpoint",
                            {{"operation", "create"}, {"description", "before the edit"}});
        if (call == "create") {
            auto at = content.find("- ID: ");
            if (at != std::string::npos) checkpoint_id = content.substr(at + 6, 36);
            return sse_tool("write", "write_file", {{"path", "a.txt"}, {"content", "broken\n"}});
        }
        if (call == "write")
            return sse_tool("restore-1", "checkpoint",
                            {{"operation", "restore"}, {"id", checkpoint_id}});
        return sse_text("Done.");
    }

    std::mutex mu_;  // guards everything below
    std::map<std::string, std::string> tool_results;
    std::string checkpoint_id;
    int polls = 0;
};

TEST(EngineJobsEndToEnd, BuildCheckpointRestoreAndHooks) {
    zv::test::TempDir tmp;
    zv::test::ScopedEnv home("HOME", tmp.path().string());
    zv::test::ScopedEnv nosys("GIT_CONFIG_NOSYSTEM", "1");
    auto project = tmp.path() / "project";
    std::filesystem::create_directories(project);
    auto git = [&](const std::string& cmd) {
        return shell_output("cd " + shell_quoted(project.string()) + " && git " + cmd + " 2>&1");
    };
    git("init -q -b main && git config user.name T && git config user.email t@e.x");
    { std::ofstream(project / "a.txt") << "v1\n"; }
    { std::ofstream(project / "c.txt") << "c1\n"; }
    git("add -A && git commit -qm base");
    { std::ofstream(project / "c.txt") << "mine\n"; }
    git("stash push -qm mine");
    { std::ofstream(project / "a.txt") << "checkpointed\n"; }

    zv::test::FakeHttpServer srv;
    Model model;
    srv.on_handler("POST", "/v1/chat/completions",
                   [&](const httplib::Request& req, httplib::Response& res) {
                       res.set_content(model.reply(json::parse(req.body)), "text/event-stream");
                   });

    auto store = persistence::start_persistence(tmp.path() / "memory" / "sessions.db");
    store.tx.send(persistence::msg::CreateSession{"sess-jobs", project.string(), "gpt-4o", "openai",
                                                  std::nullopt, "normal"});
    const auto events_log = tmp.path() / "events.log";
    Channel<types::EngineOp> ops(32);
    Channel<types::EngineEvent> events(256);
    {
        auto s = openai_engine_setup(srv.base_url(), ops, events);
        s.persist_tx = store.tx;
        s.session_id = "sess-jobs";
        s.workspace = project;
        s.config.data_dir = tmp.path() / "data";
        s.hook_commands = {"printf '%s %s\\n' {{event_type}} '{{event_json}}' >> " +
                           shell_quoted(events_log.string())};
        Engine engine(std::move(s));
        std::jthread loop([&] { engine.run(); });

        // Approves every round but the first restore; returns when the turn is over.
        int restores_asked = 0;
        std::string a_at_second_restore;
        std::string last_call;
        auto turn = [&](const std::string& prompt) {
            ops.send(op::SubmitPrompt{prompt, types::InteractionMode::Act});
            for (;;) {
                auto got = events.recv_for(std::chrono::seconds(30));
                ASSERT_TRUE(got.value) << "no event";
                auto& e = *got.value;
                if (auto* c = std::get_if<ev::ToolCallReceived>(&e)) last_call = c->tool_id;
                if (std::holds_alternative<ev::ToolAwaitingApproval>(e)) {
                    bool restore = last_call.starts_with("restore");
                    if (restore && ++restores_asked == 1) {
                        ops.send(op::RejectToolCalls{});
                        continue;
                    }
                    if (restore) a_at_second_restore = zv::test::read_file(project / "a.txt");
                    ops.send(op::ApproveToolCalls{});
                }
                if (std::holds_alternative<ev::TurnCompleted>(e)) return;
            }
        };
        turn("Build the project, then try an edit under a checkpoint");
        turn("Now restore the checkpoint");
        ops.send(op::Shutdown{});

        std::lock_guard lk(model.mu_);
        // The job's end and output reached the model.
        ASSERT_GE(model.polls, 1);
        const auto& last_poll = model.tool_results["poll" + std::to_string(model.polls)];
        EXPECT_NE(last_poll.find("Completed (exit code 0)"), std::string::npos) << last_poll;
        EXPECT_NE(last_poll.find("build ok"), std::string::npos) << last_poll;
        ASSERT_EQ(model.checkpoint_id.size(), 36u) << model.tool_results["create"];
        // The rejected restore changed nothing; the approved one brought the file back.
        EXPECT_EQ(restores_asked, 2);
        EXPECT_NE(model.tool_results["restore-1"].find("User rejected"), std::string::npos);
        EXPECT_EQ(a_at_second_restore, "broken\n");
        // The edit made since the checkpoint changed the same line: a real collision, so the file
        // is the checkpoint's, the edit stays in the stash, and the answer's first line says the
        // restore stopped short there.
        EXPECT_NE(model.tool_results["restore-2"].find(
                      "⚠️ Checkpoint restored, except where the changes made since collide with "
                      "it: `" +
                      model.checkpoint_id + "`"),
                  std::string::npos)
            << model.tool_results["restore-2"];
        EXPECT_NE(model.tool_results["restore-2"].find("stash as `zv-cp-auto-save-"),
                  std::string::npos)
            << model.tool_results["restore-2"];
    }
    EXPECT_EQ(zv::test::read_file(project / "a.txt"), "checkpointed\n");
    auto stashes = git("stash list");
    EXPECT_NE(stashes.find(": On main: mine"), std::string::npos) << stashes;
    EXPECT_EQ(git("rev-parse --abbrev-ref HEAD"), "main\n");
    EXPECT_EQ(git("diff --cached --name-only"), "");

    // The hook saw every kind of event, each with its JSON; the job's start among the results.
    const std::string log = zv::test::read_file(events_log);
    for (const char* kind : {"session_start {\"session_start\":", "pre_tool_execution {",
                             "post_tool_execution {", "turn_complete {"})
        EXPECT_NE(log.find(kind), std::string::npos) << kind << "\n" << log;
    EXPECT_NE(log.find("Job started"), std::string::npos) << log;

    store.tx.close();
    store.actor.join();
}

}  // namespace
}  // namespace zv::core::test
