// The sub-agent loop against a scripted provider and real tools on a temporary folder: the
// offered set and what is refused, how each ending is reported, token totals, the tool deadline
// and cancel while a tool or a stream is in flight.
#include <gtest/gtest.h>

#include <fstream>

#include "core/agents/subagent.hpp"
#include "../engine_fixture.hpp"
#include "llm/openai.hpp"
#include "runtime/stragglers.hpp"
#include "support/log_capture.hpp"
#include "support/threads.hpp"
#include "tools/registry.hpp"

namespace zv::core::test {
namespace {

using nlohmann::json;

struct LoopFixture {
    LoopFixture() {
        auto reg = tools::builtin_tools(std::make_shared<tools::ActivePlan>());
        reg.register_tool(blocking);
        reg.register_tool(agent_like);
        registry = std::make_shared<tools::ToolRegistry>(std::move(reg));
        agent_run.system_prompt = "You review.";
        agent_run.input = "review it";
        agent_run.model = "m";
        agent_run.provider = provider;
        agent_run.registry = registry;
        agent_run.scope_folders = {tmp.path()};
        agent_run.scope_policy.scope_folders = {tmp.path()};
    }
    zv::test::TempDir tmp;
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    std::shared_ptr<BlockingTool> blocking = std::make_shared<BlockingTool>();
    std::shared_ptr<AskUserStub> agent_like = std::make_shared<AskUserStub>();
    std::shared_ptr<tools::ToolRegistry> registry;
    AgentLoopSetup agent_run;
};

std::vector<std::string> offered(const llm::ChatRequest& r) {
    std::vector<std::string> out;
    if (r.tools)
        for (const auto& t : *r.tools) out.push_back(t.name);
    return out;
}

TEST(SubAgentLoop, OffersOnlyItsToolsAndRefusesTheRest) {
    LoopFixture f;
    f.tmp.write("a.txt", "alpha\n");
    f.agent_run.allowed_tools = std::vector<std::string>{"read_file", "grep", "missing"};
    f.provider->push({{call_delta("c1", "read_file", R"({"path":"a.txt","intent":"look"})", 0),
                       call_delta("c2", "write_file", R"({"path":"b.txt","content":"x"})", 1),
                       call_delta("c3", "agent-other", R"({"input":"x"})", 2),
                       call_delta("c4", "nope", "not json", 3), llm::Usage{10, 5}, llm::Done{}}});
    f.provider->push({{llm::TextDelta{"all good"}, llm::Usage{7, 3}, llm::Done{}}});
    auto r = run_agent_loop(f.agent_run);
    // A run whose calls were refused did not do all it was asked: it ends failed and says so.
    EXPECT_EQ(r.outcome, AgentOutcome::Failed);
    EXPECT_EQ(r.text, "all good\n\n[3 tool call(s) of this run were refused]");
    EXPECT_EQ(r.input_tokens, 17u);
    EXPECT_EQ(r.output_tokens, 8u);
    EXPECT_FALSE(std::filesystem::exists(f.tmp.path() / "b.txt"));
    auto reqs = f.provider->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(offered(reqs[0]), (std::vector<std::string>{"read_file", "grep"}));
    EXPECT_NE(reqs[0].system_prompt->find("## Behavior Constraint"), std::string::npos);
    const auto& h = reqs[1].messages;
    ASSERT_EQ(h.size(), 6u);  // user, assistant with calls, four tool answers in call order
    EXPECT_NE(h[2].content.find("alpha"), std::string::npos) << h[2].content;
    EXPECT_EQ(h[3].content, "Error: tool 'write_file' is not available to this agent");
    EXPECT_EQ(h[4].content, "Sub-agents cannot launch other sub-agents");
    EXPECT_EQ(h[5].content, "Error: unknown tool 'nope'");
    EXPECT_EQ(h[5].tool_call_id, "c4");
}

TEST(SubAgentLoop, WithoutAListEveryToolButAgentsAndWritesStayInScope) {
    LoopFixture f;
    f.provider->push(
        {{call_delta("c1", "write_file", R"({"path":"/tmp/../etc/zv-x","content":"x"})"),
          llm::Done{}}});
    f.provider->push({{llm::TextDelta{""}, llm::Done{}}});
    auto r = run_agent_loop(f.agent_run);
    EXPECT_EQ(r.outcome, AgentOutcome::Failed);
    EXPECT_EQ(r.text, "[Agent produced no output]\n\n[1 tool call(s) of this run were refused]");
    auto reqs = f.provider->requests();
    auto names = offered(reqs[0]);
    EXPECT_NE(std::find(names.begin(), names.end(), "write_file"), names.end());
    for (const auto& n : names) EXPECT_FALSE(n.starts_with("agent-")) << n;
    EXPECT_NE(reqs[1].messages[2].content.find("outside"), std::string::npos)
        << reqs[1].messages[2].content;
}

TEST(SubAgentLoop, EndingsAreReportedAsTheyHappened) {
    {
        LoopFixture f;
        f.agent_run.cancel.cancel();
        auto r = run_agent_loop(f.agent_run);
        EXPECT_EQ(r.outcome, AgentOutcome::Cancelled);
        EXPECT_EQ(r.text, "[Agent cancelled]");
        EXPECT_FALSE(r.success());
        EXPECT_TRUE(f.provider->requests().empty());
    }
    {
        LoopFixture f;
        f.provider->push({{}, llm::LlmError::api(500, "boom")});
        auto r = run_agent_loop(f.agent_run);
        EXPECT_EQ(r.outcome, AgentOutcome::Failed);
        EXPECT_TRUE(r.text.starts_with("[Agent error: ")) << r.text;
    }
    {
        LoopFixture f;
        f.agent_run.max_tool_turns = 2;
        for (int i = 0; i < 2; ++i)
            f.provider->push({{llm::TextDelta{"still"}, call_delta("c", "ls", "{}"), llm::Done{}}});
        auto r = run_agent_loop(f.agent_run);
        EXPECT_EQ(r.outcome, AgentOutcome::Limit);
        EXPECT_EQ(r.text, "still\n\n[Agent reached maximum tool turns]");
    }
}

TEST(SubAgentLoop, ToolDeadlineAndCancelStopAHungTool) {
    {
        LoopFixture f;
        f.agent_run.tool_timeout = std::chrono::milliseconds(100);
        f.provider->push({{call_delta("c1", "block", "{}"), llm::Done{}}});
        f.provider->push({{llm::TextDelta{"after"}, llm::Done{}}});
        auto r = run_agent_loop(f.agent_run);
        EXPECT_EQ(r.text, "after");
        EXPECT_TRUE(f.provider->requests()[1].messages[2].content.starts_with(
            "Error: tool 'block' timed out after"));
    }
    {
        LoopFixture f;
        f.provider->push({{call_delta("c1", "block", "{}"), llm::Done{}}});
        std::jthread canceller([&] {
            f.blocking->started.wait();
            f.agent_run.cancel.cancel();
        });
        auto t0 = std::chrono::steady_clock::now();
        auto r = run_agent_loop(f.agent_run);
        EXPECT_EQ(r.outcome, AgentOutcome::Cancelled);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    }
    {
        // A stream in flight: the provider sees the run's own flag.
        LoopFixture f;
        Scripted stall;
        stall.stall = true;
        f.provider->push(stall);
        std::jthread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            f.agent_run.cancel.cancel();
        });
        EXPECT_EQ(run_agent_loop(f.agent_run).outcome, AgentOutcome::Cancelled);
    }
}

// Agent threads are kept for the next runs (with the thread that ran their tool calls), extra
// waiting threads and those left waiting too long end, and shutdown ends the rest or names a
// run that ignores its flag.
TEST(AgentTasks, KeptThreadsServeTheNextRunsAndEveryThreadEnds) {
    using namespace std::chrono_literals;
    auto wait_for = [](auto pred) {
        for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(5ms);
        return pred();
    };
    const int before = zv::test::thread_count();
    {
        AgentTasks tasks(2, 300ms);
        LoopFixture f;
        std::mutex mu;
        std::vector<pid_t> agent_tids;
        int after_first = 0;
        for (int run = 0; run < 2; ++run) {
            f.provider->push({{call_delta("c", "ls", "{}"), llm::Done{}}});
            f.provider->push({{llm::TextDelta{"done"}, llm::Done{}}});
            tasks.start("a", CancelFlag(), [&] {
                {
                    std::lock_guard lk(mu);
                    agent_tids.push_back(::gettid());
                }
                EXPECT_EQ(run_agent_loop(f.agent_run).text, "done");
            });
            ASSERT_TRUE(wait_for([&] { return tasks.running() == 0; }));
            if (run == 0) after_first = zv::test::thread_count();
        }
        // The second run came to the same thread and its tool call to the same tool thread.
        EXPECT_EQ(agent_tids[0], agent_tids[1]);
        EXPECT_EQ(zv::test::thread_count(), after_first);

        // Three at once need three threads; two are kept, then none once they waited too long.
        CancelFlag release;
        for (int i = 0; i < 3; ++i) tasks.start("b", CancelFlag(), [release] { release.wait(); });
        EXPECT_TRUE(wait_for([&] { return tasks.threads() == 3; }));
        release.cancel();
        EXPECT_TRUE(wait_for([&] { return tasks.running() == 0 && tasks.threads() == 2; }));
        EXPECT_TRUE(wait_for([&] { return tasks.threads() == 0; }));
        EXPECT_TRUE(wait_for([&] { return zv::test::thread_count() == before; }));

        // Shutdown raises the flags; a run that ignores its own is named and joined once it ends.
        zv::test::LogCapture logs;
        CancelFlag stubborn_release, polite;
        tasks.start("polite", polite, [polite] { polite.wait(); });
        tasks.start("stubborn", CancelFlag(), [stubborn_release] { stubborn_release.wait(); });
        tasks.shutdown(100ms);
        EXPECT_TRUE(polite.is_cancelled());
        EXPECT_TRUE(logs.has("error Agent task 'stubborn' did not stop within 100 ms"));
        CancelFlag late;
        tasks.start("late", late, [] { ADD_FAILURE() << "started after shutdown"; });
        EXPECT_TRUE(late.is_cancelled());
        EXPECT_EQ(zv::runtime::straggler_count(), 1u);
        stubborn_release.cancel();
        EXPECT_TRUE(zv::runtime::join_stragglers(10s).empty());
    }
    EXPECT_TRUE(wait_for([&] { return zv::test::thread_count() == before; }));
}

TEST(SubAgentSettings, ModelAndServiceChoice) {
    ModelSettings s;
    s.provider = "openai";
    s.api_key = "k1";
    s.base_url = "http://primary";
    s.model = "current";
    agent::AgentDef none{"a", "", "", std::nullopt, std::nullopt, false};
    agent::AgentDef empty = none;
    empty.model = "";
    agent::AgentDef named = none;
    named.model = "mine";
    EXPECT_EQ(subagent_provider_settings(s, none).model, "current");
    s.secondary_model = "second";
    auto p = subagent_provider_settings(s, none);
    EXPECT_EQ(p.model, "second");
    EXPECT_EQ(p.service, llm::Service::Main);
    s.secondary_provider = "deepseek";
    p = subagent_provider_settings(s, none);
    EXPECT_EQ(p.service, llm::Service::Second);
    // An empty model is no model: the second service and model, never the empty text.
    p = subagent_provider_settings(s, empty);
    EXPECT_EQ(p.model, "second");
    EXPECT_EQ(p.service, llm::Service::Second);
    p = subagent_provider_settings(s, named);
    EXPECT_EQ(p.model, "mine");
    EXPECT_EQ(p.service, llm::Service::Main);

    ProviderSettings bad{s, llm::Service::Main, "m"};
    bad.models.proxy_url = "ftp://user:secret@proxy:1";
    auto r = subagent_provider(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find("secret"), std::string::npos) << r.error();
    EXPECT_FALSE(subagent_provider({s, llm::Service::Main, ""}));
}

}  // namespace
}  // namespace zv::core::test
