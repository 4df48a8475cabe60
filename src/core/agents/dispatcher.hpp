// The background-agent dispatcher: the one reader of the agent-operation channel. It turns
// RunBackgroundAgent into a job thread running the agent loop (an agent file, a built-in agent or
// a sub-agent skill), KillBackgroundAgent into a raised job flag, and passes usage reports on to
// the engine. Engine Cancel does not reach its jobs; its end (channel closed, or shutdown)
// stops them all.
//
// Use: fill `DispatcherSetup` from the engine of the moment, `start()`, and `shutdown()` (or drop
// it) at the end; `shutdown` closes nothing but its own reading and joins every job (bounded).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/agents/subagent.hpp"
#include "runtime/channel.hpp"
#include "types/commands.hpp"
#include "types/events.hpp"

namespace zv::tools {
class BackgroundJobManager;
class ToolRegistry;
}  // namespace zv::tools
namespace zv::types {
class SharedAgentResults;
}  // namespace zv::types
namespace zv::skills {
class SkillStore;
}

namespace zv::core {

struct DispatcherSetup {
    std::optional<std::filesystem::path> agents_dir;
    std::shared_ptr<const skills::SkillStore> skill_store;
    ModelSettings models;
    std::vector<std::filesystem::path> scope_folders;  // at most the first is used
    ScopePolicy scope_policy;
    std::uint32_t max_tokens = 8192;
    std::shared_ptr<const tools::ToolRegistry> tools;
    std::shared_ptr<tools::BackgroundJobManager> jobs;
    // Where every agent run is filed, background runs too (agent_results lists them).
    std::shared_ptr<types::SharedAgentResults> agent_results;
    Channel<types::EngineEvent> event_tx;
    Channel<types::EngineOp> self_op_tx;
    Channel<types::EngineOp> agent_op_rx;
    ProviderFactory provider_factory;
    std::chrono::milliseconds tool_timeout{std::chrono::seconds(600)};
    std::uint32_t max_tool_turns = 10000;
    // The engine's mode of the moment: nobody can be asked here, so calls that would need the
    // user's consent in it are refused (Yolo runs them).
    std::shared_ptr<const std::atomic<std::uint8_t>> live_mode;
    // Where the runs' own starts find their definitions (the gate's lookups).
    std::shared_ptr<const StartLookup> starts;
};

class BackgroundAgentDispatcher {
  public:
    explicit BackgroundAgentDispatcher(DispatcherSetup setup);
    ~BackgroundAgentDispatcher();
    BackgroundAgentDispatcher(const BackgroundAgentDispatcher&) = delete;
    BackgroundAgentDispatcher& operator=(const BackgroundAgentDispatcher&) = delete;

    // Starts the reading thread.
    void start();
    // Stops reading (the channel stays open for others), cancels every job and joins them
    // within `bound`; also what the end of the channel does.
    void shutdown(std::chrono::milliseconds bound = std::chrono::seconds(5));
    // Serves one operation; the reading thread's step, callable directly in tests.
    void handle(types::EngineOp op);
    // Job flags still listed (a job's entry goes when it ends or is killed).
    std::size_t token_count() const;
    std::size_t running_jobs() { return tasks_.running(); }

  private:
    void run_job(const types::op::RunBackgroundAgent& r);
    void cancel_tokens();

    DispatcherSetup s_;
    mutable std::mutex mu_;                     // guards tokens_
    std::map<std::string, CancelFlag> tokens_;  // job id -> its flag
    AgentTasks tasks_;
    CancelFlag stop_;  // raised by shutdown: ends the reading
    std::thread reader_;
};

}  // namespace zv::core
