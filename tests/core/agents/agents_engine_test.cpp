// Sub-agents in the engine, against a fake chat service on 127.0.0.1 and real tools on a
// temporary project: an agent call inside a turn with its result listed and injected, spawned
// agents with their own numbers and Cancel, background jobs through the dispatcher, and the
// interface's agent commands.
#include <gtest/gtest.h>

#include <fstream>

#include "../engine_fixture.hpp"
#include "agent/agent_def.hpp"
#include "core/agents/dispatcher.hpp"
#include "core/background.hpp"
#include "support/fake_model_service.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/shell.hpp"
#include "support/tmux.hpp"
#include "tools/shell/background_jobs.hpp"
#include "types/agent_results.hpp"

namespace zv::core::test {
namespace {

using nlohmann::json;
using zv::test::FakeModelService;
using zv::test::ModelAnswer;
using zv::test::ModelCall;

// A harness whose sub-agents talk to the fake service, with HOME and the agents folder in the
// temporary folder.
struct AgentHarness {
    explicit AgentHarness(FakeModelService::Script script,
                          std::function<void(EngineSetup&)> more = {})
        : service(std::move(script)),
          home("HOME", (base.path() / "home").string()),
          h([&](EngineSetup& s) {
              s.base_url = service.base_url();
              s.api_key = "test-key";
              s.agents_dir = base.path() / "home" / ".zorvinta" / "agents";
              s.timings.tool_shutdown_wait = std::chrono::seconds(5);
              if (more) more(s);
          }) {
        std::filesystem::create_directories(base.path() / "home");
        agents = std::make_unique<agent::AgentManager>(*h.engine->agents_dir);
        // A run of `/agent run` starts here without its question (that question is the gate's
        // roads' to test); a prompt sets the mode it is sent in.
        h.engine->live_mode->store(static_cast<std::uint8_t>(types::InteractionMode::Yolo));
    }
    void agent(const std::string& name, const std::string& marker,
               std::optional<std::vector<std::string>> tools = std::nullopt) {
        ASSERT_TRUE(
            agents->save({name, "The " + name, "You are " + marker, std::nullopt, tools, false}));
    }
    zv::test::TempDir base;
    FakeModelService service;
    zv::test::ScopedEnv home;
    EngineHarness h;
    std::unique_ptr<agent::AgentManager> agents;
};

TEST(AgentsInTurn, TheRegistrationLineCountsOnlyTheAgentsThatBecomeTools) {
    // Each case: the names in the agents folder, and the count the log line gives (0: no line).
    struct Case {
        std::vector<std::string> names;
        int counted;
    } cases[] = {{{"good", "bad name"}, 1}, {{"bad name"}, 0}, {{"one", "two"}, 2}};
    for (const auto& c : cases) {
        zv::test::TempDir dir;
        zv::test::LogCapture logs;
        agent::AgentManager m(dir.path());
        int file = 0;
        for (const auto& name : c.names) {
            ASSERT_TRUE(m.save({"placeholder", "d", "p"}).ok());
            auto text = zv::test::read_file(dir.path() / "placeholder.toml");
            auto at = text.find("\"placeholder\"");
            ASSERT_NE(at, std::string::npos) << text;
            text.replace(at, 13, "\"" + name + "\"");
            std::filesystem::remove(dir.path() / "placeholder.toml");
            std::ofstream(dir.path() / ("f" + std::to_string(file++) + ".toml")) << text;
        }
        EngineHarness h([&](EngineSetup& s) { s.agents_dir = dir.path(); });
        h.engine->register_agent_tools();
        auto line = fmt::format("Engine: registering {} user agent tool(s)", c.counted);
        EXPECT_EQ(logs.has("user agent tool(s)"), c.counted > 0) << c.names.size();
        if (c.counted > 0) EXPECT_TRUE(logs.has(line)) << line;
    }
}

TEST(AgentsInTurn, AgentCallRunsItsLoopAndItsResultIsListedAndInjected) {
    AgentHarness a([](const ModelCall& c) {
        if (!c.mentions("MARK-REVIEWER")) return ModelAnswer::say("?");
        switch (c.tool_results.size()) {
            case 0: {
                auto ans =
                    ModelAnswer::call("r1", "read_file", {{"path", "src.txt"}, {"intent", "read"}});
                ans.calls.push_back({"w1", "write_file", {{"path", "evil.txt"}, {"content", "x"}}});
                return ans;
            }
            case 2:
                return ModelAnswer::call("g1", "grep", {{"pattern", "beta"}});
            default:
                return ModelAnswer::say("review done: 2 findings");
        }
    });
    a.agent("reviewer", "MARK-REVIEWER", std::vector<std::string>{"read_file", "grep"});
    a.h.tmp.write("src.txt", "alpha\nbeta\n");
    a.h.engine->register_agent_tools();
    a.h.engine->register_agent_cache_tools();
    auto& main = *a.h.provider;
    main.push({{call_delta("m1", "agent-reviewer", R"({"input":"review src.txt"})"), llm::Done{}}});
    main.push({{call_delta("m2", "agent_results", R"({"query_unused":true})"), llm::Done{}}});
    main.push({{call_delta("m3", "inject_agent_result", R"({"resultNum":1})"), llm::Done{}}});
    main.push({{llm::TextDelta{"thanks"}, llm::Done{}}});
    a.h.start();
    a.h.send(types::op::SubmitPrompt{"please review", types::InteractionMode::Act});
    // Act mode asks for every call: the agent's start (whose approval covers the reads its card
    // named), the result tools.
    int approvals = 0;
    auto result = [&] {
        for (;;) {
            auto e = a.h.next();
            if (std::holds_alternative<types::ev::ToolAwaitingApproval>(e)) {
                ++approvals;
                a.h.send(types::op::ApproveToolCalls{});
            }
            // The agent's own calls are drawn under it ("reviewer:<id>"): not the turn's.
            if (auto* r = std::get_if<types::ev::ToolExecutionResult>(&e);
                r && r->tool_id.find(':') == std::string::npos)
                return *r;
            if (auto* x = std::get_if<types::ev::Error>(&e); x && x->message == "timeout")
                return types::ev::ToolExecutionResult{};
        }
    };
    auto r1 = result();
    EXPECT_EQ(approvals, 1);  // the start: the agent's read_file and grep run under it
    // Its write was refused: the run did not do all it tried, and every report says failed.
    EXPECT_EQ(r1.result, "review done: 2 findings\n\n[1 tool call(s) of this run were refused]");
    auto r2 = result();
    EXPECT_NE(r2.result.find("[#1] reviewer \xE2\x80\x94 error | refs: 0 | review src.txt"),
              std::string::npos)
        << r2.result;
    auto r3 = result();
    EXPECT_NE(r3.result.find("review done: 2 findings"), std::string::npos) << r3.result;
    a.h.until<types::ev::TurnCompleted>();

    // The sub-agent ran three rounds; its write was refused and nothing was written.
    auto calls = a.service.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].tool_names, (std::vector<std::string>{"read_file", "grep"}));
    EXPECT_NE(calls[1].tool_results[0].find("alpha"), std::string::npos);
    EXPECT_EQ(calls[1].tool_results[1], "Error: tool 'write_file' is not available to this agent");
    EXPECT_FALSE(std::filesystem::exists(a.h.tmp.path() / "evil.txt"));
    EXPECT_NE(calls[2].tool_results[2].find("beta"), std::string::npos);
    // Its usage was booked, once per model call: 3 × 10 input tokens.
    a.h.stop();
    EXPECT_EQ(a.h.engine->session_input_tokens, 30u);
    auto rec = a.h.engine->agent_results->with([](auto& s) { return s.get(1); });
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->status, "error");
    EXPECT_EQ(rec->reference_count, 1u);
    // The run's log is in the private folder.
    auto logs = a.base.path() / "home" / ".zorvinta" / "agent-logs";
    ASSERT_TRUE(std::filesystem::is_directory(logs));
    EXPECT_EQ(std::filesystem::status(logs).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

// A new agent's model "default" asks for no model of its own; an edit saved unchanged keeps a
// stored `model = "default"` as written.
TEST(AgentsInTurn, AnEditKeepsTheModelAsWritten) {
    AgentHarness a([](const ModelCall&) { return ModelAnswer::say("?"); });
    a.h.start();
    auto saved_model = [&](types::op::AgentSave save) {
        a.h.send(save);
        a.h.until<types::ev::AgentSaved>();
        auto def = a.agents->load("keeper");
        return def && *def ? (**def).model : std::optional<std::string>("(none)");
    };
    EXPECT_EQ(saved_model({"keeper", "d", "You keep.", "default", ""}), std::nullopt);
    EXPECT_EQ(saved_model({"keeper", "d", "You keep.", "default", "keeper"}),
              std::optional<std::string>("default"));
    EXPECT_EQ(saved_model({"keeper", "d", "You keep.", "", "keeper"}), std::nullopt);
    a.h.stop();
}

TEST(AgentsInTurn, UnknownAgentAndRunAgentCommand) {
    AgentHarness a([](const ModelCall&) { return ModelAnswer::say("standalone answer"); });
    a.agent("helper", "MARK-H");
    a.h.engine->register_agent_tools();
    a.h.start();
    a.h.send(types::op::RunAgent{"helper", "do it"});
    a.h.until<types::ev::ThinkingDelta>();
    auto d = a.h.until<types::ev::TextDelta>();
    EXPECT_EQ(d.content, "standalone answer");
    a.h.until<types::ev::TurnCompleted>();
    a.h.send(types::op::RunAgent{"../config", "x"});
    auto e = a.h.until<types::ev::Error>();
    EXPECT_EQ(e.message, "Agent '../config' not found");
    a.h.send(types::op::AgentDelete{"../config"});
    EXPECT_FALSE(a.h.until<types::ev::AgentDeleted>().success);
}

// Watching a run: a tmux window following its log when inside tmux, else its log's path.
TEST(AgentsInTurn, WatchAgentOpensAWindowInTmuxElseGivesTheLogPath) {
    AgentHarness a([](const ModelCall&) { return ModelAnswer::say("-"); });
    auto log = a.base.write("logs/run-7.log", "[00:00:00] Agent 'helper' started\n");
    a.h.engine->running_agents["run-7"] =
        RunningAgent{"helper", "run-7", log, std::chrono::steady_clock::now()};
    zv::test::TmuxServer t("zv-watch");
    t.start("sleep 600");
    auto where = t.tmux("display-message -p -t s '#{socket_path},#{pid},#{session_id}'");
    where.erase(where.find_last_not_of('\n') + 1);
    where.erase(where.rfind(",$") + 1, 1);
    zv::test::ScopedEnv no_display("DISPLAY", std::nullopt),
        no_wayland("WAYLAND_DISPLAY", std::nullopt), no_pane("TMUX_PANE", std::nullopt);
    // The next status line about the watched runs (start-up may send others first).
    auto status = [&] {
        for (int i = 0; i < 20; ++i) {
            auto m = a.h.until<types::ev::StatusUpdate>().message;
            if (m.find("'helper'") != std::string::npos || m.find("run-8") != std::string::npos)
                return m;
        }
        return std::string("(none)");
    };
    a.h.start();
    {
        zv::test::ScopedEnv no_tmux("TMUX", std::nullopt);
        a.h.send(types::op::WatchAgent{"run-7"});
        EXPECT_EQ(status(), "Agent 'helper' log: " + log.string());
    }
    {
        zv::test::ScopedEnv in_tmux("TMUX", where);
        a.h.send(types::op::WatchAgent{"run-7"});
        EXPECT_EQ(status(), "Opened terminal watching agent 'helper'");
    }
    std::string windows;
    for (int i = 0; i < 100; ++i) {
        windows = t.tmux("list-windows -t s -F '#{window_name}|#{pane_current_command}'");
        if (windows.find("Agent Log|tail") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(windows.find("Agent Log|tail"), std::string::npos) << windows;
    a.h.send(types::op::WatchAgent{"run-8"});
    EXPECT_EQ(status(), "No running agent with run_id 'run-8'");
}

TEST(SpawnedAgents, FourAtOnceGetDistinctNumbers) {
    AgentHarness a([](const ModelCall& c) {
        for (int i = 0; i < 4; ++i) {
            auto mark = "MARK-" + std::to_string(i);
            if (c.mentions(mark)) {
                if (c.tool_results.empty()) return ModelAnswer::call("l", "ls", json::object());
                return ModelAnswer::say("done " + mark);
            }
        }
        return ModelAnswer::say("?");
    });
    for (int i = 0; i < 4; ++i) a.agent("a" + std::to_string(i), "MARK-" + std::to_string(i));
    a.h.start();
    for (int i = 0; i < 4; ++i) a.h.send(types::op::SpawnAgent{0, "a" + std::to_string(i), "go"});
    std::set<std::uint64_t> nums;
    for (int i = 0; i < 4; ++i) {
        auto c = a.h.until<types::ev::AgentCompleted>();
        EXPECT_TRUE(c.success) << c.output;
        // Its end lists what it did.
        EXPECT_EQ(c.output, "done MARK-" + c.name.substr(1) +
                                "\n\nCalls made by this run:\n  \u2713 ls (sub-agent '" + c.name +
                                "') {}");
        nums.insert(c.result_num);
    }
    EXPECT_EQ(nums.size(), 4u);
    a.h.engine->agent_results->with([&](auto& s) {
        for (auto n : nums) EXPECT_EQ(s.get(n)->status, "completed");
    });
    // A spawn naming a taken number gets a fresh one; the earlier record stays.
    a.h.send(types::op::SpawnAgent{*nums.begin(), "a0", "again"});
    auto started = a.h.until<types::ev::AgentStarted>();
    EXPECT_EQ(nums.count(started.result_num), 0u);
    a.h.until<types::ev::AgentCompleted>();
    a.h.send(types::op::SpawnAgent{9, "nobody", "x"});
    auto missing = a.h.until<types::ev::AgentCompleted>();
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.output, "Agent 'nobody' not found");
}

bool process_with_arg_alive(const std::string& arg) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
        // A process may end while its command line is read: the read then fails, and it is gone.
        std::string cmd;
        try {
            std::ifstream in(it->path() / "cmdline");
            cmd.assign(std::istreambuf_iterator<char>(in), {});
        } catch (const std::exception&) {
            continue;
        }
        if (cmd.find(arg) != std::string::npos && cmd.find("sleep") != std::string::npos)
            return true;
    }
    return false;
}

TEST(SpawnedAgents, CancelStopsStreamsAndToolsLeavingNoThreadOrChild) {
    const std::string sleep_arg = "100.4217";
    AgentHarness a(
        [&](const ModelCall& c) {
            if (c.mentions("MARK-SHELL") && c.tool_results.empty())
                return ModelAnswer::call("s", "exec_shell", {{"command", "sleep " + sleep_arg}});
            ModelAnswer stall;
            stall.stall = true;
            return stall;
        },
        [](EngineSetup& s) { s.config.tools.security = "full"; });
    a.agent("shell", "MARK-SHELL");
    for (int i = 0; i < 3; ++i) a.agent("s" + std::to_string(i), "MARK-S" + std::to_string(i));
    // Spawned runs can ask nobody: only in Yolo does the shell agent's command run.
    a.h.engine->live_mode->store(static_cast<std::uint8_t>(types::InteractionMode::Yolo));
    a.h.start();
    // The first round warms the fake service's worker threads; the second is counted.
    int before = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        a.h.send(types::op::GetScope{});
        a.h.until<types::ev::ScopeInfo>();
        before = zv::test::thread_count();
        a.h.send(types::op::SpawnAgent{0, "shell", "run"});
        for (int i = 0; i < 3; ++i)
            a.h.send(types::op::SpawnAgent{0, "s" + std::to_string(i), "go"});
        // A loaded machine may take a while to bring the four agents and the shell's child up.
        for (int i = 0; i < 400 && (a.service.stalled() < 3 || !process_with_arg_alive(sleep_arg));
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(a.service.stalled(), 3);
        ASSERT_TRUE(process_with_arg_alive(sleep_arg));
        auto t0 = std::chrono::steady_clock::now();
        a.h.send(types::op::Cancel{});
        for (int i = 0; i < 4; ++i) {
            auto c = a.h.until<types::ev::AgentCompleted>();
            EXPECT_FALSE(c.success);
            EXPECT_TRUE(c.output.starts_with("[Agent cancelled]")) << c.output;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
        for (int i = 0; i < 100 && a.h.engine->spawned_agents->running() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(a.h.engine->spawned_agents->running(), 0u);
        EXPECT_FALSE(process_with_arg_alive(sleep_arg));
        for (int i = 0; i < 50 && a.service.stalled() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int i = 0; i < 100 && zv::test::thread_count() > before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(zv::test::thread_count(), before);
    a.h.engine->agent_results->with([](auto& s) {
        for (const auto& r : s.results()) EXPECT_EQ(r.status, "error");
    });
}

TEST(SpawnedAgents, ExitStopsRunningAgents) {
    AgentHarness a([](const ModelCall&) {
        ModelAnswer stall;
        stall.stall = true;
        return stall;
    });
    a.agent("slow", "MARK");
    a.h.start();
    a.h.send(types::op::SpawnAgent{0, "slow", "go"});
    for (int i = 0; i < 100 && a.service.stalled() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto t0 = std::chrono::steady_clock::now();
    a.h.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(a.h.engine->spawned_agents->running(), 0u);
}

// What governance dispatches to a built-in agent starts like any other run, with no file.
TEST(SpawnedAgents, BuiltInAgentsStartWithoutAFile) {
    AgentHarness a([](const ModelCall&) { return ModelAnswer::say("found it"); });
    a.h.start();
    a.h.send(types::op::SpawnAgent{0, "explore", "where is main?"});
    EXPECT_EQ(a.h.until<types::ev::AgentStarted>().name, "explore");
    auto done = a.h.until<types::ev::AgentCompleted>();
    EXPECT_TRUE(done.success) << done.output;
    EXPECT_EQ(done.output, "found it");
}

// One agent "slow" spawned as /agent run spawns it, whose model never answers.
std::unique_ptr<AgentHarness> one_stalled_agent() {
    auto a = std::make_unique<AgentHarness>([](const ModelCall&) {
        ModelAnswer stall;
        stall.stall = true;
        return stall;
    });
    a->agent("slow", "MARK");
    a->h.start();
    a->h.send(types::op::SpawnAgent{0, "slow", "go"});
    for (int i = 0; i < 250 && a->service.stalled() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return a;
}

// /agent run (and governance) start agents on threads of their own: /agent watch lists them while
// they run.
TEST(SpawnedAgents, WatchListsAnAgentStartedByAgentRun) {
    auto owner = one_stalled_agent();
    auto& a = *owner;
    ASSERT_EQ(a.service.stalled(), 1);
    a.h.send(types::op::WatchAgent{std::nullopt});
    std::string status;
    for (int i = 0; i < 20 && status.find("Agent  |") == std::string::npos; ++i)
        status = a.h.until<types::ev::StatusUpdate>().message;
    EXPECT_NE(status.find("  slow  |  #"), std::string::npos) << status;
    EXPECT_EQ(status.find("No agents currently running"), std::string::npos);
    // The number the list shows finds the run, with or without its "#".
    const auto at = status.find("  slow  |  #") + 12;
    const auto num = status.substr(at, status.find(' ', at) - at);
    for (const auto& asked : {num, "#" + num}) {
        a.h.send(types::op::WatchAgent{asked});
        auto said = a.h.until<types::ev::StatusUpdate>().message;
        EXPECT_TRUE(said.starts_with("Agent 'slow' runs as #" + num + " ("))
            << asked << ": " << said;
    }
}

// A Cancel reaches the agents of the turn it cancels: one spawned before a later turn began runs
// on when that turn is cancelled.
TEST(SpawnedAgents, ACancelOfALaterTurnLeavesAnEarlierAgentRunning) {
    auto owner = one_stalled_agent();
    auto& a = *owner;
    ASSERT_EQ(a.service.stalled(), 1);
    // The later turn's answer stalls until it is cancelled.
    a.h.provider->push(Scripted({}, std::nullopt, true));
    a.h.send(types::op::SubmitPrompt{"MAIN", types::InteractionMode::Act});
    for (int i = 0; i < 100 && a.h.provider->requests().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(a.h.provider->requests().size(), 1u);
    a.h.send(types::op::Cancel{});
    a.h.until<types::ev::TurnCompleted>();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(a.service.stalled(), 1);
    EXPECT_EQ(a.h.engine->spawned_agents->running(), 1u);
    a.h.engine->agent_results->with([](auto& s) {
        for (const auto& r : s.results()) EXPECT_EQ(r.status, "running");
    });
    // A Cancel while idle after that turn does not reach it either; the end of the program does.
    a.h.send(types::op::Cancel{});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(a.h.engine->spawned_agents->running(), 1u);
    a.h.stop();
    EXPECT_EQ(a.h.engine->spawned_agents->running(), 0u);
}

struct DispatcherHarness {
    explicit DispatcherHarness(FakeModelService::Script script)
        : service(std::move(script)), home("HOME", (base.path() / "home").string()) {
        auto [m, rx] = tools::BackgroundJobManager::create();
        jobs = m;
        DispatcherSetup s;
        s.agents_dir = base.path() / "agents";
        s.models.provider = "openai";
        s.models.api_key = "k";
        s.models.base_url = service.base_url();
        s.models.model = "m";
        auto reg = tools::builtin_tools(std::make_shared<tools::ActivePlan>());
        s.tools = std::make_shared<tools::ToolRegistry>(std::move(reg));
        s.jobs = jobs;
        s.agent_results = results;
        s.event_tx = events;
        s.self_op_tx = self_ops;
        s.agent_op_rx = agent_ops;
        s.scope_folders = {base.path()};
        agents = std::make_unique<agent::AgentManager>(*s.agents_dir);
        dispatcher = std::make_unique<BackgroundAgentDispatcher>(std::move(s));
        dispatcher->start();
    }
    std::string start(const std::string& name) {
        auto id = jobs->start_agent_job(name, "d");
        agent_ops.send(types::op::RunBackgroundAgent{id, name, "task", "agent", std::nullopt});
        return id;
    }
    tools::JobState wait_end(const std::string& id) {
        for (int i = 0; i < 500; ++i) {
            auto j = jobs->get(id);
            if (j && j->status.state != tools::JobState::Running) return j->status.state;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return tools::JobState::Running;
    }
    zv::test::TempDir base;
    FakeModelService service;
    zv::test::ScopedEnv home;
    std::shared_ptr<tools::BackgroundJobManager> jobs;
    std::shared_ptr<types::SharedAgentResults> results =
        std::make_shared<types::SharedAgentResults>();
    Channel<types::EngineEvent> events{256};
    Channel<types::EngineOp> self_ops{16};
    Channel<types::EngineOp> agent_ops{1024};
    std::unique_ptr<agent::AgentManager> agents;
    std::unique_ptr<BackgroundAgentDispatcher> dispatcher;
};

TEST(BackgroundAgents, CompletedFailedKilledAndTheChannelsEnd) {
    DispatcherHarness d([](const ModelCall& c) {
        if (c.mentions("MARK-OK")) return ModelAnswer::say("background done");
        if (c.mentions("MARK-FAIL")) {
            ModelAnswer a;
            a.fail_status = 400;
            return a;
        }
        ModelAnswer stall;
        stall.stall = true;
        return stall;
    });
    ASSERT_TRUE(d.agents->save({"ok", "", "MARK-OK", {}, {}, false}));
    ASSERT_TRUE(d.agents->save({"bad", "", "MARK-FAIL", {}, {}, false}));
    ASSERT_TRUE(d.agents->save({"slow", "", "MARK-SLOW", {}, {}, false}));

    auto ok = d.start("ok");
    EXPECT_EQ(d.wait_end(ok), tools::JobState::AgentCompleted);
    EXPECT_EQ(d.jobs->get(ok)->status.text, "background done");
    auto usage = d.self_ops.recv_for(std::chrono::seconds(5));
    ASSERT_TRUE(usage.value);
    EXPECT_EQ(std::get<types::op::AgentUsageReport>(*usage.value).scenario, "sub_agent");
    // The run is filed among the agent results under its own number, from its start.
    auto started = d.events.recv_for(std::chrono::seconds(5));
    ASSERT_TRUE(started.value);
    EXPECT_EQ(std::get<types::ev::AgentStarted>(*started.value),
              (types::ev::AgentStarted{1, "ok", "task"}));
    auto done = d.events.recv_for(std::chrono::seconds(5));
    ASSERT_TRUE(done.value);
    auto completed = std::get<types::ev::AgentCompleted>(*done.value);
    EXPECT_EQ(completed.result_num, 1u);
    EXPECT_TRUE(completed.success);
    EXPECT_EQ(d.jobs->get(ok)->result_num, 1u);
    auto filed = d.results->with([](types::AgentResultStore& s) { return s.get(1); });
    ASSERT_TRUE(filed);
    EXPECT_EQ(filed->status, types::kAgentCompleted);
    EXPECT_EQ(filed->output, "background done");

    auto bad = d.start("bad");
    EXPECT_EQ(d.wait_end(bad), tools::JobState::Failed);
    EXPECT_TRUE(d.jobs->get(bad)->status.text.starts_with("[Agent error: "))
        << d.jobs->get(bad)->status.text;

    auto missing = d.start("nobody");
    EXPECT_EQ(d.wait_end(missing), tools::JobState::Failed);
    EXPECT_EQ(d.jobs->get(missing)->status.text, "Agent 'nobody' not found");
    auto skill = d.jobs->start_agent_job("nope", "d");
    d.agent_ops.send(types::op::RunBackgroundAgent{skill, "nope", "x", "skill", std::nullopt});
    EXPECT_EQ(d.wait_end(skill), tools::JobState::Failed);

    auto slow = d.start("slow");
    for (int i = 0; i < 200 && d.service.stalled() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    d.jobs->kill(slow);
    d.agent_ops.send(types::op::KillBackgroundAgent{slow});
    for (int i = 0; i < 200 && d.dispatcher->running_jobs() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(d.dispatcher->running_jobs(), 0u);
    EXPECT_EQ(d.jobs->get(slow)->status.state, tools::JobState::Killed);

    // A running job and the end of the channel: the job stops, the dispatcher ends.
    auto last = d.start("slow");
    for (int i = 0; i < 200 && d.service.stalled() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    d.agent_ops.close();
    EXPECT_EQ(d.wait_end(last), tools::JobState::Failed);
    EXPECT_EQ(d.jobs->get(last)->status.text, "[Agent cancelled]");
    d.dispatcher->shutdown();
    EXPECT_EQ(d.dispatcher->token_count(), 0u);
}

}  // namespace
}  // namespace zv::core::test
