// The engine: the one record that holds the conversation, its providers, tools, session and
// usage, the channels to the interface, persistence and itself, and the operation loop that
// serves commands one at a time, running a submitted prompt's whole turn inside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "config/config.hpp"
#include "context/classifier.hpp"
#include "context/memory_context.hpp"
#include "core/approval.hpp"
#include "core/tool_runs.hpp"
#include "llm/chat.hpp"
#include "persistence/messages.hpp"
#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "skills/store.hpp"
#include "tools/plan_task.hpp"
#include "tools/registry.hpp"
#include "types/agent_results.hpp"
#include "types/commands.hpp"
#include "types/events.hpp"
#include "types/governance.hpp"
#include "types/persona.hpp"

namespace zv::hooks {
struct HookEvent;
}
namespace zv::governance {
class SharedGovernanceState;
}

namespace zv::core {

class EngineBackground;

// The kind of model call that spent tokens, stored by name.
enum class UsageScenario { MainChat, SubAgent, Classifier, Compression, WebSummary, ProjectIntro };
std::string_view scenario_name(UsageScenario s);

struct Budget {
    bool active = false;
    double limit_usd = 0;
};

// The waits of a turn; tests and the benchmark shorten them.
struct EngineTimings {
    std::vector<std::chrono::milliseconds> retry_delays = {
        std::chrono::seconds(1), std::chrono::seconds(4), std::chrono::seconds(15)};
    std::chrono::milliseconds tool_timeout = std::chrono::seconds(600);
    std::chrono::milliseconds classifier_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds memory_timeout = std::chrono::seconds(15);
    std::chrono::milliseconds profile_timeout = std::chrono::seconds(10);
    // The longest wait for one answer of the persistence actor outside a turn (session switch,
    // turn numbering, project discovery).
    std::chrono::milliseconds persist_wait = std::chrono::seconds(10);
    // How long a control event (approval request, question, turn end, error) may wait for room
    // on a full event channel.
    std::chrono::milliseconds control_event_wait = std::chrono::seconds(30);
    // How long the engine's end waits for its cancelled tools to return.
    std::chrono::milliseconds tool_shutdown_wait = std::chrono::seconds(5);
    std::uint32_t max_tool_turns = 10000;
    // One governance tool call; the rounds of a governance turn.
    std::chrono::milliseconds governance_tool_timeout = std::chrono::seconds(300);
    std::uint32_t max_governance_rounds = 10000;
};

// What the application passes when it builds the engine.
struct EngineSetup {
    Channel<types::EngineOp> op_rx{32};
    Channel<types::EngineEvent> event_tx{256};
    std::shared_ptr<const llm::LlmProvider> provider;
    std::string model;
    std::uint32_t max_tokens = 8192;
    std::optional<persistence::PersistTx> persist_tx;
    std::optional<std::string> session_id;
    std::vector<std::string> hook_commands;
    std::vector<config::McpServerConfig> mcp_servers;
    std::string provider_name;
    std::string api_key;
    std::optional<std::string> base_url;
    std::optional<std::uint64_t> context_window_override;
    config::Config config = config::Config::defaults();
    std::vector<std::string> models;
    std::optional<std::string> secondary_model;
    std::shared_ptr<const llm::LlmProvider> secondary_provider;

    // The workspace (first scope folder); the current folder when absent.
    std::optional<std::filesystem::path> workspace;
    // The tools; the built-in set when absent.
    std::optional<tools::ToolRegistry> registry;
    // The agent definitions; ~/.zorvinta/agents when absent.
    std::optional<std::filesystem::path> agents_dir;
    // The numbered results of sub-agent runs, shared with the interface and the wait tool.
    std::shared_ptr<types::SharedAgentResults> agent_results;
    EngineTimings timings;
};

class Engine {
  public:
    explicit Engine(EngineSetup setup);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The operation loop: start-up, then one command at a time until Shutdown or the end of the
    // command channel; then every tool still running is cancelled and joined.
    void run();

    // ---- Set-up, called before run. ----
    void set_prompt_extra(std::optional<std::string> text);
    void set_compaction_config(double threshold, std::uint64_t young_rounds);
    void refresh_known_tool_names();
    std::vector<llm::ToolDefinition> governance_tool_definitions() const;
    // Adopts a stored conversation (a resumed session): the history and the turn counter.
    void restore_history(const std::vector<persistence::TurnRecord>& turns);

    // ---- Sessions and plans ----
    // Moves the engine to another stored session, or refuses and stays; either way it answers
    // with SessionSwitched naming the session it is on afterwards.
    void handle_engine_session_switch(const std::string& id);
    void handle_update_plan_task(std::uint32_t task_id, const std::string& status);
    // Writes the plan to the session's plan file (temporary file, then rename); removes the file
    // only when the plan was cleared on purpose. A failure is logged; the plan stays in memory.
    void save_plan_file();
    // Adopts the session's plan file when it holds a plan; anything else leaves the plan alone.
    void load_plan_file();
    // Sets the plan for the engine and the plan tools alike.
    void set_plan(std::optional<types::PlanData> p);

    // ---- What every operation uses. ----
    // Sends one event without blocking the engine; control events wait a bounded time for room.
    void emit(types::EngineEvent event);
    void record_usage(UsageScenario scenario, const std::string& model_id,
                      std::uint32_t input_tokens, std::uint32_t output_tokens);
    void persist_turn(const std::string& role, const std::string& content,
                      std::optional<std::string> tool_calls = {},
                      std::optional<std::string> tool_results = {},
                      std::optional<std::string> domain = {});
    void set_budget(std::optional<double> usd);
    std::uint32_t fetch_max_turn_seq();
    // One user turn, from prompt to final answer (or cancel, or failure).
    void handle_submit(const std::string& content, types::InteractionMode mode);
    ScopePolicy scope_policy() const;
    std::string perception_scope_prompt() const;

    // ---- Governance mode ----
    // Builds the governance tools' shared state (agents folder, scope, a request queue of its own,
    // the result store) and registers the thirteen govern_* tools; a second call starts afresh.
    void register_governance_tools();
    // Restores the named governance session (turns, plan file) or, without one, creates a new
    // session; either way the interface hears GovernanceSessionState.
    void restore_governance_session();
    // Writes the current plan to the session's plan file: a temporary file, flushed, renamed.
    // A failure is logged and shown; the plan stays in memory.
    void save_governance_session();
    // One governance turn, from prompt to final answer, cancel or failure.
    void handle_governance_submit(const std::string& content);
    // Starts a sub-agent run for a spawn request; `is_governance` adds the workspace rules.
    // The agents code installs it; without it a request is answered as failed.
    std::function<void(Engine&, const types::op::SpawnAgent&, bool is_governance)> agent_spawner;
    // Registers the agent tool of a definition that govern_create_agent saved; the agents code
    // installs it.
    std::function<void(Engine&, const std::string& name, bool daily_disabled)>
        governance_agent_registrar;

    // ---- The record. Only the engine's own thread touches it once run() has started. ----
    Channel<types::EngineOp> op_rx;
    Channel<types::EngineEvent> event_tx;
    Channel<types::EngineOp> self_op_tx{16};  // both ends: the loop reads it too

    std::optional<persistence::PersistTx> persist_tx;
    CancelFlag cancel_flag;

    std::shared_ptr<const llm::LlmProvider> provider;
    std::string provider_name;
    std::string api_key;
    std::optional<std::string> base_url;
    std::string model;
    std::vector<std::string> models;
    std::optional<std::string> secondary_model;
    std::uint32_t max_tokens = 8192;
    context::DomainClassifier classifier;
    std::uint64_t context_window = 0;
    std::uint64_t context_tokens = 0;
    double context_usage_pct = 0.0;
    double context_compact_threshold = 0.8;
    std::uint64_t context_young_rounds = 2;

    std::vector<llm::ChatMessage> messages;
    std::optional<std::string> session_id;
    std::optional<std::string> project_id;
    std::uint32_t turn_seq = 0;
    std::uint8_t mode = 255;
    std::uint8_t previous_mode = 255;
    bool yolo_running = false;
    bool prefers_chinese_flag = false;
    std::optional<types::PlanData> plan;
    std::shared_ptr<tools::ActivePlan> active_plan = std::make_shared<tools::ActivePlan>();
    std::optional<std::filesystem::path> plan_file;
    // The plan was removed during this session (so its file goes too).
    bool plan_cleared = false;
    std::optional<std::string> user_profile;
    std::string profile_fetched_on;
    bool memory_enabled = false;
    std::optional<std::string> prompt_extra;
    std::optional<std::vector<context::SummaryFragment>> gc_memory;
    std::optional<types::PersonaDef> active_persona;
    std::unordered_set<std::string> known_tool_names;

    std::vector<std::filesystem::path> scope_folders;
    std::vector<std::filesystem::path> whitelisted_dirs;
    std::vector<std::filesystem::path> protected_files;
    std::filesystem::path data_dir;
    std::vector<std::string> hook_commands;
    std::vector<config::McpServerConfig> mcp_servers;
    tools::ToolRegistry tool_registry;
    // The project and user skills: the prompt's index and the skill tools read it.
    std::optional<skills::SkillStore> skill_store;
    // Background jobs: their table, completion notices and the agent channel.
    std::shared_ptr<EngineBackground> background;

    bool in_governance = false;  // a governance session is active
    std::shared_ptr<governance::SharedGovernanceState> governance_state;
    // The queue on which the governance tools ask for agent runs and registrations.
    std::optional<Channel<types::EngineOp>> governance_requests;
    std::optional<std::string> governance_session_id;
    // The session to go back to when Governance mode is left.
    std::optional<std::string> return_session_id;
    std::optional<types::GovPlan> gov_plan;
    std::optional<std::filesystem::path> gov_plan_file;
    // The agent definitions; none when there is no profile folder.
    std::optional<std::filesystem::path> agents_dir;
    std::shared_ptr<types::SharedAgentResults> agent_results;
    Budget budget;
    std::uint64_t session_input_tokens = 0;
    std::uint64_t session_output_tokens = 0;
    double session_cost_usd = 0.0;
    std::uint32_t call_count = 0;

    // Working state of the turn loop.
    std::set<std::string> read_files;
    std::uint32_t ask_user_count = 0;
    std::optional<context::Domain> current_domain;
    std::optional<context::Domain> previous_domain;
    std::size_t turn_start_index = 0;

    EngineTimings timings;

  private:
    // Woken by a command, a self-operation, a stream item and a tool's end: every wait of the
    // loop and the turn sleeps on it, and nothing wakes the engine while all is quiet.
    std::shared_ptr<Notify> wake_ = std::make_shared<Notify>();
    ToolRuns tool_runs_{wake_};

    struct Turn;
    struct GovTurn;
    enum class TurnEnd { Completed, Cancelled, Failed, Limit, Governance };

    void start_up();
    void discover_project();
    // Backups go under the first scope folder: called at start-up, and by whatever sets the
    // scope folders or switches the session.
    void apply_backup_root();
    // Runs the user's hooks for the event (nothing without hooks); a Cancel ends the wait.
    void fire_hook(const hooks::HookEvent& event);
    // Serves one command; false when the loop must end.
    bool dispatch(types::EngineOp op);
    void handle_set_mode(types::InteractionMode m);
    void handle_switch_model(const std::string& m);
    void handle_set_compact_threshold(double t);
    void handle_agent_usage_report(const types::op::AgentUsageReport& r);
    void busy(const types::EngineOp& op);
    void refuse_session_switch(const std::string& id, const std::string& why);
    // plan_file for the current session id: only a plain id names a file.
    void point_plan_file_at_session();

    TurnEnd run_turn(Turn& t);
    void set_up_turn(Turn& t);
    std::optional<TurnEnd> model_round(Turn& t);
    std::optional<TurnEnd> tool_round(Turn& t);
    void complete_turn(Turn& t);
    void check_budget(Turn& t);
    std::string ask_user(Turn& t, const types::ToolCall& call, const nlohmann::json& args,
                         bool& cancelled);
    void compaction_step();
    void apply_plan_tool(const types::ToolCall& call);
    bool wait_ops_for(std::chrono::milliseconds d);  // false when Cancel arrived

    struct ToolJob;
    // Runs the jobs on supervised threads and waits for all, watching the command channel and
    // each job's deadline. A job past its deadline reads the time-out text at once; a Cancel
    // stops the wait and unfinished jobs read "cancelled". Either way their threads stay known
    // until they end.
    std::vector<std::string> run_tool_jobs(std::vector<ToolJob>& jobs, bool& cancelled);

    // Governance mode.
    void enter_governance(std::optional<std::string> resume_id);
    void leave_governance();
    void create_governance_session();
    void load_governance_plan(const std::string& id);
    void handle_set_governance_visibility(const types::op::SetGovernanceVisibility& v);
    void handle_agent_governance_created(const std::string& name);
    void start_agent_run(const types::op::SpawnAgent& s, bool is_governance);
    // Serves what the governance tools queued (spawns, agent registrations).
    void serve_governance_requests();
    // A command that arrived during a governance turn and is not the turn's own: spawn requests
    // and agent registrations are served, anything else is answered busy.
    void serve_during_governance_turn(types::EngineOp op);
    std::optional<std::string> governance_round(GovTurn& t);
    bool run_governance_tool_calls(GovTurn& t, const std::vector<types::ToolCall>& calls);
    void execute_governance_tool_call(GovTurn& t, const types::ToolCall& call, bool& cancelled);
    std::string ask_governance_user(const types::ToolCall& call, const nlohmann::json& args,
                                    bool& cancelled);
    std::string run_one_governance_tool(const std::string& name, nlohmann::json args, bool& failed);
    void refresh_governance_plan(std::uint64_t touches_before);
    void governance_system_line(std::string text);
};

// "gov-" and a lower-case hyphenated UUID: the only session ids a governance plan file is named by.
bool is_governance_session_id(std::string_view id);

// Session ids become file names only when they are plain: letters, digits and '-'.
bool is_plain_session_id(std::string_view id);

// Whether a project folder holds the marker files of some kinds of project ("Rust, Node.js").
std::string detect_project_type(const std::filesystem::path& dir);
// The fetch URL of the origin remote of the repository holding `dir`, if any.
std::optional<std::string> git_remote_origin(const std::string& dir);

}  // namespace zv::core
