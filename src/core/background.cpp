// The engine's background set-up: the job table, its completion channel and run_background; the
// agent channel is read by the engine's background-agent dispatcher.
#include "core/background.hpp"

#include "config/config.hpp"
#include "config/exec_settings.hpp"
#include "runtime/log.hpp"
#include "tools/registry.hpp"
#include "tools/shell/run_background.hpp"

namespace zv::core {

// Connects background commands to the engine through one shared job table. The constructor creates
// the table before the tool that needs it, then registers that tool with the table and the agent
// channel. The lister and marker are closures over the same table, so a job marked as reported
// shows up so in the next listing.
EngineBackground::EngineBackground(tools::ToolRegistry& registry, const config::Config* config) {
    auto [manager, rx] = tools::BackgroundJobManager::create();
    jobs = manager;
    completion_rx = rx;
    tools::ExecPolicy policy;
    if (config) {
        policy.security = config::parse_exec_security(config->tools.security);
        policy.ask = config::parse_exec_ask(config->tools.ask);
        policy.allowlist = config->tools.allowlist;
    }
    registry.register_tool(
        std::make_shared<tools::RunBackgroundTool>(jobs, agent_op_tx, std::move(policy)));
    zv::log::get("zorvinta_core::engine")
        .info("Engine: registered background_jobs tool (run_background + start_agent)");
}

tools::JobLister EngineBackground::job_lister() const {
    // Captures the shared pointer rather than `this`, so the closure keeps the table alive and
    // works even after this object is gone.
    return [jobs = jobs] {
        std::vector<tools::JobSnapshot> out;
        for (const auto& j : jobs->list()) {
            tools::JobSnapshot s;
            s.id = j.id;
            // The cast goes by number, so both state enums must give each state the same value.
            s.state = static_cast<tools::JobSnapshot::State>(j.status.state);
            s.exit_code = j.status.exit_code;
            s.reported = j.reported;
            out.push_back(std::move(s));
        }
        return out;
    };
}

tools::JobMarker EngineBackground::job_marker() const {
    return [jobs = jobs](const std::string& id) { jobs->mark_reported(id); };
}

EngineBackground::~EngineBackground() {
    agent_op_tx.close();
}

}  // namespace zv::core
