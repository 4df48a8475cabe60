// The engine: the one record that holds the conversation, its providers, tools, session and
// usage, the channels to the interface, persistence and itself, and the operation loop that
// serves commands one at a time, running a submitted prompt's whole turn inside it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "context/classifier.hpp"
#include "context/embedding_actor.hpp"
#include "context/memory_context.hpp"
#include "core/agents/subagent.hpp"
#include "core/conversation/chat_history.hpp"
#include "core/turn/approval.hpp"
#include "core/turn/repair.hpp"
#include "core/turn/stream_pump.hpp"
#include "core/turn/tool_runs.hpp"
#include "llm/chat.hpp"
#include "mcp/pool.hpp"
#include "persistence/messages.hpp"
#include "platform/file_door.hpp"
#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "skills/persona.hpp"
#include "skills/persona_store.hpp"
#include "skills/store.hpp"
#include "tools/plan_task.hpp"
#include "tools/registry.hpp"
#include "types/agent_results.hpp"
#include "types/commands.hpp"
#include "types/events.hpp"
#include "types/governance.hpp"

namespace zv::persistence {
struct LostTurns;
}
namespace zv::config {
struct McpConfigError;
}
namespace zv::hooks {
struct HookEvent;
}
namespace zv::governance {
class SharedGovernanceState;
}
namespace zv::types {
class SharedAgentResults;
}

namespace zv::core {

class EngineBackground;
class EventRecorder;
class BackgroundAgentDispatcher;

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
    // The longest wait a rate-limited answer's Retry-After gets (it replaces the delay above).
    std::chrono::milliseconds retry_after_cap = std::chrono::seconds(120);
    std::chrono::milliseconds tool_timeout = std::chrono::seconds(600);
    std::chrono::milliseconds classifier_timeout = std::chrono::seconds(10);
    // How long a turn waits for the model's classification before it goes on with the keyword
    // rules' (the call itself goes on beside the loop up to `classifier_timeout`): bookkeeping
    // never holds the user's turn up for seconds.
    std::chrono::milliseconds classifier_wait = std::chrono::milliseconds(250);
    // How long a turn waits for the store's memories and profile (a few milliseconds when it
    // can answer) before it goes on without them.
    std::chrono::milliseconds memory_wait = std::chrono::milliseconds(250);
    // The longest wait for one answer of the persistence actor outside a turn (session switch,
    // turn numbering, project discovery).
    std::chrono::milliseconds persist_wait = std::chrono::seconds(10);
    // The whole look for the project's remote at start (the judgment of the repository and git's
    // run): past it, or at a Cancel or the quit, the project goes on without its remote.
    std::chrono::milliseconds remote_lookup = std::chrono::seconds(30);
    // How long a control event (approval request, question, turn end, error) may wait for room
    // on a full event channel.
    std::chrono::milliseconds control_event_wait = std::chrono::seconds(30);
    // The least time between two text deltas sent to the interface: its frame interval, so a
    // fast stream wakes it once a frame rather than once a delta.
    std::chrono::milliseconds text_frame = std::chrono::milliseconds(8);
    // How long the engine's end waits for its cancelled tools to return.
    std::chrono::milliseconds tool_shutdown_wait = std::chrono::seconds(5);
    // How long a cancel or the engine's end waits for a tool whose work must run to its end
    // (a restore's undo) before it is given up on.
    std::chrono::milliseconds tool_finish_wait = std::chrono::seconds(60);
    std::uint32_t max_tool_turns = 10000;
    // Requests made beside the conversation, each bounded as a whole: a compression, the summary
    // of a finished turn, the summary of a long fetched page, a project introduction.
    std::chrono::milliseconds compaction_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds major_gc_timeout = std::chrono::seconds(60);
    std::chrono::milliseconds summary_timeout = std::chrono::seconds(15);
    std::chrono::milliseconds page_summary_timeout = std::chrono::seconds(60);
    // Longer than a bound on the answer's start alone: this one also covers its streaming.
    std::chrono::milliseconds intro_timeout = std::chrono::seconds(60);
    // The embedding actor's polls, request bound and retry delay.
    context::EmbeddingTimings embedding;
    // One governance tool call; the rounds of a governance turn.
    std::chrono::milliseconds governance_tool_timeout = std::chrono::seconds(300);
    std::uint32_t max_governance_rounds = 10000;
    // Least time between two reminders of background jobs still running.
    std::chrono::milliseconds job_reminder_interval = std::chrono::seconds(300);
    // How often turns that could not be saved are tried again while nothing new is saved.
    std::chrono::milliseconds save_retry_interval = std::chrono::seconds(30);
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
    // The row of a session that is new: filed by the engine before its first turn.
    std::optional<persistence::msg::CreateSession> new_session;
    // Where turns the store has not taken by the end are kept for the next start.
    std::optional<std::filesystem::path> save_journal;
    // Filled at the end with the turns that could be neither saved nor kept, and why.
    std::shared_ptr<persistence::LostTurns> lost_turns;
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
    // The MCP servers: the shared pool (none: every MCP command answers "MCP pool not
    // initialized"), the file their list is kept in (none: edits are skipped, as under test
    // isolation), the registry of interface-run agents that gets their proxies too, and the
    // channel on which servers started in the background are announced.
    std::shared_ptr<mcp::McpPool> mcp_pool;
    std::optional<std::filesystem::path> config_path;
    std::shared_ptr<tools::SharedToolRegistry> agent_tools;
    Channel<mcp::McpServerReady> mcp_ready;
    // The agent definitions; ~/.zorvinta/agents when absent.
    std::optional<std::filesystem::path> agents_dir;
    // The numbered results of sub-agent runs, shared with the interface and the wait tool.
    std::shared_ptr<types::SharedAgentResults> agent_results;
    EngineTimings timings;
    // Builds each sub-agent run's provider; subagent_provider when absent.
    ProviderFactory subagent_provider_factory;
};

// An agent the engine runs in the foreground (a model's agent call or RunAgent).
struct RunningAgent {
    std::string agent_name;
    std::string run_id;
    std::filesystem::path log_path;
    std::chrono::steady_clock::time_point started_at;
    std::uint64_t result_num = 0;  // its number in the agent results, once filed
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
    void restore_history(std::vector<persistence::TurnRecord> turns);
    // The same for a long resumed session whose turns were not all read at start-up: the turn
    // counter now, the history (the session's turns up to `last_seq`, exactly as restore_history
    // builds it) read from the store when the first command comes, so that an idle resumed
    // session holds none of it.
    void restore_history_later(std::int32_t last_seq);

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
    // Files a new session's row in the store ahead of its turns, through the queue that saves
    // them: a store that refuses it (a lock held by another program) is asked again, as for a
    // turn, and the turns wait behind it.
    void file_session(persistence::msg::CreateSession row);

    // ---- Sub-agents (agents.cpp) ----
    // One proxy per built-in agent, then one per agent file (a file replaces a built-in).
    void register_agent_tools();
    // agent_results and inject_agent_result over the engine's result store.
    void register_agent_cache_tools();
    // wait, over the background jobs and the agent results' completion notice.
    void register_wait_tool();
    // Starts the background-agent dispatcher over the tools registered now (run() does at its
    // start; a second call does nothing).
    void start_dispatcher();
    // Starts the agent detached, on a thread and flag of its own, and returns at once. The
    // number is `result_num` when free, else a fresh one from the store; the number used is
    // returned (0 when nothing was started). Governance runs get the workspace rules.
    // A worker of a dispatch carries the start its dispatch was judged on (`judged`): approved,
    // it runs that definition and its tools unasked. The user's own `/agent run` is asked once,
    // naming the agent's tools, where the mode asks for such a start.
    std::uint64_t handle_spawn_agent(std::uint64_t result_num, std::string name, std::string input,
                                     bool is_governance,
                                     std::optional<types::op::JudgedStart> judged = std::nullopt);
    // Puts the start of `def` to the user as one card (a run of `/agent run`); whether it was
    // approved.
    bool ask_run_start(const agent::AgentDef& def, const std::string& input);
    // Set while a command is served during a turn (`busy`): a question asked then is part of it.
    bool ops_in_turn_ = false;
    void format_agent_list();
    // Raises the flags of the spawned agents started under the current cancel flag (Cancel);
    // background jobs and agents of earlier turns keep running.
    void cancel_agents();
    // Model and provider settings of the moment, for a sub-agent run.
    ModelSettings model_settings() const;
    // Where the gate finds what a start runs: the agents folder and the built-in agents, the
    // skills that run as sub-agents, the workers of a governance dispatch.
    std::shared_ptr<const StartLookup> start_lookup() const;
    // The settings of one run of `def` (in the turn, spawned): prompt and tools from the
    // definition, the rest from the engine now.
    AgentLoopSetup subagent_spec(const agent::AgentDef& def, std::string input, CancelFlag flag,
                                 bool detached);

    // ---- What every operation uses. ----
    // Sends one event without blocking the engine; control events wait a bounded time for room.
    // Text and thinking deltas are gathered and sent at most once a frame (`text_frame`), and
    // whatever is gathered goes before the next other event: the interface may see fewer,
    // larger deltas, never less text, and wakes at most once a frame for them.
    void emit(types::EngineEvent event);
    // Sends the gathered text once its frame has come; the engine's waits end by then (nap).
    void send_due_text();
    // Sleeps on the engine's waker until `deadline`, news, or the gathered text's frame.
    void nap(Notify::Ticket ticket, std::chrono::steady_clock::time_point deadline =
                                        std::chrono::steady_clock::time_point::max());
    // Booked under the session and turn of now, or under those a late answer was asked in.
    void record_usage(UsageScenario scenario, const std::string& model_id,
                      std::uint32_t input_tokens, std::uint32_t output_tokens,
                      std::optional<std::pair<std::string, std::uint32_t>> asked_in = {});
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
    // The perception scope: folders resolved to their real paths; missing ones are created only
    // after the user agreed; the result is kept with the session.
    void handle_set_scope(const std::vector<std::string>& paths);
    // Adopts stored scope folders, resolved again; a vanished one is left out with a notice.
    void restore_scope(const std::vector<std::string>& stored);
    std::vector<std::string> scope_texts() const;

    // ---- Governance mode ----
    // Builds the governance tools' shared state (agents folder, scope, a request queue of its own,
    // the result store) and registers the thirteen govern_* tools; a second call starts afresh.
    void register_governance_tools();
    // The road the governance lead's own calls take to the gate: judged in Governance mode,
    // asked on the session screen, no sub-agent started but through govern_dispatch.
    GateRoad governance_lead_road(const ScopePolicy& policy, const StartLookup* starts) const;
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
    std::optional<std::filesystem::path> save_journal;
    std::shared_ptr<persistence::LostTurns> lost_turns;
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
    // What a request carries beside the history: the system prompts and the tool schemas of the
    // latest round. The gauge and the compaction threshold count it with the history.
    std::uint64_t request_overhead_tokens = 0;
    double context_compact_threshold = 0.8;
    std::uint64_t context_young_rounds = 2;
    static constexpr std::uint64_t kMostYoungRounds = 50;

    // The conversation, each message with its token estimate.
    ChatHistory messages;
    std::optional<std::string> session_id;
    std::optional<std::string> project_id;
    std::uint32_t turn_seq = 0;
    std::uint8_t mode = 255;
    // The same mode for runs on other threads (background agents judge their calls by it).
    std::shared_ptr<std::atomic<std::uint8_t>> live_mode =
        std::make_shared<std::atomic<std::uint8_t>>(255);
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
    // One fragment per finished turn, merged into gc_memory by the next major GC.
    std::vector<context::SummaryFragment> turn_summaries;
    std::optional<types::PersonaDef> active_persona;
    // The user's personas folder, created when the engine is made.
    std::filesystem::path personas_folder;
    // Finds the user's agent definition that a persona is promoted from.
    AgentLoader persona_agent_loader;
    std::unordered_set<std::string> known_tool_names;
    // The registry's stamp when known_tool_names was made (0: never).
    std::uint64_t known_tools_stamp = 0;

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
    std::shared_ptr<mcp::McpPool> mcp_pool;
    std::optional<std::filesystem::path> config_path;
    std::shared_ptr<tools::SharedToolRegistry> agent_tools;
    Channel<mcp::McpServerReady> mcp_ready;
    // Which server each registered MCP proxy belongs to; a registry name not in here is a
    // built-in or core tool, which no proxy may replace.
    std::map<std::string, std::string> mcp_tool_owner;
    // Gives stored memories their vectors; present while the engine runs with a complete,
    // enabled embedding configuration and persistence.
    std::unique_ptr<context::EmbeddingActor> embedding_actor;

    bool in_governance = false;  // a governance session is active
    std::shared_ptr<governance::SharedGovernanceState> governance_state;
    // The queue on which the governance tools ask for agent runs and registrations.
    std::optional<Channel<types::EngineOp>> governance_requests;
    std::optional<std::string> governance_session_id;
    // The session to go back to when Governance mode is left.
    std::optional<std::string> return_session_id;
    std::optional<types::SharedGovPlan> gov_plan;
    std::optional<std::filesystem::path> gov_plan_file;
    // The agent definitions; none when there is no profile folder.
    std::optional<std::filesystem::path> agents_dir;
    std::shared_ptr<types::SharedAgentResults> agent_results;
    // Sub-agents: the spawned runs, the foreground runs and the background dispatcher (made
    // when the loop starts), and what their providers are built from.
    ProviderFactory subagent_provider_factory;
    std::optional<std::string> secondary_provider_name;
    std::optional<std::string> secondary_api_key;  // a credential: never log it
    std::optional<std::string> secondary_base_url;
    std::optional<std::string> proxy_url;
    std::optional<std::string> no_proxy;
    std::shared_ptr<AgentTasks> spawned_agents = std::make_shared<AgentTasks>();
    std::map<std::string, RunningAgent> running_agents;
    std::unique_ptr<BackgroundAgentDispatcher> dispatcher;
    std::optional<std::filesystem::path> agents_folder() const { return agents_dir; }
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
    // Tool-call repair: the repeat guard's window and the numbering of scavenged calls.
    RepairState repair_state;
    std::uint64_t scavenge_counter = 0;

    EngineTimings timings;

    // The event log's buffer: present when the engine has persistence.
    std::unique_ptr<EventRecorder> event_recorder;

  private:
    // Woken by a command, a self-operation, a stream item and a tool's end: every wait of the
    // loop and the turn sleeps on it, and nothing wakes the engine while all is quiet.
    std::shared_ptr<Notify> wake_ = std::make_shared<Notify>();
    // One thread whose call ended waits for the next: a turn of one call after another does not
    // start a thread for each.
    ToolRuns tool_runs_{wake_, 1};
    // The model's answers are read on it, one round after another.
    PumpThread pump_thread_;
    // A foreground sub-agent's calls that wait for the user's consent: put to the user by the
    // engine's thread while it waits on the run, answered through `reply`.
    struct SubagentApproval {
        std::string agent;
        std::vector<types::ToolCall> calls;
        std::vector<std::string> cards;  // each call's card, as the gate named it
        ReplySender<bool> reply;
        CancelFlag run;  // the asking run's flag: a run given up on is not asked about
    };
    Channel<SubagentApproval> subagent_approvals_;
    // Asks the user about each waiting request; false when a Cancel came meanwhile.
    bool serve_subagent_approvals();
    SubagentAsker subagent_asker();
    // Commands that arrived while work after a turn ran; served before the channel is read.
    std::deque<types::EngineOp> held_ops_;
    // Text or thinking not yet sent (gathered within a frame, or kept while the event channel
    // was full), and when text was last sent.
    std::optional<types::EngineEvent> held_delta_;
    std::chrono::steady_clock::time_point text_sent_at_{};
    // The resumed history still to be read (restore_history_later): its session and last turn.
    struct DeferredHistory {
        std::string session_id;
        std::int32_t last_seq = 0;
        // Its read timed out before: the turns since are kept and go after it once it is read.
        bool timed_out = false;
    };
    std::optional<DeferredHistory> deferred_history_;
    // Reads and adopts it, once; before any command but a session switch, which replaces it.
    void complete_history();
    // Turns waiting to be handed to the store, in order: new ones, and those the store refused (a
    // full disk, a lock held by another program), tried again before each new save and every
    // save_retry_interval; they are not lost while the program runs.
    // A session's row goes through the same queue, ahead of its turns: a turn of a session the
    // store does not hold yet would be refused for good.
    using SaveItem = std::variant<persistence::TurnRecord, persistence::msg::CreateSession>;
    std::deque<SaveItem> unsaved_turns_;
    std::string unsaved_reason_;  // why the last save failed, in a few words
    std::chrono::steady_clock::time_point next_save_retry_{};
    // The turn the store holds, until its answer (stored, or refused) arrives, however late.
    struct TurnInStore {
        SaveItem record;
        ReplyReceiver<std::int32_t> stored;
        ReplyReceiver<std::string> failed;
    };
    std::optional<TurnInStore> saving_;
    // A refusal was told to the user and no "Saved." has followed yet.
    bool save_failing_ = false;
    std::size_t reported_unsaved_ = 0;  // the count the interface last heard of
    // The waiting items already in the journal, by persistence::journal_key.
    std::set<std::string> journaled_;
    // Messages before this position are covered by turn_summaries (or gc_memory).
    std::size_t summarized_upto_ = 0;
    std::string gc_compacted_at_;
    std::set<std::string> announced_job_ids_;
    std::set<std::uint64_t> announced_agent_results_;
    std::chrono::steady_clock::time_point last_job_reminder_ = std::chrono::steady_clock::now();

    struct Turn;
    struct GovTurn;
    enum class TurnEnd { Completed, Cancelled, Failed, Limit, Governance };

    void start_up();
    void discover_project();
    // git_remote_origin for `root` on a thread of its own while this one watches the command
    // channel: a Cancel, a Shutdown or the channel's end (the quit) stops it, as does
    // timings.remote_lookup. The commands stay where they are for the loop.
    std::optional<std::string> workspace_remote(const std::string& root);
    // Backups go under the first scope folder: called at start-up, and by whatever sets the
    // scope folders or switches the session.
    void apply_backup_root();
    // Runs the user's hooks for the event (nothing without hooks). Within a turn the command
    // channel is watched meanwhile (a Cancel ends the wait, anything else is answered busy);
    // outside one, commands simply wait for the hook to end.
    void fire_hook(const hooks::HookEvent& event, bool in_turn = true);
    // A Shutdown waits in line or the command channel is closed.
    bool quitting() const;
    // Esc while a hook holds commands after a turn: the prompts among them are not sent, and the
    // screen says so (naming the hook, when it was slow enough to be named).
    void drop_held_prompts(const std::string& hook);
    // Serves one command; false when the loop must end.
    bool dispatch(types::EngineOp op);
    void handle_set_mode(types::InteractionMode m);
    // Makes `m` the mode every road judges its calls by.
    void set_live_mode(types::InteractionMode m);
    void handle_switch_model(const std::string& m);
    void handle_set_compact_threshold(double t);
    void handle_agent_usage_report(const types::op::AgentUsageReport& r);
    // Skill and persona commands (their own file).
    void handle_skill_list();
    void handle_skill_show(const std::string& name);
    void handle_skill_install(const types::op::SkillInstall& op);
    void handle_skill_delete(const std::string& name);
    void handle_persona_activate(const std::string& id);
    void handle_persona_deactivate();
    void handle_persona_promote(const std::string& agent_name);
    void handle_persona_demote(const std::string& id);
    void handle_persona_delete(const std::string& id);
    void handle_persona_list();
    // Forgets the conversation and numbers the next turn after the session's stored ones.
    void restart_conversation();
    void busy(const types::EngineOp& op);
    // Whether a command taken during a turn ends the turn: a Cancel, or a Shutdown, which is
    // kept so that the loop ends as soon as the turn has.
    bool stops_turn(const types::EngineOp& op);
    // Moves the turns to be saved along, one at a time and in order: takes the store's answer for
    // the turn it holds (waiting up to `wait` for it), then hands it the next. A turn counts as
    // saved only when the store says so; a refusal keeps it for the retry and tells the user.
    void save_turn_record(std::chrono::milliseconds wait);
    // Whether any turn (or session row) still waits to be saved (held, or sent and not yet
    // answered).
    bool turns_unsaved() const { return saving_.has_value() || !unsaved_turns_.empty(); }
    // The turns among them (a session's row is not counted).
    std::size_t unsaved_turn_count() const;
    // Tells the interface how many turns wait to be saved.
    void report_unsaved_turns();
    // Reports the unsaved turns when their count differs from the one last reported.
    void note_unsaved_turns();
    // Tries the waiting turns until they are saved, one is refused, or `bound` has passed.
    void try_saves_now(std::chrono::milliseconds bound);
    // What waits to be saved goes to the journal (save_journal), synced to the disk, as soon as a
    // turn is shown while the store has not taken it: a kill then loses nothing that was shown.
    // Each item is written once; once the store holds them all, they are taken out again.
    void journal_waiting_turns();
    void forget_journaled_turns();
    // At the end: what is still unsaved goes to the journal (save_journal), synced to the disk.
    void journal_unsaved_turns();
    // The answer to SaveNow: one try, then what is still unsaved.
    void save_now();
    // A line in the transcript about saving the conversation.
    void save_notice(std::string text);
    // Agent commands of the interface (agents.cpp).
    void handle_run_agent(const std::string& name, const std::string& input);
    void handle_watch_agent(const std::optional<std::string>& run_id);
    void handle_agent_delete(const std::string& name);
    void handle_agent_save(const types::op::AgentSave& s);
    void handle_agent_load(const std::string& name);
    void handle_inject_agent_result(const types::op::InjectAgentResult& r);
    void stop_agents();
    // Runs an agent in the foreground on a tool thread, watching Cancel; its result text.
    // `grant`: the tools the approved card of its start named, which its calls use unasked.
    std::string run_foreground_agent(const agent::AgentDef& def, const std::string& input,
                                     bool& cancelled, bool log_lines, bool* failed = nullptr,
                                     std::optional<RunGrant> grant = std::nullopt);
    // The model's call of an agent tool or of a sub-agent skill (run_skill); none when the call
    // is not one of those and runs as an ordinary tool.
    // `failed`: the run ended without doing its task (its card is drawn failed).
    // `args`: the call's arguments as the gate resolved them. `approved`: the user approved the
    // card that named the start, so the run uses the tools it named without asking again.
    std::optional<std::string> intercept_agent_call(const CallEffect& effect,
                                                    const nlohmann::json& args, bool& cancelled,
                                                    bool& failed, bool approved = false);
    // Books the usage reports waiting on the self-operation channel; other items wait for the
    // operation loop.
    void drain_self_ops();
    std::deque<types::EngineOp> deferred_self_ops_;
    void refuse_session_switch(const std::string& id, const std::string& why);
    // plan_file for the current session id: only a plain id names a file.
    void point_plan_file_at_session();

    // MCP servers (mcp_ops.cpp). Starting and stopping a server runs on a thread of its own
    // beside the loop, which hears its end on `mcp_done_`: a server that never answers holds up
    // nothing but its own command.
    struct McpJob {
        enum class Kind { Register, Update };
        std::uint64_t id = 0;
        Kind kind = Kind::Register;
        std::string name, command;
        std::vector<std::string> args;
        bool abandoned = false;    // removed while it started: its name is free, its end is ignored
        std::string renamed_from;  // an Update that renames that server
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    };
    struct McpJobDone {
        std::uint64_t id = 0;
        std::optional<std::string> failure;
        std::vector<mcp::McpToolDef> tools;  // what the server listed when it came up
    };
    std::list<McpJob> mcp_jobs_;
    Channel<McpJobDone> mcp_done_;
    std::uint64_t mcp_job_seq_ = 0;
    // The tools each connected server listed when it came up: what /mcp list counts and
    // /mcp tools shows without asking a server that may not answer.
    std::map<std::string, std::vector<mcp::McpToolDef>> mcp_listed_;
    // Starts a server (Register, Update) beside the loop.
    void start_mcp_job(McpJob::Kind kind, const std::string& name, const std::string& command,
                       const std::vector<std::string>& args);
    bool mcp_job_running(const std::string& name) const;
    void finish_mcp_job(McpJobDone done);
    // Offers the server's listed tools again (after a change of its settings, or when a server
    // whose tools shadowed them is gone).
    // The refusals are logged when `fresh` (the server has just listed its tools), not again
    // for a change of a setting.
    void reoffer_mcp_tools(const std::string& server, bool only_free_names, bool fresh);
    // Withdraws every server's tools and offers them again, server by server in the
    // configuration's order; the refusals of `fresh` (a server that has just listed) are logged.
    void offer_mcp_tools_in_order(const std::string& fresh);
    // The loop's end: the jobs still running are handed to the stragglers, which join them once
    // the pool's end has stopped them.
    void hand_over_mcp_jobs();
    // The listed tools that may be offered (a name the model services accept, no built-in tool's
    // name); each refused one is logged.
    std::vector<mcp::McpToolDef> offerable_mcp_tools(const std::string& server,
                                                     std::vector<mcp::McpToolDef> tools,
                                                     bool log_refusals = true) const;
    void register_mcp_tools(const std::string& server, const std::vector<mcp::McpToolDef>& tools);
    void handle_mcp_ready(const mcp::McpServerReady& ready);
    void handle_mcp_list();
    void handle_mcp_list_tools(const std::string& name);
    void handle_mcp_register(const std::string& name, const std::string& command,
                             const std::vector<std::string>& args);
    void handle_mcp_remove(const std::string& name);
    // `renamed_from`, when not empty and not `name`: the server of that name takes the new one
    // (with its settings) once the new one has answered.
    void handle_mcp_update(const std::string& name, const std::string& command,
                           const std::vector<std::string>& args,
                           const std::string& renamed_from = {});
    // The list and the file take a server's new name, its settings kept, and the old server
    // ends; the file's error when it could not be changed.
    std::optional<config::McpConfigError> rename_mcp_entry(const std::string& from,
                                                           const std::string& name,
                                                           const std::string& command,
                                                           const std::vector<std::string>& args);
    // A rename of a server that was not running, whose start under the new name failed too: the
    // name changes in the list and the file all the same, and the answer says it does not start.
    void rename_stopped_mcp_server(const std::string& from, const std::string& name,
                                   const std::string& command, const std::vector<std::string>& args,
                                   const std::string& failure);
    void finish_mcp_rename(const std::string& from, const std::string& name,
                           const std::string& command, const std::vector<std::string>& args);

    TurnEnd run_turn(Turn& t);
    void set_up_turn(Turn& t);
    std::optional<TurnEnd> model_round(Turn& t);
    std::optional<TurnEnd> tool_round(Turn& t);
    void complete_turn(Turn& t);
    // Work after TurnCompleted: the turn's summary.
    void after_turn(Turn& t, TurnEnd end);
    // After a turn's text answer: the memory it leaves (when memory is on), filed under the
    // session and project the turn ran in (the engine may be on another one by the time a late
    // classification lets it be written) and, once one was stored, the request for a project
    // introduction on the self-operation channel.
    struct TurnPlace {
        std::optional<std::string> session_id;
        std::optional<std::string> project_id;
    };
    void remember_turn(const TurnPlace& place, const std::string& prompt, const std::string& answer,
                       const context::ClassificationResult& classification);
    TurnPlace here() const { return {session_id, project_id}; }
    void request_project_intro();
    // `reminder`: the check at a turn's start (every fifth model call), not the one after usage.
    void check_budget(Turn& t, bool reminder);
    std::string ask_user(Turn& t, const types::ToolCall& call, const nlohmann::json& args,
                         bool& cancelled);
    // The history against the window: writes the context fields and emits ContextMetrics.
    void context_metrics();
    // The estimated size of the next request: the history and what goes with it.
    std::uint64_t request_tokens() const;
    // Minor and major GC at the threshold; true when a Cancel arrived meanwhile.
    bool compaction_step(Turn& t);
    // The event log: its help, its timeline (the newest 100 of the session) and pruning.
    void handle_events(const std::string& command, std::vector<std::string> args);
    // Tells the model (and the interface) about background work that finished or still runs.
    void round_head_notices();
    // Runs the repair pipeline over the round's answer and reports what it did.
    void repair_answer(Turn& t);
    // Ends the turn when the round's model made the same failing call (name, arguments and
    // error) as in the two rounds before; counts the round's failures otherwise.
    std::optional<TurnEnd> stop_repeated_failures(Turn& t);
    // Removes old messages into gc_memory; the number removed (0 when nothing changed).
    // `called`: a compression request was sent.
    std::size_t run_major_gc(Turn& t, bool& cancelled, bool& called);

    // How a request beside the conversation treats commands that arrive meanwhile: inside a
    // turn they are answered busy, after one they wait to be served next; Cancel ends the wait.
    enum class AuxWait { InTurn, PostTurn, Unwatched };
    struct AuxReply {
        enum class Status { Answered, Failed, TimedOut, Cancelled } status = Status::Answered;
        std::string text;
        std::string error;         // Failed: the provider's error, or the stream's
        std::string stream_error;  // Failed: the error inside the stream after `text`
        std::uint32_t input_tokens = 0, output_tokens = 0;
        bool whole_bound = false;  // TimedOut: the bound of the whole wait, not of its start
    };
    // One user message, no tools, no system texts, not streamed, thinking off; the whole wait
    // bounded by `bound`, and the wait for the answer's first item by `first_item` when given.
    AuxReply aux_request(const std::shared_ptr<const llm::LlmProvider>& via,
                         const std::string& model_id, std::string input, std::uint32_t max_answer,
                         AuxWait how, std::chrono::milliseconds bound,
                         std::optional<UsageScenario> scenario,
                         std::optional<std::chrono::milliseconds> first_item = std::nullopt);
    // Requests beside the loop (side_calls.cpp): the project introduction, the turn summaries
    // and the classification of a turn's prompt. Each runs on a thread of its own, at most one
    // of each kind at a time, bounded by its deadline and stopped through its flag; the loop
    // stores what it answers when it comes, so the next command never waits for them.
    enum class SideKind { ProjectIntro, TurnSummary, Classification };
    struct SideOutcome {
        std::uint64_t job = 0;
        SideKind kind = SideKind::TurnSummary;
        AuxReply reply;
        // Classification: the model's reading (none when it failed; `reply` says how).
        std::optional<context::ClassificationResult> classified;
        std::string model_id;
        // The session and turn it was asked in: a late answer is filed there, or dropped.
        std::optional<std::string> session_id;
        std::uint32_t turn_seq = 0;
        // ProjectIntro: the project and its kind (marker files) when the introduction was asked.
        std::string project_id, project_name, tech_stack, day;
        bool current = false;  // the stored introduction is today's and of the same kind
        // TurnSummary: the end of the summarised messages, under the history's epoch.
        std::size_t upto = 0;
        std::uint64_t epoch = 0;
    };
    // The session and turn a side answer was asked in, for booking what it cost there.
    static std::optional<std::pair<std::string, std::uint32_t>> asked_in(const SideOutcome& o);
    struct SideJob {
        std::uint64_t id = 0;
        SideKind kind = SideKind::TurnSummary;
        CancelFlag flag;
        std::chrono::steady_clock::time_point deadline;
        bool timed_out = false;
        std::jthread thread;
    };
    std::list<SideJob> side_jobs_;
    Channel<SideOutcome> side_done_{8};
    std::uint64_t side_seq_ = 0;
    // A summary asked for while one ran: the first message it covers, under the epoch it was
    // asked in.
    std::optional<std::pair<std::size_t, std::uint64_t>> summary_wanted_;
    // Per project: the day (UTC) and the kind of project of the introduction known stored.
    std::map<std::string, std::pair<std::string, std::string>> intro_known_;
    bool side_running(SideKind kind) const;
    void start_side_call(SideKind kind, std::string input, std::uint32_t max_answer,
                         std::chrono::milliseconds bound, SideOutcome seed);
    // Stores the outcomes that came and stops the calls past their deadline.
    void serve_side_calls();
    void serve_side_outcome(SideOutcome o);
    // The model's classification of a turn's prompt, asked beside the loop. The turn waits for
    // it at most `classifier_wait` and goes on with the keyword rules' reading otherwise; the
    // model's answer, when it comes later, becomes the tracked domain (while no later turn
    // started) and the one the turn's memory is extracted with. A turn that finds the previous
    // call still running is not classified by the model.
    struct ClassificationWait {
        std::uint64_t job = 0;
        std::string turn_id;
        std::uint64_t turn_number = 0;           // `turns_set_up_` when it was asked
        TurnPlace place;                         // where the turn ran
        context::ClassificationResult stand_in;  // the keyword rules' reading
        std::optional<context::ClassificationResult> answer;
        bool settled = false;  // answered, failed, timed out or stopped
        // The turn ended first: its prompt and answer, remembered once the call settles.
        std::optional<std::pair<std::string, std::string>> memory;
    };
    std::optional<ClassificationWait> classification_;
    std::uint64_t turns_set_up_ = 0;
    context::ClassificationResult classify_turn(const Turn& t);
    // At the end of a turn with a text answer: the model's reading when it came meanwhile.
    // False when the call still runs; the turn's memory is then extracted when it settles.
    bool settle_classification(Turn& t);
    // The earliest deadline of a running call (max when none).
    std::chrono::steady_clock::time_point side_deadline() const;
    // Stops every call and waits for their threads (each ends within moments of its flag).
    void stop_side_calls();
    // Raises every running call's flag (Esc): their answers come back as cancelled.
    void cancel_side_calls();
    void request_turn_summary(std::size_t start);
    void store_turn_summary(const std::string& reply, std::size_t upto);
    void store_project_intro(SideOutcome& o);
    void store_classification(SideOutcome& o);
    // Reads a whole answer on the calling thread; Cancelled when `flag` stopped it.
    static AuxReply read_side_answer(const llm::LlmProvider& via, llm::ChatRequest req,
                                     const CancelFlag& flag);
    // The compressor's request: the answer, or one of four "[compression …]" texts. `bound`
    // limits the wait for the answer to start; `whole`, when given, the whole call, whose end
    // sets `whole_expired`.
    std::string compact_llm_call(const std::string& input, AuxWait how,
                                 std::chrono::milliseconds bound, bool* cancelled,
                                 std::optional<std::chrono::milliseconds> whole = std::nullopt,
                                 bool* whole_expired = nullptr);
    std::string summarize_web_content(const std::string& content);
    // Asks for the project's introduction beside the loop, unless today's is stored and the
    // project's kind did not change since; failures only warn.
    void handle_generate_project_intro(const std::string& project_id,
                                       const std::string& project_name,
                                       const std::string& project_path);
    void apply_plan_tool(const types::ToolCall& call);
    bool wait_ops_for(std::chrono::milliseconds d);  // false when Cancel arrived
    // The same wait, with the status line counting the seconds left down (`status` makes its
    // text from them).
    bool count_down(std::chrono::milliseconds d,
                    const std::function<std::string(std::int64_t)>& status);

    struct ToolJob;
    struct Prepared;
    std::optional<std::string> refuse_unread_edit(const std::string& name,
                                                  const nlohmann::json& args,
                                                  const std::set<std::string>& read) const;
    // Runs the jobs on supervised threads and waits for all, watching the command channel and
    // each job's deadline. A job past its deadline reads the time-out text at once; a Cancel
    // stops the wait and unfinished jobs read "cancelled". Either way their threads stay known
    // until they end. `outcomes`, when given, receives how each job ended.
    std::vector<std::string> run_tool_jobs(std::vector<ToolJob>& jobs, bool& cancelled,
                                           std::vector<types::ToolOutcome>* outcomes = nullptr);
    // A cancelled run whose work must run to its end is waited for; false when it did not end.
    bool finish_cancelled_run(const std::string& name, ToolRuns::Id id,
                              std::optional<std::string>& result);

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
    // Puts a governance call the gate wants consent for to the user on the session screen;
    // true when approved. A Cancel (or the end of the command channel) sets `cancelled`.
    // After a failed model call of the governance turn: a countdown and another try (none when
    // it was cancelled), or the error on the screen and "error".
    std::optional<std::string> retry_governance_round(GovTurn& t, const llm::LlmError& e);
    bool ask_governance_approval(const types::ToolCall& call, const CallEffect& effect,
                                 bool& cancelled);
    std::string ask_governance_user(const types::ToolCall& call, const nlohmann::json& args,
                                    bool& cancelled);
    // Runs one tool of a governance round; a Cancel, a Shutdown or leaving the mode while it works
    // stops it and sets `cancelled`. `workers`: the runs a dispatch was judged to start.
    std::string run_one_governance_tool(GovTurn& t, const std::string& name, nlohmann::json args,
                                        bool& failed, bool& cancelled,
                                        std::vector<types::op::JudgedStart> workers = {},
                                        std::vector<std::filesystem::path> files = {},
                                        std::vector<platform::FileIdentity> ids = {});
    void refresh_governance_plan(std::uint64_t touches_before);
    void governance_system_line(std::string text);
};

// "gov-" and a lower-case hyphenated UUID: the only session ids a governance plan file is named by.
bool is_governance_session_id(std::string_view id);
// A scope folder's real path; nullopt when it does not exist.
std::optional<std::filesystem::path> resolve_scope_folder(const std::string& text);

// Session ids become file names only when they are plain: letters, digits and '-'.
bool is_plain_session_id(std::string_view id);

// Whether a project folder holds the marker files of some kinds of project ("Rust, Node.js").
std::string detect_project_type(const std::filesystem::path& dir);
// The fetch URL of the origin remote of the repository holding `dir`, if any: nothing as well
// when `stop` is raised or `deadline` passes first.
std::optional<std::string> git_remote_origin(
    const std::string& dir, const CancelFlag* stop = nullptr,
    std::chrono::milliseconds deadline = std::chrono::seconds(30));

}  // namespace zv::core
