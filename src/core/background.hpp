// What the engine keeps for background work: the job table, the receiving end of its completion
// channel (ids of ended jobs, for the turn loop), and the agent-operation channel (1024) that
// run_background sends on and the background-agent dispatcher reads.
#pragma once

#include <memory>
#include <string>

#include "runtime/channel.hpp"
#include "tools/shell/background_jobs.hpp"
#include "tools/wait.hpp"
#include "types/commands.hpp"

namespace zv::config {
struct Config;
}
namespace zv::tools {
class ToolRegistry;
}

namespace zv::core {

class EngineBackground {
  public:
    // Builds the table and the channels and registers run_background (under the shell tool's
    // command policy from `config`) in the registry.
    EngineBackground(tools::ToolRegistry& registry, const config::Config* config);
    // Closes the agent channel.
    ~EngineBackground();
    EngineBackground(const EngineBackground&) = delete;
    EngineBackground& operator=(const EngineBackground&) = delete;

    // What the wait tool reads: each job's id and state, newest first.
    tools::JobLister job_lister() const;
    // Marks a job's end as told to the model.
    tools::JobMarker job_marker() const;

    std::shared_ptr<tools::BackgroundJobManager> jobs;
    Channel<std::string> completion_rx;
    Channel<types::EngineOp> agent_op_tx{1024};
};

}  // namespace zv::core
