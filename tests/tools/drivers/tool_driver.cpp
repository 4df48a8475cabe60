// Runs one tool call in a process of its own, so that a test can trace what the call starts, writes
// and connects to: `zv_tool_driver <tool> <arguments as JSON> [mode] [road] [server command…]`.
// The tools are the program's own set, as its engine registers them (built-in, skills, background
// jobs, wait, governance), on the current folder as the project, with the session store in the
// profile for checkpoints. The call takes the road named:
//   main        the main turn: the gate in the mode given (Yolo by default), what it asks approved;
//   subagent    a sub-agent the turn waits on (agent "helper"), its cards approved;
//   background  run_background's start_agent of "helper" on the main road, then the run on the
//               background dispatcher, which nobody can be asked on;
//   worker      a governance worker of "helper", spawned as an approved dispatch spawns it;
//   governance  the governance lead's own call, its question on the screen approved;
//   mcp         the main road.
// A server command after the road is started and its tools registered as MCP server "files", as
// the engine registers a server's tools, before any road's call. On the sub-agent roads a scripted
// model makes the call and then ends the run. Before the call the driver opens
// "/proc/self/zv-call-begins" and after it "/proc/self/zv-call-ends" (neither exists), so a trace
// can tell the call's acts from the driver's own set-up and end. Prints "declared: <what the tool
// declares, as JSON>", then "ran: <card>", "asked: <card>" or "refused: <why>", then the call's
// result. Exits 0 when the call ran and succeeded, 1 when it failed, 3 when it was refused, 2 on a
// bad command line.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/agent_def.hpp"
#include "core/background.hpp"
#include "core/engine.hpp"
#include "core/turn/gate.hpp"
#include "core/turn/offered_tools.hpp"
#include "mcp/pool.hpp"
#include "mcp/tool_proxy.hpp"
#include "persistence/actor.hpp"
#include "platform/paths.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/files/checkpoint.hpp"
#include "tools/files/file_backup.hpp"
#include "tools/judged_start.hpp"
#include "tools/paths.hpp"
#include "tools/shell/background_jobs.hpp"
#include "tools/write_gate.hpp"
#include "types/records.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace zv;
using namespace std::chrono_literals;

void mark(const char* name) {
    const int fd = ::open((std::string("/proc/self/") + name).c_str(), O_RDONLY);
    if (fd >= 0) ::close(fd);
}

// The model of a sub-agent run: the one call first, then the end of the run. The tool's answer is
// kept, so the driver can say how the call ended.
class OneCall final : public llm::LlmProvider {
  public:
    OneCall(std::string tool, std::string args) : tool_(std::move(tool)), args_(std::move(args)) {}
    std::string name() const override { return "driver"; }
    std::uint64_t context_window() const override { return 100000; }
    llm::CreateResult create_message(llm::ChatRequest req, CancelFlag) const override {
        std::vector<llm::StreamEvent> events;
        std::lock_guard lk(mu_);
        if (!asked_) {
            asked_ = true;
            events = {llm::ToolCallDelta{args_, "call_1", tool_, 0}, llm::Done{}};
        } else {
            for (const auto& m : req.messages)
                if (m.role == llm::ChatRole::Tool) answer_ = m.content;
            events = {llm::TextDelta{"done"}, llm::Done{}};
        }
        return llm::CreateResult(
            std::unique_ptr<llm::ChatStream>(std::make_unique<llm::FixedChatStream>(events)));
    }
    std::string answer() const {
        std::lock_guard lk(mu_);
        return answer_;
    }

  private:
    std::string tool_, args_;
    mutable std::mutex mu_;
    mutable bool asked_ = false;
    mutable std::string answer_;
};

// What the tool declares the call does, one JSON line, for the trace to be held against.
void say_declared(const tools::Effect& e) {
    json j = {{"unknown", e.unknown},
              {"writes", e.writes},
              {"own_files", e.own_files},
              {"work_tree", e.work_tree},
              {"stash", e.stash},
              {"drops_saved", e.drops_saved},
              {"backups", e.backups},
              {"hosts", e.hosts},
              {"programs", e.programs},
              {"page_script", e.page_script},
              {"bookkeeping", e.bookkeeping}};
    if (e.command) j["command"] = *e.command;
    if (e.server) j["server"] = *e.server;
    std::cout << "declared: " << j.dump() << std::endl;
}

// The gate's word on a call, printed; true when it may run.
bool say_verdict(const core::CallEffect& effect, const core::Verdict& verdict) {
    if (verdict.refusal) {
        std::cout << "refused: " << *verdict.refusal << std::endl;
        return false;
    }
    std::cout << (verdict.ask ? "asked: " : "ran: ") << effect.card_name << std::endl;
    return true;
}

int run_judged(const tools::Tool& tool, core::CallEffect& effect, bool approved) {
    tools::JudgedFilesScope files(effect.judged_files);
    tools::JudgedStartScope start(core::judged_start_of(effect, approved),
                                  core::judged_workers_of(effect, approved));
    auto r = tool.run(std::move(effect.args), CancelFlag());
    std::cout << (r ? r.value() : r.error().display()) << std::endl;
    return r ? 0 : 1;
}

// Waits for the agent run to be filed and every run to end (bounded), then prints their outputs.
void wait_for_runs(core::Engine& engine) {
    const auto until = std::chrono::steady_clock::now() + 120s;
    for (;;) {
        bool running = false;
        engine.agent_results->with([&](types::AgentResultStore& s) {
            running = s.results().empty();  // not filed yet
            for (const auto& r : s.results())
                if (r.status == types::kAgentRunning) running = true;
        });
        if (!running && engine.spawned_agents->running() == 0) break;
        if (std::chrono::steady_clock::now() > until) {
            std::cout << "the run did not end" << std::endl;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
}

// How the sub-agent's call ended, from its answer and the end of the run, which lists its calls
// (a run any of whose calls did not run does not succeed).
int say_run(const OneCall& model, const Channel<types::EngineEvent>& events) {
    int status = 2;
    for (;;) {
        auto got = events.try_recv();
        if (!got.value) break;
        if (auto* done = std::get_if<types::ev::AgentCompleted>(&*got.value)) {
            std::cout << (done->success ? "ran: " : "refused: ") << done->output << std::endl;
            status = done->success ? 0 : 3;
        }
    }
    std::cout << model.answer() << std::endl;
    return status;
}

int drive(int argc, char** argv, const std::string& tool_name, json args,
          types::InteractionMode mode, const fs::path& project);

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string tool_name = argv[1];
    auto args = json::parse(argv[2], nullptr, false);
    if (args.is_discarded()) return 2;
    auto mode = types::InteractionMode::Yolo;
    if (argc >= 4) {
        auto parsed = types::mode_from_name(argv[3]);
        if (!parsed) return 2;
        mode = *parsed;
    }
    std::error_code ec;
    const auto project = fs::current_path(ec);

    // The session store, where checkpoints are kept, in the profile as the program has it.
    const auto home = platform::profile_dir().value_or(project);
    auto store = persistence::start_persistence(home / ".zorvinta" / "memory" / "sessions.db");
    auto project_id = persistence::ask(
        store.tx, persistence::msg::FindOrCreateProject{project.string(), std::nullopt, {}}, 30s);
    if (!project_id || !*project_id) return 2;
    tools::init_checkpoint_context(store.tx, project_id->value(), "driver", project.string());
    const int status = drive(argc, argv, tool_name, std::move(args), mode, project);
    tools::reset_checkpoint_context();
    store.tx.close();
    store.actor.join();
    return status;
}

namespace {

int drive(int argc, char** argv, const std::string& tool_name, json args,
          types::InteractionMode mode, const fs::path& project) {
    const std::string road_name = argc >= 5 ? argv[4] : "main";

    auto model = std::make_shared<OneCall>(tool_name, args.dump());
    core::EngineSetup setup;
    const auto events = setup.event_tx;
    setup.provider = model;
    setup.model = "driver";
    setup.provider_name = "openai";
    setup.workspace = project;
    setup.subagent_provider_factory = [model](const core::ProviderSettings&) {
        return Result<std::shared_ptr<const llm::LlmProvider>, std::string>(
            std::shared_ptr<const llm::LlmProvider>(model));
    };
    std::shared_ptr<mcp::McpPool> pool;
    if (argc >= 6) {
        pool = std::make_shared<mcp::McpPool>();
        setup.mcp_pool = pool;
    }
    core::Engine engine(std::move(setup));
    engine.register_wait_tool();
    engine.register_governance_tools();
    engine.mode = static_cast<std::uint8_t>(mode);
    engine.live_mode->store(static_cast<std::uint8_t>(mode));
    tools::backups::set_backup_root(project);
    if (pool) {
        std::vector<std::string> server_args(argv + 6, argv + argc);
        if (!pool->add_server("files", argv[5], server_args).ok()) return 2;
        for (const auto& t : pool->list_all_tools({"files"}))
            engine.tool_registry.register_tool(std::make_shared<mcp::McpToolProxy>(
                t.server_name, t.tool_name, t.def.description, t.def.input_schema, pool));
    }
    const auto policy = engine.scope_policy();
    const auto starts = engine.start_lookup();
    core::GateRoad main_road;
    main_road.registry = &engine.tool_registry;
    main_road.mode = mode;
    main_road.policy = &policy;
    main_road.base = project;
    main_road.starts = starts.get();

    auto* declaring = engine.tool_registry.get_ref(tool_name);
    if (!declaring) return 2;
    say_declared(declaring->effect(args));
    int status = 2;
    mark("zv-call-begins");
    if (road_name == "main" || road_name == "mcp" || road_name == "governance") {
        const bool lead = road_name == "governance";
        const auto road = lead ? engine.governance_lead_road(policy, starts.get()) : main_road;
        auto* tool = engine.tool_registry.get_ref(tool_name);
        if (!tool) return 2;
        auto effect = core::resolve_call(road, tool_name, std::move(args));
        auto verdict = core::judge_call(road, effect);
        if (!verdict.refusal && lead)
            verdict.refusal = core::lead_refusal(tool_name, effect.declared, project);
        status = say_verdict(effect, verdict) ? run_judged(*tool, effect, verdict.ask) : 3;
        // A background command is the call's act to its end.
        if (status == 0 && tool_name == "run_background") {
            const auto until = std::chrono::steady_clock::now() + 60s;
            for (;;) {
                bool running = false;
                for (const auto& j : engine.background->jobs->list())
                    if (j.status.state == tools::JobState::Running) running = true;
                if (!running || std::chrono::steady_clock::now() > until) break;
                std::this_thread::sleep_for(50ms);
            }
        }
    } else if (road_name == "subagent") {
        auto def = agent::find_agent_def(engine.agents_folder(), "helper");
        if (!def || !*def) return 2;
        auto run = engine.subagent_spec(**def, "go", CancelFlag(), false);
        run.provider = model;
        run.ask_approval = [](const std::string&, const std::vector<types::ToolCall>&,
                              const std::vector<std::string>& cards, const CancelFlag&) {
            for (const auto& c : cards) std::cout << "asked: " << c << std::endl;
            return true;
        };
        run.on_call_end = [&status](const types::ToolCall&, const std::string& card, bool,
                                    const std::string& result, types::ToolOutcome outcome) {
            const bool ran = outcome == types::ToolOutcome::Succeeded;
            std::cout << (ran ? "ran: " + card : "refused: " + result) << std::endl;
            status = ran ? 0 : 3;
        };
        auto result = core::run_agent_loop(run);
        std::cout << model->answer() << "\n" << result.text << std::endl;
    } else if (road_name == "background") {
        engine.start_dispatcher();
        json start = {{"operation", "start_agent"}, {"agent_name", "helper"}, {"input", "go"}};
        auto* tool = engine.tool_registry.get_ref("run_background");
        auto effect = core::resolve_call(main_road, "run_background", std::move(start));
        auto verdict = core::judge_call(main_road, effect);
        if (!say_verdict(effect, verdict)) return 3;
        if (run_judged(*tool, effect, true) != 0) return 1;
        wait_for_runs(engine);
        status = say_run(*model, events);
    } else if (road_name == "worker") {
        auto def = agent::find_agent_def(engine.agents_folder(), "helper");
        if (!def || !*def) return 2;
        types::op::JudgedStart judged;
        judged.kind = "agent";
        judged.name = (*def)->name;
        judged.system_prompt = (*def)->system_prompt;
        judged.model = (*def)->model;
        judged.tools = (*def)->tools;
        judged.owners = core::tool_owners(engine.tool_registry, judged.tools);
        judged.approved = true;
        engine.in_governance = true;
        if (engine.handle_spawn_agent(0, "helper", "go", true, judged) == 0) return 2;
        wait_for_runs(engine);
        status = say_run(*model, events);
    }
    mark("zv-call-ends");
    return status;
}

}  // namespace
