// The engine's sub-agents: registering the agent tools and the result tools, the foreground run
// of a model's agent call or RunAgent (on a supervised thread, Cancel watched), spawned agents on
// threads and flags of their own, the interface's agent commands, and the background dispatcher's
// start and stop.
#include <fmt/format.h>

#include <algorithm>

#include "agent/tool_proxy.hpp"
#include "core/agents/agent_log.hpp"
#include "core/agents/dispatcher.hpp"
#include "core/background.hpp"
#include "core/engine.hpp"
#include "core/engine_log.hpp"
#include "core/event_recorder.hpp"
#include "core/turn/approval.hpp"
#include "core/turn/tool_args.hpp"
#include "core/turn/tool_job.hpp"
#include "governance/state.hpp"
#include "persistence/timestamp.hpp"
#include "platform/log_window.hpp"
#include "runtime/json_bounded.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"
#include "skills/store.hpp"
#include "skills/tools.hpp"
#include "tools/agents/agent_results.hpp"
#include "tools/agents/inject_agent_result.hpp"
#include "types/agent_results.hpp"
#include "types/debug.hpp"
#include "types/shown_arguments.hpp"

namespace zv::core {
namespace {

constexpr std::string_view kWorkspaceRules =
    "\n\n## Workspace Rules\n\n"
    "All project deliverables are stored in `.zorvinta/workspace/`.\n"
    "You must use file tools to read existing work and register your output.\n\n"
    "### Step 1: Discover Existing Deliverables\n"
    "Use `read_file(\".zorvinta/workspace/ARTIFACT_INDEX.md\")` to see all\n"
    "deliverables that already exist. This tells you what other agents have\n"
    "produced and where their files are located.\n\n"
    "### Step 2: Read Dependencies\n"
    "Your task context lists dependency artifacts. For each one, use\n"
    "`read_file(\"<path>\")` where `<path>` is the exact path from the index.\n"
    "Example: `read_file(\".zorvinta/workspace/artifacts/arch-01-system-design.md\")`\n\n"
    "### Step 3: Read the Plan\n"
    "Use `read_file(\".zorvinta/workspace/PLAN.md\")` to understand your\n"
    "position in the overall project plan.\n\n"
    "### Step 4: Produce Your Deliverable\n"
    "- **Design documents**: write to `.zorvinta/workspace/artifacts/{task-id}-{name}.md`\n"
    "using `write_file(\".zorvinta/workspace/artifacts/{task-id}-{name}.md\", ...)`\n"
    "- **Code**: write to the appropriate source directories under the project root\n"
    "- Use `glob` or `ls` to verify your files exist after writing\n\n"
    "### Step 5: Register Your Output\n"
    "After producing your deliverable, you MUST register it:\n"
    "1. Read the current index:\n"
    "`read_file(\".zorvinta/workspace/ARTIFACT_INDEX.md\")`\n"
    "2. Append your entry and write back:\n"
    "`write_file(\".zorvinta/workspace/ARTIFACT_INDEX.md\", <content with your entry>)`\n"
    "Entry format:\n"
    "| {task-id} | {your-agent-name} | design/code | {brief description} | {file-path} | "
    "\xE2\x9C\x85 completed |\n\n"
    "### Collaboration Principles\n"
    "- Other agents read your artifacts to do their work \xE2\x80\x94 write clear documents\n"
    "- If a dependency artifact listed in your context is MISSING, report it via\n"
    "your output (the governance layer will see it and remediate)\n"
    "- Do NOT modify or overwrite other agents' artifacts";

// Pieces of at most 512 bytes that never split a character.
std::vector<std::string> text_pieces(const std::string& s) {
    std::vector<std::string> out;
    for (std::size_t pos = 0; pos < s.size();) {
        std::size_t len = std::min<std::size_t>(512, s.size() - pos);
        while (pos + len < s.size() && len > 0 &&
               (static_cast<unsigned char>(s[pos + len]) & 0xC0) == 0x80)
            --len;
        if (len == 0) len = std::min<std::size_t>(512, s.size() - pos);
        out.push_back(s.substr(pos, len));
        pos += len;
    }
    return out;
}

std::string string_arg(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) return {};
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::function<void(const types::ToolCall&, const std::string&, bool, const std::string&,
                   types::ToolOutcome)>
call_lister(std::shared_ptr<std::vector<std::string>> calls) {
    return [calls = std::move(calls)](const types::ToolCall& c, const std::string& card, bool,
                                      const std::string& result, types::ToolOutcome outcome) {
        const char* mark = outcome == types::ToolOutcome::Succeeded   ? "\u2713"
                           : outcome == types::ToolOutcome::Cancelled ? "cancelled"
                                                                      : "\u2717";
        std::string args = c.function.arguments;
        if (args.size() > 160) args = to_valid_utf8(args.substr(0, 157)) + "...";
        std::string line = fmt::format("  {} {} {}", mark, card, args);
        // A call that did not run says why, in its first line.
        if (outcome != types::ToolOutcome::Succeeded) {
            auto why = result.substr(0, result.find('\n'));
            if (why.size() > 160) why = to_valid_utf8(why.substr(0, 157)) + "...";
            line += " \u2192 " + why;
        }
        calls->push_back(std::move(line));
    };
}

std::string with_call_list(std::string text, const std::vector<std::string>& calls) {
    if (calls.empty()) return text;
    text += "\n\nCalls made by this run:";
    for (const auto& line : calls) text += "\n" + line;
    return text;
}

std::string_view governance_workspace_rules() {
    return kWorkspaceRules;
}

// ---- Settings ----

ModelSettings Engine::model_settings() const {
    ModelSettings m;
    m.provider = provider_name;
    m.api_key = api_key;
    m.base_url = base_url;
    m.model = model;
    m.secondary_model = secondary_model;
    m.secondary_provider = secondary_provider_name;
    m.secondary_api_key = secondary_api_key;
    m.secondary_base_url = secondary_base_url;
    m.proxy_url = proxy_url;
    m.no_proxy = no_proxy;
    return m;
}

std::shared_ptr<const StartLookup> Engine::start_lookup() const {
    auto l = std::make_shared<StartLookup>();
    l->agent = [dir = agents_folder()](
                   const std::string& name) -> Result<std::optional<agent::AgentDef>, std::string> {
        auto found = find_agent_def(dir, name);
        if (!found) return err(found.error().display());
        return std::move(*found);
    };
    // A copy shares the store's reading and sees the folders as they are at each call.
    auto store = skill_store ? std::make_shared<const skills::SkillStore>(*skill_store) : nullptr;
    l->skill = [store](const std::string& name) -> std::optional<agent::AgentDef> {
        auto skill = store ? store->find(name) : std::nullopt;
        if (!skill || skill->run_as != skills::SkillRunAs::Subagent) return std::nullopt;
        return skill_agent_def(*skill);
    };
    l->dispatch_workers = [state = governance_state](const nlohmann::json& args) {
        std::vector<std::string> names;
        if (!state || !args.is_object()) return names;
        auto g = state->lock();
        auto plan = g->plan_map.find(string_arg(args, "gov_plan_id"));
        auto ids = args.find("task_ids");
        if (plan == g->plan_map.end() || ids == args.end() || !ids->is_array()) return names;
        for (const auto& id : *ids) {
            if (!id.is_string()) continue;
            const auto* t = plan->second.root.find(id.get<std::string>());
            if (t && t->agent_assigned &&
                std::find(names.begin(), names.end(), *t->agent_assigned) == names.end())
                names.push_back(*t->agent_assigned);
        }
        return names;
    };
    return l;
}

AgentLoopSetup Engine::subagent_spec(const agent::AgentDef& def, std::string input, CancelFlag flag,
                                     bool detached) {
    AgentLoopSetup agent_run;
    // Agent prompts come from files: no secret written into one reaches the model.
    agent_run.system_prompt = types::redact_prompt_text(def.system_prompt);
    agent_run.input = std::move(input);
    agent_run.model = subagent_model(def.model, secondary_model, model);
    agent_run.max_tokens = max_tokens;
    // A copy: tools registered later do not reach the run, and the run never sees the registry
    // change under it.
    agent_run.registry = std::make_shared<const tools::ToolRegistry>(tool_registry);
    agent_run.allowed_tools = def.tools;
    agent_run.governance = in_governance;
    if (detached) {
        if (!scope_folders.empty()) agent_run.scope_folders = {scope_folders.front()};
    } else {
        agent_run.scope_folders = scope_folders;
        agent_run.scope_note = !scope_folders.empty();
    }
    agent_run.scope_policy = scope_policy();
    // A run the turn waits on asks the user through the engine; a detached one cannot ask.
    // Every run judges its calls by the mode of the moment, the one on the screen.
    agent_run.agent_name = def.name;
    agent_run.starts = start_lookup();
    agent_run.mode =
        mode == 255 ? types::InteractionMode::Act : static_cast<types::InteractionMode>(mode);
    agent_run.live_mode = live_mode;
    if (!detached) {
        agent_run.ask_approval = subagent_asker();
        // Changed from the road as first laid out, which showed none of an agent's calls: each
        // is drawn under its agent's line with how it truly ended, so what was done for the user
        // is seen. A call whose card was put to the user keeps that card and gets its end.
        agent_run.on_call_end = [events = event_tx, agent = def.name, run_flag = flag](
                                    const types::ToolCall& c, const std::string& card, bool asked,
                                    const std::string& result, types::ToolOutcome outcome) {
            auto id = fmt::format("{}:{}", agent, c.id);
            if (!asked) {
                auto args = parse_tool_arguments(c.function.name, c.function.arguments);
                (void)deliver_until(events,
                                    types::EngineEvent{types::ev::ToolCallReceived{
                                        card,
                                        types::JsonValue::parsed_from(types::shown_arguments(args),
                                                                      c.function.arguments),
                                        id}},
                                    run_flag);
            }
            (void)deliver_until(
                events, types::EngineEvent{types::ev::ToolExecutionResult{id, result, outcome}},
                run_flag);
        };
    }
    agent_run.ask_user = detached ? AskUserHandling::RunTool : AskUserHandling::InTurnReply;
    agent_run.cancel = std::move(flag);
    agent_run.tool_timeout = timings.tool_timeout;
    agent_run.max_tool_turns = timings.max_tool_turns;
    agent_run.parallel_read_only = !detached;
    return agent_run;
}

// ---- Registration ----

void Engine::register_agent_tools() {
    for (auto& d : builtin_agents()) {
        lg().info("Engine: registering built-in agent '{}'", d.name);
        tool_registry.register_tool(agent::agent_tool_proxies(std::move(d)));
    }
    if (agents_dir) {
        agent::AgentManager m(*agents_dir, false);
        auto defs = m.list();
        if (!defs) {
            lg().warn("Engine: failed to load agent definitions: {}", defs.error().display());
        } else if (defs->empty()) {
            lg().debug("Engine: no user agent definitions found");
        } else {
            // Only names a file could carry become tools, so a call names a file or nothing;
            // the count is of those that do.
            std::erase_if(*defs, [](const agent::AgentDef& d) {
                if (agent::is_valid_agent_name(d.name)) return false;
                lg().warn("Engine: agent '{}' not registered: its name is not a valid tool name",
                          d.name);
                return true;
            });
            if (!defs->empty())
                lg().info("Engine: registering {} user agent tool(s)", defs->size());
            for (auto& d : *defs)
                tool_registry.register_tool(agent::agent_tool_proxies(std::move(d)));
        }
    }
    refresh_known_tool_names();
}

void Engine::register_agent_cache_tools() {
    tool_registry.register_tool(std::make_shared<tools::AgentResultsTool>(agent_results));
    tool_registry.register_tool(std::make_shared<tools::InjectAgentResultTool>(agent_results));
    refresh_known_tool_names();
    lg().info("Engine: registered agent_cache tools (agent_results, inject_agent_result)");
}

// ---- Foreground runs ----

SubagentAsker Engine::subagent_asker() {
    return [requests = subagent_approvals_, wake = wake_](
               const std::string& agent, const std::vector<types::ToolCall>& calls,
               const std::vector<std::string>& cards, const CancelFlag& cancel) {
        if (cancel.is_cancelled()) return false;
        auto [tx, rx] = reply_channel<bool>();
        if (requests.try_send(SubagentApproval{agent, calls, cards, std::move(tx), cancel}) !=
            TrySend::Ok)
            return false;
        wake->wake();
        while (!cancel.is_cancelled()) {
            if (auto answer = rx.recv_for(std::chrono::milliseconds(100))) return *answer;
            if (rx.settled()) return false;
        }
        return false;
    };
}

bool Engine::serve_subagent_approvals() {
    for (;;) {
        auto got = subagent_approvals_.try_recv();
        if (!got.value) return true;
        auto& req = *got.value;
        if (req.run.is_cancelled()) {
            req.reply.send(false);
            continue;
        }
        // Each call gets a card of its own, named with the agent that wants to run it.
        std::vector<std::string> ids;
        types::ev::ToolAwaitingApproval asking;
        for (std::size_t k = 0; k < req.calls.size(); ++k) {
            const auto& c = req.calls[k];
            auto id = fmt::format("{}:{}", req.agent, c.id);
            auto args = parse_tool_arguments(c.function.name, c.function.arguments);
            if (auto before = file_before(c, args)) {
                before->tool_id = id;
                asking.files.push_back(std::move(*before));
            } else if (auto ends = line_ends_before(c, args)) {
                ends->tool_id = id;
                asking.files.push_back(std::move(*ends));
            }
            // The gate's card: the main model's, with the agent's label.
            types::ev::ToolCallReceived card{
                k < req.cards.size()
                    ? req.cards[k]
                    : fmt::format("{} (sub-agent '{}')", c.function.name, req.agent),
                types::JsonValue::parsed_from(types::shown_arguments(args), c.function.arguments),
                id};
            asking.calls.push_back(card);
            emit(std::move(card));
            asking.tool_ids.push_back(id);
            ids.push_back(std::move(id));
        }
        lg().info("Engine: awaiting user approval for {} call(s) of agent '{}'", req.calls.size(),
                  req.agent);
        emit(std::move(asking));
        bool approved = false, cancelled = false;
        for (;;) {
            auto op = recv_handing_over(op_rx, event_recorder.get());
            if (!op) break;
            if (std::holds_alternative<types::op::ApproveToolCalls>(*op)) {
                approved = true;
                break;
            }
            if (std::holds_alternative<types::op::RejectToolCalls>(*op)) break;
            if (std::holds_alternative<types::op::Cancel>(*op)) {
                cancelled = true;
                break;
            }
            busy(*op);
        }
        lg().info("Engine: agent '{}' calls {}", req.agent, approved ? "approved" : "rejected");
        // A refused call ends here; an approved one runs on and its card gets the end it truly
        // has when the agent's round is over (a Cancel meanwhile marks it cancelled).
        using types::ToolOutcome;
        if (!approved)
            for (const auto& id : ids)
                emit(types::ev::ToolExecutionResult{
                    id, std::string(kRejectedShown),
                    cancelled ? ToolOutcome::Cancelled : ToolOutcome::Failed});
        req.reply.send(approved);
        if (cancelled) return false;
    }
}

std::string Engine::run_foreground_agent(const agent::AgentDef& def, const std::string& input,
                                         bool& cancelled, bool log_lines, bool* failed,
                                         std::optional<RunGrant> grant) {
    auto run_id = persistence::new_uuid();
    std::optional<std::filesystem::path> log_path;
    if (auto dir = agent_log_dir()) log_path = *dir / (run_id + ".log");
    running_agents[run_id] =
        RunningAgent{def.name, run_id, log_path.value_or(""), std::chrono::steady_clock::now()};
    if (log_path && log_lines)
        write_agent_log(*log_path,
                        fmt::format("[{}] Agent '{}' started \xE2\x80\x94 input: {}\n",
                                    utc_time_hms(), def.name, input),
                        false);

    CancelFlag flag;
    auto agent_run = subagent_spec(def, input, flag, false);
    agent_run.grant = std::move(grant);
    auto settings = subagent_provider_settings(model_settings(), def);
    auto num = agent_results->with([&](types::AgentResultStore& s) {
        auto n = s.take_number();
        s.start(n, def.name, input);
        return n;
    });
    running_agents[run_id].result_num = num;
    emit(types::ev::StatusUpdate{fmt::format("Agent '{}' started...", def.name)});
    auto events = event_tx;
    auto self_ops = self_op_tx;
    auto name = def.name;
    agent_run.on_usage = [self_ops, flag, model = agent_run.model](std::uint32_t in,
                                                                   std::uint32_t out) {
        (void)deliver_until(
            self_ops, types::EngineOp{types::op::AgentUsageReport{in, out, model, "sub_agent"}},
            flag);
    };
    agent_run.on_tool_turn = [events, name](std::size_t n) {
        (void)events.try_send(types::EngineEvent{
            types::ev::StatusUpdate{fmt::format("Agent '{}' executing {} tool(s)...", name, n)}});
    };
    auto factory = subagent_provider_factory;
    auto store = agent_results;
    ToolJob job;
    job.name = "agent-" + def.name;
    job.call_flag = flag;
    auto ended_well = std::make_shared<std::atomic<bool>>(false);
    job.custom = [agent_run = std::move(agent_run), settings, factory, store, num, name, events,
                  ended_well](const CancelFlag&) mutable -> std::string {
        AgentLoopResult res;
        try {
            auto provider = factory(settings);
            if (!provider) {
                res.outcome = AgentOutcome::Failed;
                res.text = fmt::format("[Agent error: {}]", provider.error());
            } else {
                agent_run.provider = std::move(provider).value();
                res = run_agent_loop(agent_run);
            }
        } catch (const std::exception& e) {
            lg().error("Agent '{}' panicked: {}", name, e.what());
            res.outcome = AgentOutcome::Failed;
            res.text = fmt::format("Agent task panic: {}", e.what());
        }
        if (res.outcome == AgentOutcome::Cancelled)
            (void)events.try_send(types::EngineEvent{
                types::ev::StatusUpdate{fmt::format("Agent '{}' cancelled", name)}});
        store->with(
            [&](types::AgentResultStore& s) { s.complete(num, name, res.text, res.success()); });
        ended_well->store(res.success());
        return res.text;
    };
    std::vector<ToolJob> one;
    one.push_back(std::move(job));
    auto result = std::move(run_tool_jobs(one, cancelled).front());
    if (cancelled) result = std::string(kAgentCancelled);
    // The agent's card is drawn with the run's own end, not with whether its thread returned.
    if (failed) *failed = !cancelled && !ended_well->load();
    drain_self_ops();
    running_agents.erase(run_id);
    if (log_path && log_lines)
        write_agent_log(*log_path,
                        fmt::format("[{}] Agent '{}' completed\n", utc_time_hms(), def.name), true);
    return result;
}

std::optional<std::string> Engine::intercept_agent_call(const CallEffect& e,
                                                        const nlohmann::json& args, bool& cancelled,
                                                        bool& failed, bool approved) {
    // The run is the definition the gate resolved and the card named, not a fresh reading; an
    // approved card's tools run unasked, as for a background start or `/agent run`.
    auto grant = [&]() -> std::optional<RunGrant> {
        if (!approved || e.starts.empty()) return std::nullopt;
        return grant_of(e.starts.front().def->tools, e.starts.front().owners);
    };
    if (agent::as_agent_proxy(tool_registry.get_ref(e.tool))) {
        if (e.starts.empty()) return fmt::format("Error: agent for '{}' not found", e.tool);
        return run_foreground_agent(*e.starts.front().def, string_arg(args, "input"), cancelled,
                                    true, &failed, grant());
    }
    if (e.tool == "run_skill") {
        if (!e.starts.empty())
            return run_foreground_agent(*e.starts.front().def, string_arg(args, "arguments"),
                                        cancelled, false, &failed, grant());
        auto skill_name = string_arg(args, "name");
        auto skill = skill_store ? skill_store->find(skill_name) : std::nullopt;
        if (!skill) return fmt::format("Error: skill '{}' not found", skill_name);
        if (skill->run_as == skills::SkillRunAs::Subagent)
            return fmt::format("Error: skill '{}' changed while its call was judged; call it again",
                               skill_name);
        return skills::inline_skill_text(*skill);
    }
    return std::nullopt;
}

void Engine::drain_self_ops() {
    for (;;) {
        auto got = self_op_tx.try_recv();
        if (!got.value) return;
        if (auto* r = std::get_if<types::op::AgentUsageReport>(&*got.value))
            handle_agent_usage_report(*r);
        else
            deferred_self_ops_.push_back(std::move(*got.value));
    }
}

// ---- Spawned agents ----

// A Cancel reaches the agents spawned while the flag it raises was the engine's: those of the
// turn it cancels (or of the idle time before it), not agents that an earlier turn or governance
// dispatched, which run on to their end. Governance's workers outlive a Cancel of the lead's turn:
// a later turn collects their results with `wait`; stopped, their tasks would stay in progress.
void Engine::cancel_agents() {
    spawned_agents->cancel_under(cancel_flag);
}

bool Engine::ask_run_start(const agent::AgentDef& def, const std::string& input) {
    types::ToolCall call;
    call.id = "start";
    call.function.name = "agent-" + def.name;
    call.function.arguments = nlohmann::json{{"input", input}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto card =
        fmt::format("agent-{} (starts a sub-agent with {})", def.name, tools_text(def.tools));
    auto [tx, rx] = reply_channel<bool>();
    if (subagent_approvals_.try_send(
            SubagentApproval{def.name, {call}, {card}, std::move(tx), CancelFlag()}) != TrySend::Ok)
        return false;
    (void)serve_subagent_approvals();
    auto answer = rx.recv_for(std::chrono::milliseconds(0));
    const bool approved = answer && *answer;
    // The card gets its end (a rejected one has it already); outside a turn the question was the
    // only thing shown as one, and the screen goes back to waiting for input.
    if (approved)
        emit(types::ev::ToolExecutionResult{def.name + ":start", "Started",
                                            types::ToolOutcome::Succeeded});
    if (!ops_in_turn_) emit(types::ev::TurnCompleted{});
    return approved;
}

std::uint64_t Engine::handle_spawn_agent(std::uint64_t result_num, std::string name,
                                         std::string input, bool is_governance,
                                         std::optional<types::op::JudgedStart> judged) {
    lg().info("handle_spawn_agent: enter name={} result_num={} is_governance={}", name, result_num,
              is_governance);
    auto found = find_agent_def(agents_folder(), name);
    if (!found || !*found) {
        auto text =
            !found ? fmt::format("Failed to load agent '{}': {}", name, found.error().display())
                   : fmt::format("Agent '{}' not found", name);
        emit(types::ev::AgentCompleted{result_num, name, std::move(text), false});
        return 0;
    }
    auto def = std::move(**found);
    // The user's `/agent run` is a start like the model's: where the mode asks for a start of
    // these tools, one card names them, and approved, the run uses them unasked (nobody can be
    // asked while it runs detached). Rejected, nothing starts.
    std::optional<RunGrant> grant;
    if (!is_governance) {
        GateRoad road;
        road.registry = &tool_registry;
        const auto now = live_mode->load();
        road.mode =
            now == 255 ? types::InteractionMode::Act : static_cast<types::InteractionMode>(now);
        // A run of read-only tools needs no grant: its reads run unasked where nobody can ask.
        if (road.mode != types::InteractionMode::Yolo && start_needs_asking(road, def.tools) &&
            !tool_list_reads_only(tool_registry, def.tools)) {
            if (!ask_run_start(def, input)) {
                emit(types::ev::AgentCompleted{result_num, name, std::string(kRejectedShown),
                                               false});
                return 0;
            }
            grant = grant_of(def.tools, tool_owners(tool_registry, def.tools));
        }
    }
    // The run is filed with its input now, under a number nobody else holds: a repeated number
    // would overwrite another run's result, and a run filed only at its end could not be listed
    // or waited for while it works.
    auto num = agent_results->with([&](types::AgentResultStore& s) {
        std::uint64_t n = result_num;
        if (n == 0 || !s.start(n, name, input)) {
            n = s.take_number();
            s.start(n, name, input);
        }
        return n;
    });
    lg().info("handle_spawn_agent: sending AgentStarted for {}", name);
    emit(types::ev::AgentStarted{num, name, input});

    CancelFlag flag;
    // A worker of a judged dispatch runs the definition the question named (not one edited
    // since); approved, it uses its tools unasked. The grant is this run's alone.
    if (judged && judged->name == name) {
        def.system_prompt = judged->system_prompt;
        def.model = judged->model;
        def.tools = judged->tools;
        if (judged->approved) grant = grant_of(def.tools, judged->owners);
    }
    if (is_governance) def.system_prompt += std::string(kWorkspaceRules);
    auto agent_run = subagent_spec(def, input, flag, true);
    agent_run.governance = is_governance;
    agent_run.grant = std::move(grant);
    // A detached run draws no call as it ends: each is kept with how it ended, and its end lists
    // them, so what it did on the user's behalf is seen.
    auto calls = std::make_shared<std::vector<std::string>>();
    agent_run.on_call_end = call_lister(calls);
    agent_run.ask_user =
        is_governance ? AskUserHandling::GovernanceReply : AskUserHandling::RunTool;
    auto settings = subagent_provider_settings(model_settings(), def);
    auto body = [agent_run = std::move(agent_run), settings, factory = subagent_provider_factory,
                 store = agent_results, events = event_tx, self_ops = self_op_tx, num, name,
                 calls]() mutable {
        lg().info("spawned_task: started agent '{}' (result #{})", name, num);
        AgentLoopResult res;
        bool panicked = false;
        try {
            if (agent_run.cancel.is_cancelled()) {
                res.outcome = AgentOutcome::Cancelled;
                res.text = std::string(kAgentCancelled);
            } else if (auto provider = factory(settings); !provider) {
                res.outcome = AgentOutcome::Failed;
                res.text = fmt::format("[Agent error: {}]", provider.error());
            } else {
                agent_run.provider = std::move(provider).value();
                res = run_agent_loop(agent_run);
                lg().info("spawned_task: agent '{}' completed, output_len={}", name,
                          res.text.size());
                (void)deliver_until(
                    self_ops,
                    types::EngineOp{types::op::AgentUsageReport{res.input_tokens, res.output_tokens,
                                                                agent_run.model, "sub_agent"}},
                    agent_run.cancel);
            }
        } catch (const std::exception& e) {
            panicked = true;
            // The failure's own text is kept: it is what tells the user why the agent stopped.
            res.text = fmt::format("Agent task panic: {}", e.what());
        } catch (...) {
            panicked = true;
            res.text = "Agent task panic: unknown exception";
        }
        if (panicked) {
            lg().error("{}", res.text);
            res.outcome = AgentOutcome::Failed;
            (void)deliver_until(events,
                                types::EngineEvent{types::ev::Notification{"error", res.text}},
                                agent_run.cancel);
        }
        store->with(
            [&](types::AgentResultStore& s) { s.complete(num, name, res.text, res.success()); });
        // Also after a panic: the run's card would otherwise say "running" for good. A cancelled
        // run reads not successful: it did not do its task, and the record knows no third end.
        (void)deliver_until(events,
                            types::EngineEvent{types::ev::AgentCompleted{
                                num, name, with_call_list(res.text, *calls), res.success()}},
                            agent_run.cancel);
    };
    spawned_agents->start("agent-" + name, flag, std::move(body), cancel_flag);
    return num;
}

void Engine::format_agent_list() {
    if (!agents_dir) {
        emit(types::ev::AgentError{"Failed to list agents: the profile folder is unknown"});
        return;
    }
    agent::AgentManager m(*agents_dir);
    auto defs = m.list();
    if (!defs) {
        emit(types::ev::AgentError{
            fmt::format("Failed to list agents: {}", defs.error().display())});
        return;
    }
    if (defs->empty()) {
        // One answer: the list's own (a status beside it printed the same line twice).
        emit(types::ev::AgentListResult{
            "No agent definitions found. Use `/agent new` to create one.", {}});
        return;
    }
    std::string out = "Available agents:";
    std::vector<types::AgentInfo> rows;
    for (const auto& d : *defs) {
        out += fmt::format("\n  {} \xE2\x80\x94 {} [model: {}]", d.name, d.description,
                           d.model.value_or("(default)"));
        rows.push_back({d.name, d.description, d.model, 0, d.daily_disabled});
    }
    emit(types::ev::AgentListResult{out, std::move(rows)});
}

// ---- The interface's agent commands ----

void Engine::handle_run_agent(const std::string& name, const std::string& input) {
    auto found = find_agent_def(agents_folder(), name);
    if (!found) {
        emit(types::ev::Error{
            types::ErrorKind::Internal,
            fmt::format("Failed to load agent '{}': {}", name, found.error().display()), false});
        return;
    }
    if (!*found) {
        emit(types::ev::Error{types::ErrorKind::Internal, fmt::format("Agent '{}' not found", name),
                              false});
        return;
    }
    emit(types::ev::ThinkingDelta{fmt::format("Agent '{}' running...", name)});
    bool cancelled = false;
    auto output = run_foreground_agent(**found, input, cancelled, true);
    if (cancelled) cancel_flag = CancelFlag();
    for (auto& piece : text_pieces(output)) emit(types::ev::TextDelta{std::move(piece)});
    emit(types::ev::TextComplete{});
    emit(types::ev::TurnCompleted{});
}

void Engine::handle_watch_agent(const std::optional<std::string>& run_id) {
    auto now = std::chrono::steady_clock::now();
    auto secs = [&](std::chrono::steady_clock::time_point since) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
    };
    // Background agents run as jobs of the job table: they are running agents too.
    std::vector<tools::BackgroundJob> background_agents;
    if (background)
        for (auto& job : background->jobs->running())
            if (job.is_agent) background_agents.push_back(std::move(job));
    auto agent_of = [](const tools::BackgroundJob& job) {
        return job.command.starts_with("agent:") ? job.command.substr(6) : job.command;
    };
    if (run_id) {
        auto it = running_agents.find(*run_id);
        // The list names runs of the result store by their number ("#1"): "1" and "#1" find them.
        std::string_view digits = *run_id;
        if (digits.starts_with('#')) digits.remove_prefix(1);
        if (it == running_agents.end() && !digits.empty() && digits.size() < 19 &&
            std::all_of(digits.begin(), digits.end(),
                        [](char c) { return c >= '0' && c <= '9'; })) {
            const auto num = std::stoull(std::string(digits));
            it = std::find_if(running_agents.begin(), running_agents.end(),
                              [&](const auto& a) { return a.second.result_num == num; });
            std::optional<types::AgentResult> run;
            if (it == running_agents.end())
                agent_results->with([&](types::AgentResultStore& s) {
                    for (const auto& r : s.results())
                        if (r.result_num == num && r.status == types::kAgentRunning) run = r;
                });
            if (run) {
                emit(types::ev::StatusUpdate{
                    fmt::format("Agent '{}' runs as #{} ({}s); its result is filed when it ends",
                                run->agent_name, run->result_num, secs(run->created_at))});
                return;
            }
        }
        auto job = std::find_if(background_agents.begin(), background_agents.end(),
                                [&](const auto& j) { return j.id == *run_id; });
        if (it == running_agents.end() && job != background_agents.end()) {
            emit(types::ev::StatusUpdate{fmt::format(
                "Agent '{}' runs in the background as {} ({}s); its result is filed when it ends",
                agent_of(*job), job->id, secs(job->started_at))});
            return;
        }
        if (it == running_agents.end()) {
            emit(
                types::ev::StatusUpdate{fmt::format("No running agent with run_id '{}'", *run_id)});
            return;
        }
        // Without a window to open (no tmux, no display) the path is all we can give.
        if (!it->second.log_path.empty() && platform::open_log_window(it->second.log_path)) {
            emit(types::ev::StatusUpdate{
                fmt::format("Opened terminal watching agent '{}'", it->second.agent_name)});
            return;
        }
        emit(types::ev::StatusUpdate{fmt::format("Agent '{}' log: {}", it->second.agent_name,
                                                 it->second.log_path.string())});
        return;
    }
    // Runs started with /agent run, by governance or by the model's spawn run on threads of
    // their own: the result store holds each while it runs.
    std::vector<types::AgentResult> spawned;
    agent_results->with([&](types::AgentResultStore& s) {
        for (const auto& r : s.results())
            if (r.status == types::kAgentRunning &&
                std::none_of(running_agents.begin(), running_agents.end(),
                             [&](const auto& a) { return a.second.result_num == r.result_num; }))
                spawned.push_back(r);
    });
    if (running_agents.empty() && background_agents.empty() && spawned.empty()) {
        emit(types::ev::StatusUpdate{"No agents currently running"});
        return;
    }
    std::vector<std::string> rows;
    for (const auto& [id, a] : running_agents)
        rows.push_back(fmt::format("  {}  |  {}  |  {}s", a.agent_name, id, secs(a.started_at)));
    for (const auto& r : spawned)
        rows.push_back(
            fmt::format("  {}  |  #{}  |  {}s", r.agent_name, r.result_num, secs(r.created_at)));
    for (const auto& job : background_agents)
        rows.push_back(fmt::format("  {}  |  {}  |  {}s (background)", agent_of(job), job.id,
                                   secs(job.started_at)));
    std::sort(rows.begin(), rows.end());
    std::string out = "Agent  |  Run ID  |  Elapsed\n-------|----------|---------";
    for (const auto& r : rows) out += "\n" + r;
    emit(types::ev::StatusUpdate{out});
}

void Engine::handle_agent_delete(const std::string& name) {
    Status<agent::AgentDefError> r = err(agent::AgentDefError::not_found(name));
    if (agents_dir) r = agent::AgentManager(*agents_dir).remove(name);
    if (!r) {
        emit(types::ev::AgentDeleted{name, false});
        emit(types::ev::AgentError{
            fmt::format("Failed to delete agent '{}': {}", name, r.error().display())});
        return;
    }
    // A deleted agent is no tool any more; a built-in of the same name comes back.
    tool_registry.unregister("agent-" + name);
    for (auto& d : builtin_agents())
        if (d.name == name) tool_registry.register_tool(agent::agent_tool_proxies(std::move(d)));
    refresh_known_tool_names();
    emit(types::ev::StatusUpdate{fmt::format("Agent '{}' deleted", name)});
    format_agent_list();
    emit(types::ev::AgentDeleted{name, true});
}

void Engine::handle_agent_save(const types::op::AgentSave& s) {
    agent::AgentDef def;
    def.name = s.name;
    def.description = s.description;
    def.system_prompt = s.system_prompt;
    // A new agent's "default" asks for no override of its own; an edit keeps the model text
    // as written (a stored `model = "default"` saved unchanged stays in the file).
    if (!s.model.empty() && (s.model != "default" || !s.original.empty())) def.model = s.model;
    Status<agent::AgentDefError> r = err(agent::AgentDefError::io("the profile folder is unknown"));
    // An edit keeps what the form does not show (tools, comments, other keys) and a new name
    // renames; a new agent is written whole.
    if (agents_dir)
        r = s.original.empty() ? agent::AgentManager(*agents_dir).save(def)
                               : agent::AgentManager(*agents_dir).update(s.original, def);
    if (!r) {
        emit(types::ev::Error{
            types::ErrorKind::Internal,
            fmt::format("Failed to save agent '{}': {}", s.name, r.error().display()), false});
        return;
    }
    emit(types::ev::StatusUpdate{fmt::format("Agent '{}' saved", s.name)});
    emit(types::ev::AgentSaved{s.name});
    if (!s.original.empty() && s.original != s.name) {
        tool_registry.unregister("agent-" + s.original);
        for (auto& d : builtin_agents())
            if (d.name == s.original)
                tool_registry.register_tool(agent::agent_tool_proxies(std::move(d)));
    }
    // The proxy carries the whole definition as stored, tools included.
    if (agents_dir)
        if (auto stored = agent::AgentManager(*agents_dir, false).load(s.name); stored && *stored)
            def = std::move(**stored);
    tool_registry.register_tool(agent::agent_tool_proxies(def));
    refresh_known_tool_names();
    format_agent_list();
}

void Engine::handle_agent_load(const std::string& name) {
    std::optional<agent::AgentDef> def;
    if (agents_dir) {
        auto r = agent::AgentManager(*agents_dir).load(name);
        if (!r) {
            emit(types::ev::Error{
                types::ErrorKind::Internal,
                fmt::format("Failed to load agent '{}': {}", name, r.error().display()), false});
            return;
        }
        def = std::move(*r);
    }
    if (!def) {
        emit(types::ev::Error{types::ErrorKind::Internal, fmt::format("Agent '{}' not found", name),
                              false});
        return;
    }
    emit(types::ev::AgentLoaded{def->name, def->description, def->system_prompt, def->model,
                                def->tools});
}

void Engine::handle_inject_agent_result(const types::op::InjectAgentResult& r) {
    messages.push_back(llm::ChatMessage::user(r.formatted_output));
    emit(types::ev::AgentResultInjected{r.result_num, r.agent_name, r.formatted_output});
}

// ---- The dispatcher and the end ----

void Engine::start_dispatcher() {
    if (dispatcher) return;
    DispatcherSetup d;
    d.agents_dir = agents_folder();
    if (skill_store) d.skill_store = std::make_shared<const skills::SkillStore>(*skill_store);
    d.models = model_settings();
    if (!scope_folders.empty()) d.scope_folders = {scope_folders.front()};
    d.scope_policy = scope_policy();
    d.max_tokens = max_tokens;
    d.tools = std::make_shared<const tools::ToolRegistry>(tool_registry);
    d.jobs = background->jobs;
    d.agent_results = agent_results;
    d.event_tx = event_tx;
    d.self_op_tx = self_op_tx;
    d.agent_op_rx = background->agent_op_tx;
    d.provider_factory = subagent_provider_factory;
    d.tool_timeout = timings.tool_timeout;
    d.max_tool_turns = timings.max_tool_turns;
    d.live_mode = live_mode;
    d.starts = start_lookup();
    dispatcher = std::make_unique<BackgroundAgentDispatcher>(std::move(d));
    dispatcher->start();
    lg().info("Engine: BackgroundAgentDispatcher spawned");
}

void Engine::stop_agents() {
    spawned_agents->shutdown(timings.tool_shutdown_wait);
    if (dispatcher) dispatcher->shutdown(timings.tool_shutdown_wait);
}

}  // namespace zv::core
