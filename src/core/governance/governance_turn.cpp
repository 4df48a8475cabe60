// The governance turn: the model as project lead is called in rounds under the governance system
// prompt; each round's answer is streamed as governance events while the command channel is
// watched, and its tool calls run one after another, with ask_user answered by the user and the
// current plan saved and shown after every govern_* call.
#include <fmt/format.h>

// As in the normal turn: a variant member of the inlined fixed stream is not really
// uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "core/conversation/history.hpp"
#include "core/engine.hpp"
#include "core/engine_log.hpp"
#include "core/event_recorder.hpp"
#include "core/prompts.hpp"
#include "core/turn/offered_tools.hpp"
#include "core/turn/stream_pump.hpp"
#include "core/turn/tool_args.hpp"
#include "governance/state.hpp"
#include "persistence/timestamp.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"
#include "tools/judged_start.hpp"
#include "tools/paths.hpp"
#include "types/debug.hpp"
#include "types/shown_arguments.hpp"

namespace zv::core {
namespace {

namespace ev = types::ev;
using types::InteractionMode;

std::uint64_t ms_since(std::chrono::steady_clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
            .count());
}

std::string answer_text(const types::AskUserAnswer& answer,
                        const std::vector<std::string>& choices) {
    return std::visit(
        [&](const auto& a) -> std::string {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, types::answer::Text>) {
                return a.value.empty() ? "User did not answer the question."
                                       : "User answered: " + a.value;
            } else if constexpr (std::is_same_v<A, types::answer::Confirm>) {
                return a.value ? "User confirmed: Yes" : "User confirmed: No";
            } else {
                auto text = fmt::format("User chose: {} (option {}/{})", a.label, a.index + 1,
                                        choices.size());
                if (a.index < choices.size() && choices[a.index] != a.label)
                    text += fmt::format(" [label field: \"{}\"]", a.label);
                return text;
            }
        },
        answer);
}

// The model's answer when the user says no to a call on the governance screen.
constexpr std::string_view kGovernanceRejected =
    "User rejected this tool call. Do NOT attempt alternative approaches or suggest "
    "workarounds.";

// A call asked about on the governance screen is shown whole in its question, which wraps it
// over as many rows as it takes: a call longer than this is refused rather than asked.
constexpr std::size_t kGovernanceQuestionLimit = 600;

std::string governance_question_text(const nlohmann::json& args) {
    return types::shown_arguments(args).dump(-1, ' ', false,
                                             nlohmann::json::error_handler_t::replace);
}

}  // namespace

struct Engine::GovTurn {
    std::string id;
    std::vector<llm::ToolDefinition> tools;
    std::unordered_set<std::string> offered;
    std::optional<std::string> scope_text;
    std::optional<std::string> project_text;
    std::uint32_t rounds = 0;
    std::uint32_t retries = 0;  // of the model call that failed last
    // Leaving the mode while the answer streams: the screen has already gone, so the turn is
    // cancelled and the switch is carried out once it has ended.
    std::optional<types::InteractionMode> leave_to;
};

void Engine::handle_governance_submit(const std::string& content) {
    // The prompt may hold anything the user pasted: only its length goes to the log.
    lg().info("Governance: handle_governance_submit called, content_len={}", content.size());
    if (!in_governance) restore_governance_session();
    messages.push_back(llm::ChatMessage::user(content));
    ++turn_seq;
    persist_turn("user", content, std::nullopt, std::nullopt, "governance");
    GovTurn t;
    t.id = persistence::new_uuid();
    emit(ev::GovernanceTurnStarted{t.id, content});
    t.tools = governance_tool_definitions();
    for (const auto& d : t.tools) t.offered.insert(d.name);
    if (auto s = perception_scope_prompt(); !s.empty()) t.scope_text = std::move(s);
    auto m = mode == 255 ? InteractionMode::Act : static_cast<InteractionMode>(mode);
    t.project_text = build_project_context_prompt(
        "", m, plan, skill_store ? skill_store->index_all() : std::string(),
        scope_folders.empty() ? std::filesystem::path(".") : scope_folders.front());
    cancel_flag = CancelFlag();
    for (;;) {
        if (auto status = governance_round(t)) {
            emit(ev::GovernanceTurnComplete{t.id, *status});
            break;
        }
    }
    serve_governance_requests();
    if (t.leave_to) handle_set_mode(*t.leave_to);
}

void Engine::serve_during_governance_turn(types::EngineOp op) {
    if (auto* s = std::get_if<types::op::SpawnAgent>(&op)) {
        lg().info("Governance: spawning agent '{}' (result #{})", s->name, s->result_num);
        start_agent_run(*s, true);
    } else if (auto* c = std::get_if<types::op::AgentGovernanceCreated>(&op)) {
        handle_agent_governance_created(c->name);
    } else if (std::holds_alternative<types::op::AskUserResponse>(op)) {
        lg().warn("Governance: wait_for_governance_ask_user_response consumed unexpected op: {}",
                  types::kind_name(op));
    } else {
        // Any other command is answered "busy", as during a chat turn, rather than dropped
        // without a word: the interface then tells the user to try again after the turn.
        busy(op);
    }
}

std::optional<std::string> Engine::governance_round(GovTurn& t) {
    const auto r = t.rounds++;
    lg().debug("Governance: tool round {}/{}", r + 1, timings.max_governance_rounds);
    if (r > 0) lg().info("Governance: starting round {} of tool loop", r);

    std::uint64_t used = 0;
    for (const auto& msg : messages) used += msg.estimate_tokens();
    double pct = context_window == 0 ? 0.0 : 100.0 * static_cast<double>(used) / context_window;
    if (!(pct < context_compact_threshold * 100)) {
        lg().info("Governance: context {:.1f}%% ({} / {} tokens), running minor GC on gov_messages",
                  pct, used, context_window);
        run_minor_gc(messages, context_young_rounds);
    }

    std::vector<llm::ToolDefinition> agents;
    for (const auto& d : t.tools)
        if (d.name.starts_with("agent-")) agents.push_back(d);
    llm::ChatRequest req;
    req.model = model;
    req.messages = messages.shared();
    if (!t.tools.empty()) req.tools = t.tools;
    req.system_prompt = build_governance_system_prompt(agents);
    req.scope_prompt = t.scope_text;
    req.context_prompt = t.project_text;
    req.max_tokens = max_tokens;
    req.stream = true;

    std::string text, thinking;
    bool thinking_open = false, tool_seen = false, stream_failed = false;
    std::map<std::uint64_t, PartialToolCall> fragments;
    const auto started = std::chrono::steady_clock::now();
    auto close_thinking = [&] {
        if (!thinking_open) return;
        thinking_open = false;
        emit(ev::GovernanceThinkingComplete{t.id, ms_since(started)});
    };
    {
        StreamPump pump(provider, std::move(req), cancel_flag, &pump_thread_);
        WakeOn wake_on_stream(pump.channel(), wake_);
        for (;;) {
            auto ticket = wake_->ticket();
            // Commands first, so those already queued are taken before the next item. A closed
            // command channel is the program ending, as a Shutdown is: the answer is not awaited.
            {
                auto op = op_rx.try_recv();
                if (op.status == RecvStatus::Closed || op.value) {
                    if (op.value)
                        if (auto* m = std::get_if<types::op::SetMode>(&*op.value);
                            m && m->mode != InteractionMode::Governance)
                            t.leave_to = m->mode;
                    if (!op.value || t.leave_to || stops_turn(*op.value)) {
                        lg().info("Governance: cancel received, stopping stream");
                        cancel_flag.cancel();
                        cancel_flag = CancelFlag();
                        close_thinking();
                        emit(ev::GovernanceTextComplete{});
                        return "cancelled";
                    }
                    serve_during_governance_turn(std::move(*op.value));
                    continue;
                }
            }
            auto got = pump.channel().try_recv();
            if (got.status == RecvStatus::Timeout) {
                nap(ticket);
                continue;
            }
            if (got.status == RecvStatus::Closed) break;
            auto& pi = *got.value;
            if (pi.kind == PumpItem::Kind::CreateFailed) {
                lg().error("Governance LLM error: {}", pi.error->to_string());
                close_thinking();
                return retry_governance_round(t, *pi.error);
            }
            auto& item = *pi.item;
            if (!item.ok()) {
                lg().error("Governance stream error: {}", item.error().to_string());
                stream_failed = true;
                break;
            }
            auto& e = item.value();
            if (auto* d = std::get_if<llm::TextDelta>(&e)) {
                close_thinking();
                text += d->text;
                emit(ev::GovernanceTextDelta{d->text});
            } else if (auto* tc = std::get_if<llm::ToolCallDelta>(&e)) {
                tool_seen = true;
                close_thinking();
                auto& f = fragments[tc->index];
                if (tc->id) f.id = tc->id;
                if (tc->name) f.name = tc->name;
                f.arguments += tc->arguments;
            } else if (auto* th = std::get_if<llm::ThinkingDelta>(&e)) {
                thinking_open = true;
                thinking += th->text;
                emit(ev::GovernanceThinkingDelta{th->text, t.id});
            } else if (auto* u = std::get_if<llm::Usage>(&e)) {
                record_usage(UsageScenario::MainChat, model, u->input_tokens, u->output_tokens);
            } else {
                break;  // Done
            }
        }
    }
    close_thinking();
    t.retries = 0;
    if (!text.empty() || tool_seen) {
        auto a = llm::ChatMessage::assistant(text);
        if (!thinking.empty()) a.reasoning_content = thinking;
        messages.push_back(std::move(a));
    }
    emit(ev::GovernanceTextComplete{});

    // A broken stream's calls are dropped: their arguments may be cut short, and a cut call would
    // be judged (and, where governance runs it unasked, run) as something the model never meant.
    auto calls = tool_seen && !stream_failed ? finalize_tool_calls(fragments)
                                             : std::vector<types::ToolCall>{};
    if (calls.empty()) {
        // A broken stream's text is kept, but the turn says it did not finish well.
        ++turn_seq;
        persist_turn("assistant", text.empty() ? "[No text response]" : text, std::nullopt,
                     std::nullopt, "governance");
        return stream_failed ? "error" : "completed";
    }
    if (!run_governance_tool_calls(t, calls)) return "cancelled";
    if (t.rounds >= timings.max_governance_rounds) {
        lg().warn("Governance: max tool turns ({}) reached", timings.max_governance_rounds);
        governance_system_line(
            fmt::format("The governance turn stopped after {} rounds of tool calls.",
                        timings.max_governance_rounds));
        return "completed";
    }
    return std::nullopt;
}

std::optional<std::string> Engine::retry_governance_round(GovTurn& t, const llm::LlmError& e) {
    using K = llm::LlmError::Kind;
    // As on the chat screen: a failure of the service or the network is tried again, counting
    // down on this screen; one that another try cannot mend is said, and the turn ends.
    const bool again = e.kind == K::Http || e.kind == K::Sse || e.kind == K::UnexpectedEnd ||
                       e.kind == K::RateLimited || (e.kind == K::Api && e.status >= 500);
    const auto& delays = timings.retry_delays;
    if (!again || t.retries >= delays.size()) {
        lg().info("Governance: LLM call failed at round {}, will send error turnComplete",
                  t.rounds);
        emit(ev::StatusUpdate{fmt::format("Error: {}", e.to_string())});
        return "error";
    }
    const auto attempt = ++t.retries;
    --t.rounds;  // the round is asked again, not counted twice
    // One line in the session's transcript (each status there is a line of its own).
    const auto secs = std::chrono::ceil<std::chrono::seconds>(delays[attempt - 1]).count();
    emit(ev::StatusUpdate{fmt::format("Provider error: {}; retrying in {}s (attempt #{}/{})",
                                      e.to_string(), secs, attempt, delays.size())});
    if (!wait_ops_for(delays[attempt - 1])) {
        cancel_flag = CancelFlag();
        return "cancelled";
    }
    return std::nullopt;
}

GateRoad Engine::governance_lead_road(const ScopePolicy& policy, const StartLookup* starts) const {
    GateRoad road;
    road.registry = &tool_registry;
    road.mode = InteractionMode::Governance;
    // The lead starts its agents through govern_dispatch only: an agent's tool or a skill that
    // runs as a sub-agent is refused on its card, never drawn as a start that does not happen.
    road.no_starts = std::string(
        "Error: the governance lead starts no sub-agent itself; dispatch a task with "
        "govern_dispatch");
    road.policy = &policy;
    if (!scope_folders.empty()) road.base = scope_folders.front();
    road.starts = starts;
    return road;
}

bool Engine::run_governance_tool_calls(GovTurn& t, const std::vector<types::ToolCall>& calls) {
    if (!messages.empty() && messages.back().role == llm::ChatRole::Assistant)
        messages.edit_back([&](llm::ChatMessage& m) { m.tool_calls = calls; });
    const auto text = messages.empty() ? std::string() : messages.back().content;
    auto json = types::tool_calls_to_json(calls);
    auto content = text.empty() ? fmt::format("[Tool calls were made: {}]", json)
                                : fmt::format("{}\n[Tool calls: {}]", text, json);
    ++turn_seq;
    persist_turn("assistant", content, json, std::nullopt, "governance");
    bool cancelled = false;
    for (const auto& call : calls) {
        if (cancelled) {
            // Every call of the answer gets a result, so the history stays a valid request.
            messages.push_back(llm::ChatMessage::tool(call.id, "cancelled"));
            ++turn_seq;
            persist_turn("tool",
                         nlohmann::json{{"name", call.function.name},
                                        {"result", "cancelled"},
                                        {"tool_call_id", call.id}}
                             .dump(),
                         std::nullopt, std::nullopt, "governance");
            continue;
        }
        execute_governance_tool_call(t, call, cancelled);
    }
    return !cancelled;
}

void Engine::execute_governance_tool_call(GovTurn& t, const types::ToolCall& call,
                                          bool& cancelled) {
    const auto& name = call.function.name;
    auto read = read_tool_arguments(name, call.function.arguments);
    auto args = std::move(read.args);
    // The one gate, as on every other road: the effect resolved once and judged in Governance
    // mode; what it wants consent for is asked on this screen.
    auto policy = scope_policy();
    const auto starts = start_lookup();
    const auto road = governance_lead_road(policy, starts.get());
    const auto& base = road.base;
    std::optional<CallEffect> effect;
    if (name != "ask_user" && t.offered.count(name)) {
        default_search_path_to_scope(name, args, scope_folders);
        resolve_path_args(args, base);
        effect = resolve_call(road, name, std::move(args));
    }
    emit(ev::GovernanceToolCallStart{
        t.id, effect ? effect->card_name : name,
        types::JsonValue::parsed_from(effect ? effect->args : args, call.function.arguments)});
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t touches_before = 0;
    if (governance_state) touches_before = governance_state->lock()->touches;
    bool failed = false;
    std::string result;
    if (read.fault) {
        failed = true;
        result = bad_arguments_refusal(name, *read.fault);
    } else if (name == "ask_user") {
        result = ask_governance_user(call, args, cancelled);
        failed = cancelled || result == "error: channel closed";
    } else if (!t.offered.count(name)) {
        // Only what the turn offered may run.
        failed = true;
        result = tool_registry.get(name)
                     ? fmt::format("Error: tool '{}' is not available in Governance mode", name)
                     : fmt::format("Error: unknown tool '{}'", name);
    } else if (auto verdict = judge_call(road, *effect); verdict.refusal) {
        failed = true;
        result = std::move(*verdict.refusal);
    } else if (auto not_lead = lead_refusal(name, effect->declared,
                                            base.value_or(std::filesystem::path(".")))) {
        // What the lead is offered a tool for is judged call by call: a background job list
        // is the lead's, a command it starts is not.
        failed = true;
        result = std::move(*not_lead);
    } else if (auto unread = refuse_unread_edit(name, effect->args, read_files)) {
        // A file is read before it is edited, on this road too.
        failed = true;
        result = std::move(*unread);
    } else if (auto whole = governance_question_text(effect->args);
               verdict.ask && whole.size() > kGovernanceQuestionLimit) {
        // The question shows the call whole or is not asked: nothing is approved unseen.
        failed = true;
        result = fmt::format(
            "Error: tool '{}' refused: its arguments ({} bytes) are longer than the approval "
            "question shows whole ({} bytes), and nothing is approved unseen; nothing was run. "
            "Send a shorter call (a long text can go into a file of the workspace first).",
            name, whole.size(), kGovernanceQuestionLimit);
    } else if (verdict.ask && !ask_governance_approval(call, *effect, cancelled)) {
        failed = true;
        result = cancelled ? std::string("cancelled") : std::string(kGovernanceRejected);
    } else {
        // An approved dispatch lets the workers it sends use what its question named.
        std::optional<std::string> read_path = path_known_after(name, effect->args);
        result = run_one_governance_tool(t, name, std::move(effect->args), failed, cancelled,
                                         judged_workers_of(*effect, verdict.ask),
                                         effect->judged_files, effect->judged_ids);
        if (read_path && !failed)
            read_files.insert(tools::resolve_path(*read_path).lexically_normal().string());
    }
    messages.push_back(llm::ChatMessage::tool(call.id, result));
    ++turn_seq;
    persist_turn(
        "tool",
        nlohmann::json{{"name", name}, {"result", result}, {"tool_call_id", call.id}}.dump(),
        std::nullopt, std::nullopt, "governance");
    // A failed call says "error", so the session screen never shows a failure as completed.
    emit(ev::GovernanceToolCallComplete{t.id, name, result, failed ? "error" : "completed",
                                        ms_since(started)});
    if (name.starts_with("govern_")) {
        refresh_governance_plan(touches_before);
        // Spawn requests start now, before the round's next call.
        serve_governance_requests();
    }
}

bool Engine::ask_governance_approval(const types::ToolCall& call, const CallEffect& effect,
                                     bool& cancelled) {
    auto shown = governance_question_text(effect.args);
    const auto id = "approval:" + call.id;
    lg().info("Governance: awaiting user approval for '{}'", call.function.name);
    emit(ev::GovernanceAskUser{
        fmt::format("Allow {}?", effect.card_name), types::QuestionType::Confirm, {}, shown, id});
    for (;;) {
        auto op = recv_handing_over(op_rx, event_recorder.get());
        if (!op) {
            cancelled = true;
            return false;
        }
        if (std::holds_alternative<types::op::Cancel>(*op)) {
            cancel_flag.cancel();
            cancel_flag = CancelFlag();
            cancelled = true;
            return false;
        }
        if (auto* r = std::get_if<types::op::AskUserResponse>(&*op); r && r->tool_id == id) {
            auto* yes = std::get_if<types::answer::Confirm>(&r->response.answer);
            return yes && yes->value;
        }
        serve_during_governance_turn(std::move(*op));
    }
}

std::string Engine::run_one_governance_tool(GovTurn& t, const std::string& name,
                                            nlohmann::json args, bool& failed, bool& cancelled,
                                            std::vector<types::op::JudgedStart> workers,
                                            std::vector<std::filesystem::path> files,
                                            std::vector<platform::FileIdentity> ids) {
    auto tool = tool_registry.get(name);
    if (!tool) {
        failed = true;
        return fmt::format("Error: unknown tool '{}'", name);
    }
    auto error = std::make_shared<std::atomic<bool>>(false);
    // The call's own flag, raised when the turn is cancelled (abandoning the run raises it).
    CancelFlag flag;
    auto turn_flag = cancel_flag;
    auto run = tool_runs_.start(
        name, flag,
        [tool, args = std::move(args), flag, turn_flag, error, name, workers = std::move(workers),
         files = std::move(files), ids = std::move(ids)]() mutable -> std::string {
            if (turn_flag.is_cancelled()) return "cancelled";
            tools::JudgedStartScope judged(std::nullopt, std::move(workers));
            tools::JudgedFilesScope judged_files(std::move(files), std::move(ids));
            auto r = tool->run(args, flag);
            if (r && (tool->answers_failure(*r) || tools::call_failed())) error->store(true);
            if (r) return std::move(r.value());
            error->store(true);
            return fmt::format("Error executing tool '{}': {}", name, r.error().display());
        });
    const auto deadline = std::chrono::steady_clock::now() + timings.governance_tool_timeout;
    for (;;) {
        auto ticket = wake_->ticket();
        // Commands are read while the tool works, as in the other modes: a Cancel, a Shutdown, a
        // closed command channel or leaving the mode stops the call and the turn.
        if (auto op = op_rx.try_recv(); op.status == RecvStatus::Closed || op.value) {
            if (op.value)
                if (auto* m = std::get_if<types::op::SetMode>(&*op.value);
                    m && m->mode != InteractionMode::Governance)
                    t.leave_to = m->mode;
            if (!op.value || t.leave_to || stops_turn(*op.value) || turn_flag.is_cancelled()) {
                lg().info("Governance: cancel received during tool '{}'", name);
                tool_runs_.abandon(run);
                cancel_flag.cancel();
                cancel_flag = CancelFlag();
                cancelled = true;
                failed = true;
                return "cancelled";
            }
            serve_during_governance_turn(std::move(*op.value));
            continue;
        }
        for (auto& f : tool_runs_.take_finished()) {
            if (f.id != run) continue;
            failed = error->load() || f.text.starts_with("Tool panicked: ");
            return std::move(f.text);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            tool_runs_.abandon(run);
            failed = true;
            return fmt::format("Error: tool '{}' timed out", name);
        }
        nap(ticket, deadline);
    }
}

std::string Engine::ask_governance_user(const types::ToolCall& call, const nlohmann::json& args,
                                        bool& cancelled) {
    lg().info("Governance: executing ask_user tool");
    std::string question;
    auto type = types::QuestionType::Text;
    std::vector<std::string> choices;
    std::optional<std::string> context;
    if (args.is_object()) {
        if (auto it = args.find("question"); it != args.end() && it->is_string()) question = *it;
        if (auto it = args.find("question_type"); it != args.end() && it->is_string()) {
            if (*it == "choice") type = types::QuestionType::Choice;
            if (*it == "confirm") type = types::QuestionType::Confirm;
        }
        if (auto it = args.find("choices"); it != args.end() && it->is_array())
            for (const auto& c : *it)
                if (c.is_string()) choices.push_back(c);
        if (auto it = args.find("context"); it != args.end() && it->is_string()) context = *it;
    }
    emit(ev::GovernanceAskUser{question, type, choices, context, call.id});
    lg().info("Governance: wait_for_governance_ask_user_response called, tool_id={}", call.id);
    for (;;) {
        auto op = recv_handing_over(op_rx, event_recorder.get());
        if (!op) return "error: channel closed";
        if (std::holds_alternative<types::op::Cancel>(*op)) {
            // The turn ends: the model is not called again (the user asked for the work to
            // stop, as on the chat screens).
            cancel_flag.cancel();
            cancel_flag = CancelFlag();
            cancelled = true;
            return "cancelled";
        }
        if (auto* r = std::get_if<types::op::AskUserResponse>(&*op); r && r->tool_id == call.id) {
            lg().info("Governance: ask_user response received for tool_id={}", call.id);
            return answer_text(r->response.answer, choices);
        }
        serve_during_governance_turn(std::move(*op));
    }
}

void Engine::refresh_governance_plan(std::uint64_t touches_before) {
    if (!governance_state) return;
    std::optional<types::SharedGovPlan> chosen;
    {
        auto g = governance_state->lock();
        // The plan this call looked at or changed; else the session's own plan, refreshed. The
        // screen follows the plan the model works on, not whichever plan was stamped last.
        const types::GovPlan* plan = nullptr;
        if (g->touches != touches_before && g->last_touched) {
            if (auto it = g->plan_map.find(*g->last_touched); it != g->plan_map.end())
                plan = &it->second;
        } else if (gov_plan) {
            if (auto it = g->plan_map.find(gov_plan->id()); it != g->plan_map.end())
                plan = &it->second;
        }
        // Taken as the file's text: the save writes it and the interface decodes it when it
        // shows the plan, so the round never copies the task tree.
        if (plan)
            chosen = types::SharedGovPlan::from_text(plan->id, types::gov_plan_to_json(*plan));
    }
    if (!chosen) return;
    gov_plan = std::move(chosen);
    save_governance_session();
    emit(ev::GovernancePlanUpdated{gov_plan});
}

}  // namespace zv::core
