// What every sub-agent road shares: the choice of model and provider, the built-in agents and
// the lookup of a definition, the agent tool loop itself, and the set of agent threads an owner
// keeps, cancels and joins.
//
// Use: fill an `AgentLoopSetup` (prompt, input, model, provider, a registry copy, the allow-list,
// scope, the run's own flag) and call `run_agent_loop`; it never throws for a model or tool
// failure and says how it ended in `AgentLoopResult::outcome`. Start detached runs on an
// `AgentTasks`, which the owner cancels on Cancel and shuts down (bounded) at its end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_def.hpp"
#include "core/turn/gate.hpp"
#include "llm/chat.hpp"
#include "llm/factory.hpp"
#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "runtime/result.hpp"
#include "types/records.hpp"
#include "types/tool_call.hpp"

namespace zv::tools {
class ToolRegistry;
}
namespace zv::skills {
struct Skill;
}

namespace zv::core {

// ---- Model and provider ----

// The primary and secondary settings a sub-agent's model and provider are chosen from.
struct ModelSettings {
    std::string provider;
    std::string api_key;  // a credential: never log it
    std::optional<std::string> base_url;
    std::string model;  // the current model
    std::optional<std::string> secondary_model;
    std::optional<std::string> secondary_provider;
    std::optional<std::string> secondary_api_key;  // a credential
    std::optional<std::string> secondary_base_url;
    std::optional<std::string> proxy_url;
    std::optional<std::string> no_proxy;
};

// What one run's provider is built from: the engine's settings, the service it runs on and its
// model. The provider itself is built by llm::build_provider, as every provider is.
struct ProviderSettings {
    ModelSettings models;
    llm::Service service = llm::Service::Main;
    std::string model;
};

// The definition's model when set and not empty, else the secondary model when set and not
// empty, else the current model.
std::string subagent_model(const std::optional<std::string>& def_model,
                           const std::optional<std::string>& secondary, const std::string& current);
// Service and model for a run of `def` (empty models count as absent): the second service only
// for a definition without a model when a second model and service are both configured.
ProviderSettings subagent_provider_settings(const ModelSettings& s, const agent::AgentDef& def);

using ProviderFactory = std::function<Result<std::shared_ptr<const llm::LlmProvider>, std::string>(
    const ProviderSettings&)>;
// The provider of one run, from llm::build_provider with its own HTTP client. A proxy that
// cannot be used fails the run (no silent direct connection); the error names the proxy without
// its credentials.
Result<std::shared_ptr<const llm::LlmProvider>, std::string> subagent_provider(
    const ProviderSettings& s, const llm::VendorEndpoints& endpoints = {});

// ---- Definitions ----

using agent::builtin_agents;
using agent::find_agent_def;
// The definition a sub-agent skill runs as: "skill-<name>", its body as the prompt.
agent::AgentDef skill_agent_def(const skills::Skill& skill);

// The rules appended to the prompt of an agent the governance session spawns.
std::string_view governance_workspace_rules();

// An `on_call_end` that keeps one line per call (its mark, card, arguments and, for one that did
// not run, why) for runs that list their calls at their end; and that list added to a result.
std::function<void(const types::ToolCall&, const std::string&, bool, const std::string&,
                   types::ToolOutcome)>
call_lister(std::shared_ptr<std::vector<std::string>> calls);
std::string with_call_list(std::string text, const std::vector<std::string>& calls);

// HH:MM:SS of the current UTC time.
std::string utc_time_hms();

// ---- The loop ----

enum class AgentOutcome { Completed, Cancelled, Failed, Limit };

struct AgentLoopResult {
    std::string text;
    AgentOutcome outcome = AgentOutcome::Completed;
    std::uint32_t input_tokens = 0;  // saturating sums over the run's model calls
    std::uint32_t output_tokens = 0;
    bool success() const { return outcome == AgentOutcome::Completed; }
};

// How the loop answers ask_user: the in-turn fixed reply, the governance reply, or the tool.
enum class AskUserHandling { InTurnReply, GovernanceReply, RunTool };

// Puts a sub-agent's calls that wait for consent to the user, with the agent's name, and says
// whether they were approved; it gives up (false) when `cancel` is raised.
// `cards` holds each call's card name as the gate made it.
using SubagentAsker =
    std::function<bool(const std::string& agent, const std::vector<types::ToolCall>& calls,
                       const std::vector<std::string>& cards, const CancelFlag& cancel)>;

struct AgentLoopSetup {
    std::string system_prompt;  // composed by the caller; the behaviour block is appended
    std::string input;
    std::string model;
    std::uint32_t max_tokens = 8192;
    std::shared_ptr<const llm::LlmProvider> provider;
    std::shared_ptr<const tools::ToolRegistry> registry;
    // The definition's or skill's tool list; none offers every tool but the agent tools.
    std::optional<std::vector<std::string>> allowed_tools;
    // Which tools count: outside governance mode the governance-only ones are not offered.
    bool governance = false;
    std::vector<std::filesystem::path> scope_folders;  // the first is the base for paths
    ScopePolicy scope_policy;                          // writes outside it are refused
    bool scope_note = false;                           // name the first folder in the prompt
    bool plan_mode = false;                            // Plan mode's refusals apply
    // The mode the run's own calls are judged in: what is not read-only waits for the user's
    // consent as a main-turn call would (Plan and Act ask like Ask); Yolo alone runs it unasked.
    types::InteractionMode mode = types::InteractionMode::Ask;
    // When set, the mode of the moment is read from here instead (runs that outlive a turn).
    std::shared_ptr<const std::atomic<std::uint8_t>> live_mode;
    std::string agent_name;  // shown on the approval card
    // Where the run's starts find what they run: every call is resolved and judged by the one
    // gate with these (none: a start is refused, as nothing can say what it would run).
    std::shared_ptr<const StartLookup> starts;
    // The tools the run's approved start named: where nobody can be asked they run unasked, and
    // anything else that needs consent is refused.
    std::optional<RunGrant> grant;
    // Who can be asked; none (a background run) means calls that need consent are refused.
    SubagentAsker ask_approval;
    AskUserHandling ask_user = AskUserHandling::RunTool;
    CancelFlag cancel;
    std::chrono::milliseconds tool_timeout{std::chrono::seconds(600)};
    std::uint32_t max_tool_turns = 10000;
    bool parallel_read_only = false;
    // Called for every usage event of the stream (optional).
    std::function<void(std::uint32_t, std::uint32_t)> on_usage;
    // Called before a tool turn's calls run, with their number (optional).
    std::function<void(std::size_t)> on_tool_turn;
    // Called once per call after its round, with the call, its card's name (the gate's, with
    // the agent's label), whether its card was put to the user, its result as shown (a
    // rejected call's is "Rejected by the user") and how it ended (optional; every road draws or
    // lists each call with it).
    std::function<void(const types::ToolCall&, const std::string& card, bool asked,
                       const std::string& result, types::ToolOutcome)>
        on_call_end;
};

inline constexpr std::string_view kAgentCancelled = "[Agent cancelled]";
inline constexpr std::string_view kNoSubAgents = "Sub-agents cannot launch other sub-agents";
// What a call's card says when the user rejected it (the model is told more).
inline constexpr std::string_view kRejectedShown = "Rejected by the user";

// The mode a run's calls are judged in now: the live mode when it has one (255, not yet set,
// counts as Act), else its fixed mode.
types::InteractionMode judged_mode(const AgentLoopSetup& agent_run);

// The tools the loop offers, in the order its requests list them: the definition's own list when
// it names one, else the registry's tools without the agent proxies.
std::vector<llm::ToolDefinition> offered_tool_definitions(const AgentLoopSetup& agent_run);

AgentLoopResult run_agent_loop(const AgentLoopSetup& agent_run);

// ---- Agent threads ----

// The threads of detached agent runs, each with its own flag. A thread whose run ended waits for
// the next one for a while (up to `keep_idle` of them), so a burst of agents does not start and
// end a thread per run; kept threads also keep the thread that ran their runs' tool calls.
// Shutdown ends them all; nothing outlives the owner beyond the shutdown bound.
class AgentTasks {
  public:
    explicit AgentTasks(std::size_t keep_idle = 8,
                        std::chrono::milliseconds idle_for = std::chrono::seconds(30));
    ~AgentTasks();
    AgentTasks(const AgentTasks&) = delete;
    AgentTasks& operator=(const AgentTasks&) = delete;

    // Runs `body` on a thread of its own. An exception escaping it is logged. `under` is the
    // engine's cancel flag of the moment, which cancel_under reaches it by.
    void start(std::string name, CancelFlag flag, std::function<void()> body,
               std::optional<CancelFlag> under = std::nullopt);
    // Raises every running task's flag.
    void cancel_all();
    // Raises the flags of the running tasks started under `under` only.
    void cancel_under(const CancelFlag& under);
    // Raises every flag and waits up to `bound` in all; a task still running then is handed to
    // the program's stragglers (joined when it ends) with an ERROR line naming it. Kept threads
    // end.
    void shutdown(std::chrono::milliseconds bound);
    // Tasks that have not ended yet.
    std::size_t running();
    // Threads this owner has, waiting or busy.
    std::size_t threads();

  private:
    struct Task {
        std::string name;
        CancelFlag flag;
        std::optional<CancelFlag> under;
    };
    // One thread and what it shares with the owner; it outlives the owner when the thread is
    // handed over to the stragglers. Guarded by Shared::mu.
    struct Worker {
        std::condition_variable cv;
        std::function<void()> job;
        std::uint64_t task = 0;  // the task it runs, 0 when waiting
        bool stop = false;
        bool ended = false;  // left its loop: join it
    };
    struct Thread {
        std::thread thread;
        std::shared_ptr<Worker> worker;
        std::shared_ptr<std::atomic<bool>> finished;  // set by the thread as it ends
    };
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;           // a task or a thread ended
        std::map<std::uint64_t, Task> tasks;  // tasks not ended yet
    };
    void reap_locked();
    static void agent_thread(std::shared_ptr<Shared> sh, std::shared_ptr<Worker> w,
                             std::chrono::milliseconds idle_for);

    std::shared_ptr<Shared> sh_ = std::make_shared<Shared>();
    std::vector<Thread> threads_;  // guarded by sh_->mu
    std::size_t keep_idle_;
    std::chrono::milliseconds idle_for_;
    std::uint64_t next_ = 1;
    bool closed_ = false;
};

// Sends without waiting forever: waits for room while `flag` is not raised, then tries once.
template <class Ch, class T>
bool deliver_until(const Ch& ch, T value, const CancelFlag& flag) {
    if (!flag.is_cancelled()) {
        T copy = value;
        if (ch.send(std::move(copy), flag)) return true;
        if (ch.is_closed()) return false;
    }
    return ch.try_send(std::move(value)) == TrySend::Ok;
}

}  // namespace zv::core
