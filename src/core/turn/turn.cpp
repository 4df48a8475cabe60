// One user turn: set-up (classification, memories, the user message), model rounds streamed while
// the command channel is watched, tool rounds with approval, batching and execution, the
// ask_user exchange, and completion. Every exit sends TurnCompleted and releases the Yolo lock,
// and every tool call of an answer gets a result, so the history stays valid.
#include <fmt/format.h>

// GCC 12 reports a variant member of the provider layer's inline fixed stream as maybe
// uninitialised once it is inlined into the stream pump below; it is not.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <atomic>
#include <fstream>
#include <thread>

#include "context/retrieval.hpp"
#include "context/utc_date.hpp"
#include "core/conversation/history.hpp"
#include "core/engine.hpp"
#include "core/engine_log.hpp"
#include "core/event_recorder.hpp"
#include "core/model_info.hpp"
#include "core/prompts.hpp"
#include "core/turn/approval.hpp"
#include "core/turn/offered_tools.hpp"
#include "core/turn/repair.hpp"
#include "core/turn/shell_approval.hpp"
#include "core/turn/stream_pump.hpp"
#include "core/turn/tool_args.hpp"
#include "core/turn/tool_job.hpp"
#include "core/turn/turn_state.hpp"
#include "hooks/hooks.hpp"
#include "llm/request_guard.hpp"
#include "persistence/timestamp.hpp"
#include "platform/page_reads_only.hpp"
#include "runtime/json_bounded.hpp"
#include "runtime/log.hpp"
#include "tools/judged_start.hpp"
#include "tools/paths.hpp"
#include "tools/tool.hpp"
#include "types/debug.hpp"
#include "types/shown_arguments.hpp"
#include "types/task_plan.hpp"

namespace zv::core {
namespace {

using types::InteractionMode;
namespace ev = types::ev;

constexpr std::string_view kRejected =
    "User rejected this tool call. Do NOT attempt alternative approaches or suggest "
    "workarounds. Stop and wait for the user's next instruction.";
constexpr std::string_view kCancelled = "cancelled";

// How a provider failure is reported, and whether it is worth another attempt.
struct ErrorClass {
    types::ErrorKind kind;
    bool retried;
};
ErrorClass classify_error(const llm::LlmError& e) {
    using K = llm::LlmError::Kind;
    using E = types::ErrorKind;
    switch (e.kind) {
        case K::Http:
            return {E::Network, true};
        case K::Json:
            return {E::Parse, false};
        case K::Sse:
            return {E::Parse, true};
        case K::Api:
            return e.status >= 500 ? ErrorClass{E::Network, true} : ErrorClass{E::Internal, false};
        case K::UnexpectedEnd:
            return {E::Network, true};
        case K::Cancelled:
            return {E::Internal, false};
        case K::RateLimited:
            return {E::RateLimit, true};
        case K::AuthError:
            return {E::Authentication, false};
        case K::ContextLengthExceeded:
            return {E::Internal, false};
        case K::TooLarge:
            return {E::Parse, false};
        case K::Withheld:
            return {E::Internal, false};
        case K::ProxyAnswered:
            // A proxy that failed may carry the next try; one that refused will refuse again.
            return {E::Network, e.status >= 500};
    }
    return {E::Internal, false};
}

// Whether a tool call's result text is the tool's own answer, not one of the turn loop's failure
// texts (an error, a time-out, an unknown tool, a cancel).
bool tool_result_succeeded(std::string_view text) {
    return text != kCancelled && !text.starts_with("Error executing tool '") &&
           !text.starts_with("Error: tool '") && !text.starts_with("Error: unknown tool '");
}

// The question of an ask_user call, read with defaults from its arguments.
struct Question {
    std::string question = "请提供更多信息";
    types::QuestionType type = types::QuestionType::Text;
    std::vector<std::string> choices;
    std::optional<std::string> context;
};
Question read_question(const nlohmann::json& a) {
    Question q;
    if (!a.is_object()) return q;
    if (auto it = a.find("question"); it != a.end() && it->is_string()) q.question = *it;
    if (auto it = a.find("question_type"); it != a.end() && it->is_string()) {
        if (*it == "confirm") q.type = types::QuestionType::Confirm;
        if (*it == "choice") q.type = types::QuestionType::Choice;
    }
    if (auto it = a.find("choices"); it != a.end() && it->is_array())
        for (const auto& c : *it)
            if (c.is_string()) q.choices.push_back(c);
    if (auto it = a.find("context"); it != a.end() && it->is_string()) q.context = *it;
    return q;
}

std::string trim(std::string s) {
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(b, e - b + 1);
}

// The result of a call whose arguments the output limit cut off and that may change something.
std::string cut_off_result(const std::string& name, std::size_t size) {
    if (name == "write_file" && size >= 50001)
        return fmt::format(
            "The file content was too large (~{}KB) and the tool call was truncated during "
            "generation. Large content MUST be written using streaming:\nStep 1: "
            "write_file(path=\"<path>\", content=\"<first ~30KB>\")  → returns stream_id\nStep "
            "2: write_file(stream_id=\"<id>\", content=\"<next chunk>\")  → repeat as "
            "needed\nStep 3: write_file(stream_id=\"<id>\", close=true)  → finalizes the "
            "file\nThe 'content' parameter has a recommended limit of 30KB per call.",
            size / 1024);
    return fmt::format(
        "Error: the arguments of this '{}' call were cut off before they were complete, so it "
        "was not run. Resend it in smaller parts.",
        name);
}

}  // namespace

// ---- The turn's frame ----

void Engine::handle_submit(const std::string& content, InteractionMode m) {
    Turn t;
    t.content = content;
    t.mode = m;
    previous_mode = mode;
    mode = static_cast<std::uint8_t>(m);
    live_mode->store(mode);
    platform::set_pages_read_only(m == InteractionMode::Plan);
    auto end = run_turn(t);
    // A cancelled turn's answer is not kept (the screen says so): its calls and their results
    // leave the history too, or the next request would carry what the user was told is gone.
    // The prompt stays.
    if (end == TurnEnd::Cancelled && turn_start_index < messages.size())
        messages.erase(turn_start_index, messages.size());
    // The one exit: whatever ended the turn, the interface hears the end and the lock is freed.
    if (!t.completed_sent) emit(ev::TurnCompleted{});
    if (yolo_running) {
        yolo_running = false;
        emit(ev::YoloRunning{false});
    }
    if (event_recorder) event_recorder->flush();
    // A switch to Governance mode ended the turn: it is carried out now.
    if (end == TurnEnd::Governance) {
        enter_governance(std::nullopt);
        return;
    }
    after_turn(t, end);
}

void Engine::after_turn(Turn& t, TurnEnd end) {
    // The turn's summary for the next major GC, asked for beside the loop: the next command
    // does not wait for it.
    if (end == TurnEnd::Completed || end == TurnEnd::Limit) request_turn_summary(t.history_start);
}

bool Engine::wait_ops_for(std::chrono::milliseconds d) {
    auto deadline = std::chrono::steady_clock::now() + d;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return true;
        auto got = op_rx.recv_for(deadline - now);
        // Nobody can send any more: the interface is gone, and the turn with it.
        if (got.status == RecvStatus::Closed) {
            cancel_flag.cancel();
            cancel_agents();
            return false;
        }
        if (!got.value) continue;
        if (stops_turn(*got.value)) {
            lg().info("handle_submit: cancel received while waiting to retry, returning");
            cancel_flag.cancel();
            cancel_agents();
            return false;
        }
        busy(*got.value);
    }
}

bool Engine::count_down(std::chrono::milliseconds d,
                        const std::function<std::string(std::int64_t)>& status) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + d;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return true;
        // Whole seconds left, rounded up: the number shown changes once a second.
        auto secs = (left.count() + 999) / 1000;
        emit(ev::StatusUpdate{status(secs)});
        if (!wait_ops_for(left - std::chrono::milliseconds((secs - 1) * 1000))) return false;
    }
}

Engine::TurnEnd Engine::run_turn(Turn& t) {
    set_up_turn(t);
    for (;;) {
        if (t.rounds >= timings.max_tool_turns) {
            emit(ev::StatusUpdate{
                fmt::format("Reached maximum tool call turns ({})", timings.max_tool_turns)});
            emit(ev::TextComplete{});
            return TurnEnd::Limit;
        }
        round_head_notices();
        if (auto end = model_round(t)) return *end;
        if (t.calls.empty()) {
            complete_turn(t);
            return TurnEnd::Completed;
        }
        if (auto end = tool_round(t)) return *end;
        if (auto end = stop_repeated_failures(t)) return *end;
        ++t.rounds;
    }
}

void Engine::check_budget(Turn& t, bool reminder) {
    if (!budget.active) return;
    double spent = session_cost_usd, cap = budget.limit_usd;
    if (spent >= cap) {
        if (t.exhausted) return;
        t.exhausted = t.warned = true;
        lg().warn("Engine: budget exhausted: ${:.4f} / ${:.2f}{}", spent, cap,
                  reminder ? " (reminder)" : "");
        emit(ev::BudgetExhausted{spent, cap});
    } else if (spent >= cap * 0.8 && !t.warned) {
        t.warned = true;
        lg().warn("Engine: budget 80% warning: ${:.4f} / ${:.2f}", spent, cap);
        emit(ev::BudgetWarning{spent, cap});
    }
}

// ---- Set-up ----

void Engine::set_up_turn(Turn& t) {
    t.id = persistence::new_uuid();
    lg().info("handle_submit: enter (mode={}, content_len={})", types::mode_name(t.mode),
              t.content.size());
    // The user message is stored under the next number (see the end of this set-up).
    emit(ev::TurnStarted{t.id, session_id && persist_tx ? *session_id : std::string(),
                         session_id && persist_tx ? static_cast<std::int32_t>(turn_seq + 1) : 0});
    emit(ev::StatusUpdate{"Connecting..."});
    if (budget.active && call_count % 5 == 0) check_budget(t, true);

    prefers_chinese_flag = prefers_chinese(user_profile, t.content);
    yolo_running = t.mode == InteractionMode::Yolo;
    if (yolo_running) emit(ev::YoloRunning{true});
    cancel_flag = CancelFlag();

    t.classification = classify_turn(t);
    auto domain = t.classification.domain;
    lg().info("Engine: classified user input domain={} confidence={}",
              context::domain_display(domain), t.classification.confidence);

    if (event_recorder)
        event_recorder->record(types::evlog::UserMessageReceived{
            t.content, turn_seq,
            current_domain ? fmt::format("Some({})", context::domain_display(*current_domain))
                           : std::string("None")});
    previous_domain = current_domain;
    current_domain = domain;
    t.did_switch = previous_domain && *previous_domain != domain;
    if (t.did_switch)
        lg().info("Engine: domain switch detected from={} to={}",
                  context::domain_display(*previous_domain), context::domain_display(domain));

    lg().info("handle_submit: stage=domain_gate_complete");
    lg().info("handle_submit: stage=memory_retrieval domain={} keyword_count={}",
              context::domain_display(domain), t.classification.keywords.size());
    std::vector<persistence::MemoryRecord> project, user;
    if (persist_tx) {
        // Both lookups share one short bound: a store that cannot answer (another program holds
        // its lock, a write ahead of them waits it out) must not hold the turn. Their warnings
        // give the bound in ms, as it is set, and say that the turn went on without them.
        const auto until = std::chrono::steady_clock::now() + timings.memory_wait;
        auto left = [&] {
            return std::max(std::chrono::milliseconds(0),
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                until - std::chrono::steady_clock::now()));
        };
        auto p = context::retrieve(*persist_tx, t.classification.keywords, domain, "project",
                                   project_id, 6, left());
        if (!p)
            lg().warn("Engine: project memory retrieval timed out after {} ms, going on without",
                      timings.memory_wait.count());
        else if (!p->ok())
            lg().warn("Engine: project memory retrieval failed: {}", p->error());
        else
            project = std::move(p->value());
        // After a project lookup that timed out the user lookup is not run (the bound is spent),
        // and nothing is said of it.
        auto u = p ? context::retrieve_all_user_memories(*persist_tx, 10, left()) : std::nullopt;
        if (p && !u)
            lg().warn("Engine: user memory retrieval timed out after {} ms, going on without",
                      timings.memory_wait.count());
        else if (u && !u->ok())
            lg().warn("Engine: user memory retrieval failed: {}", u->error());
        else if (u)
            user = std::move(u->value());
    }
    t.memory = context::build_memory_context(project, user, gc_memory ? &*gc_memory : nullptr,
                                             domain, t.did_switch);
    t.project_memories = std::move(project);
    t.user_memories = std::move(user);
    lg().info(
        "Engine: context memory assembled (V3) memory_count={} estimated_tokens={} "
        "user_memory_count={} user_section_tokens={} did_switch={} retrieval_ms={}",
        t.memory.memory_count, t.memory.estimated_tokens, t.memory.user_memory_count,
        t.memory.user_section_tokens, t.memory.did_switch, t.memory.retrieval_ms);

    t.history_start = messages.size();
    auto text = t.content;
    if (prefers_chinese_flag) text += "\n\n【请使用中文进行推理和思考。】";
    // What the user pasted may hold a secret of this program: the history keeps it redacted, as
    // every request would send it, so that no later request has to take it out again.
    auto prompt = llm::ChatMessage::user(std::move(text));
    llm::redact_message_texts(prompt);
    messages.push_back(std::move(prompt));
    ++turn_seq;
    persist_turn("user", t.content, std::nullopt, std::nullopt,
                 std::string(context::domain_display(domain)));
    t.rounds = 0;
    t.attempts = 0;
    ask_user_count = 0;
    turn_start_index = messages.size();
}

// ---- Model round ----

std::optional<Engine::TurnEnd> Engine::model_round(Turn& t) {
    // Offered tools, in a stable order; only these may run in this round.
    // Plan offers what its rule allows some call of: nothing always refused, nothing it allows
    // withheld.
    std::error_code cwd_ec;
    const auto plan_base =
        scope_folders.empty() ? std::filesystem::current_path(cwd_ec) : scope_folders.front();
    auto offer_tools = [&] {
        auto defs = tool_registry.daily_definitions();
        std::sort(defs.begin(), defs.end(), [](auto& a, auto& b) { return a.name < b.name; });
        std::vector<llm::ToolDefinition> tools;
        t.offered.clear();
        for (auto& d : defs) {
            if (t.mode == InteractionMode::Plan) {
                auto* tool = tool_registry.get_ref(d.name);
                if (!tool || !offered_in_plan(*tool, plan_base)) continue;
            }
            t.offered.insert(d.name);
            tools.push_back(
                {std::move(d.name), std::move(d.description), std::move(d.input_schema)});
        }
        return tools;
    };
    auto offered = offer_tools();
    auto round_max = max_tokens;
    if (t.mode == InteractionMode::Plan && round_max <= 16384) round_max = 16384;

    if (memory_enabled && persist_tx) {
        auto today = context::utc_today();
        if (today != profile_fetched_on) {
            using Ask = persistence::msg::GetUserProfile;
            auto [reply, answer] = reply_channel<persistence::reply_t<Ask>>();
            bool sent = persist_tx->send(persistence::PersistMsg(Ask{std::move(reply)}));
            auto r = sent ? answer.recv_for(timings.memory_wait) : std::nullopt;
            if (!r) {
                // A reply that will never come (the store is gone) is told apart from a late one.
                if (!sent || answer.settled())
                    lg().warn("Engine: user profile fetch timed out (channel closed)");
                else
                    lg().warn("Engine: user profile fetch timed out (timeout)");
            } else if (!r->ok()) {
                lg().warn("Engine: failed to fetch user profile: {}", r->error());
            } else {
                user_profile = r->value();
                profile_fetched_on = today;
                if (user_profile)
                    lg().info("Engine: user profile loaded from SQLite ({} chars)",
                              user_profile->size());
                else
                    lg().debug("Engine: no user profile found in SQLite");
            }
        }
    }
    auto persona = active_persona ? &*active_persona : nullptr;
    auto base = build_base_prompt(offered, t.mode, user_profile, prefers_chinese_flag, prompt_extra,
                                  persona, context_young_rounds);
    auto scope_text = perception_scope_prompt();
    auto project_prompt = [&] {
        return build_project_context_prompt(
            t.memory.text, t.mode, plan,
            !skill_store                                   ? std::string()
            : t.mode == types::InteractionMode::Governance ? skill_store->index_all()
                                                           : skill_store->index_daily(),
            // The rules of the project the work is scoped to: the first scope folder, which is
            // the folder the program started in unless the user narrowed the scope (then the
            // narrowed project's rules are the ones that hold for it).
            scope_folders.empty() ? std::filesystem::path(".") : scope_folders.front());
    };
    auto project_text = project_prompt();
    // The request's size counts what it carries beside the history, so that the gauge and the
    // compaction threshold measure what the service receives.
    std::uint64_t fixed_tokens = llm::estimate_tokens(base) + llm::estimate_tokens(scope_text);
    for (const auto& d : offered)
        fixed_tokens += llm::estimate_tokens(d.name) + llm::estimate_tokens(d.description) +
                        llm::estimate_tokens(d.input_schema.dump(
                            -1, ' ', false, nlohmann::json::error_handler_t::replace));
    request_overhead_tokens =
        fixed_tokens + (project_text ? llm::estimate_tokens(*project_text) : 0);
    const auto memory_before = t.memory.text;

    // A Cancel ends the turn, not only the compaction's request: the user asked for the answer
    // to stop, and going on to ask the main model would stream the very answer they stopped.
    if (compaction_step(t)) {
        lg().info("handle_submit: cancel received during compaction, returning");
        return TurnEnd::Cancelled;
    }
    // A major compaction rewrote the memory block that the project prompt carries.
    if (t.memory.text != memory_before) {
        project_text = project_prompt();
        request_overhead_tokens =
            fixed_tokens + (project_text ? llm::estimate_tokens(*project_text) : 0);
    }

    cancel_flag = CancelFlag();
    emit(ev::StatusUpdate{"Thinking..."});
    lg().info("Engine: calling provider (model: {}, messages: {}, turn: {})", model,
              messages.size(), t.rounds);
    std::uint32_t max_retries = t.mode == InteractionMode::Yolo ? 3 : 2;

    bool tools_taken = false;
    bool history_redacted = false;
    for (;;) {
        t.answer_text.clear();
        t.reasoning_text.clear();
        t.stop_reason.reset();
        std::map<std::uint64_t, PartialToolCall> fragments;

        llm::ChatRequest req;
        req.model = model;
        req.messages = messages.shared();
        // The request takes the definitions over (their schemas are large); a retry builds
        // them again.
        if (tools_taken) offered = offer_tools();
        req.tools = std::move(offered);
        tools_taken = true;
        req.system_prompt = base;
        req.scope_prompt = scope_text;
        req.context_prompt = project_text;
        req.max_tokens = round_max;
        req.stream = true;
        auto started = std::chrono::steady_clock::now();
        std::uint32_t usage_in = 0, usage_out = 0;
        if (event_recorder) {
            // The request carries the history as it is. The event log's records carry the real
            // estimate, token counts and suppressed tools where a record could also stand with
            // placeholders (absent, 0, []): the keys and types are the stored format's, and the
            // log is read for what happened.
            const std::uint64_t est = messages.tokens();
            event_recorder->record(types::evlog::ProviderRequestStarted{
                provider->name(), model, turn_seq,
                static_cast<std::uint32_t>(std::min<std::uint64_t>(est, UINT32_MAX))});
        }

        std::optional<llm::LlmError> failure;
        bool from_stream = false;
        {
            StreamPump pump(provider, std::move(req), cancel_flag, &pump_thread_);
            WakeOn wake_on_stream(pump.channel(), wake_);
            bool announced = false;
            for (;;) {
                // A ticket before looking: a command or an item arriving after the look wakes
                // the wait below.
                auto ticket = wake_->ticket();
                if (event_recorder) event_recorder->maybe_flush();
                // Text gathered while a long tool call streams in goes out on time.
                send_due_text();
                auto op = op_rx.try_recv();
                // A closed command channel ends the turn rather than being ignored: every
                // sender is gone, so the interface is gone and nobody reads what the turn would
                // still cost (model calls, tools); the program is shutting down.
                if (op.status == RecvStatus::Closed || (op.value && stops_turn(*op.value))) {
                    lg().info(
                        "handle_submit: cancel received during streaming, cancelling stream "
                        "and returning");
                    cancel_flag.cancel();
                    cancel_agents();
                    return TurnEnd::Cancelled;
                }
                if (op.value) {
                    if (auto* sm = std::get_if<types::op::SetMode>(&*op.value);
                        sm && sm->mode == InteractionMode::Governance) {
                        lg().info(
                            "handle_submit: SetMode(Governance) received, cancelling stream and "
                            "returning");
                        cancel_flag.cancel();
                        cancel_agents();
                        return TurnEnd::Governance;
                    }
                    busy(*op.value);
                    continue;
                }
                auto got = pump.channel().try_recv();
                if (got.status == RecvStatus::Timeout) {
                    nap(ticket);
                    continue;
                }
                if (got.status == RecvStatus::Closed) {
                    lg().info("Engine: stream ended (no Done sentinel)");
                    break;
                }
                auto& pi = *got.value;
                if (pi.kind == PumpItem::Kind::CreateFailed) {
                    failure = std::move(pi.error);
                    break;
                }
                if (!announced) {
                    announced = true;
                    lg().info("Engine: stream started successfully");
                }
                auto& item = *pi.item;
                if (!item.ok()) {
                    lg().error("Engine: stream error: {}", item.error().debug());
                    failure = item.error();
                    from_stream = true;
                    break;
                }
                auto& e = item.value();
                if (auto* d = std::get_if<llm::TextDelta>(&e)) {
                    lg().trace("Engine: received delta ({} bytes)", d->text.size());
                    t.answer_text += d->text;
                    emit(ev::TextDelta{d->text});
                } else if (auto* tc = std::get_if<llm::ToolCallDelta>(&e)) {
                    if (lg().should_log(spdlog::level::trace))
                        lg().trace("Engine: tool call delta (index: {}, id: {}, name: {})",
                                   tc->index, types::debug_string(tc->id),
                                   types::debug_string(tc->name));
                    auto& f = fragments[tc->index];
                    if (tc->id) f.id = tc->id;
                    if (tc->name) f.name = tc->name;
                    f.arguments += tc->arguments;
                } else if (auto* th = std::get_if<llm::ThinkingDelta>(&e)) {
                    lg().trace("Engine: reasoning delta ({} bytes)", th->text.size());
                    t.reasoning_text += th->text;
                    emit(ev::ThinkingDelta{th->text});
                } else if (auto* u = std::get_if<llm::Usage>(&e)) {
                    lg().debug("Engine: usage (in: {}, out: {})", u->input_tokens,
                               u->output_tokens);
                    record_usage(UsageScenario::MainChat, model, u->input_tokens, u->output_tokens);
                    usage_in = u->input_tokens;
                    usage_out = u->output_tokens;
                    std::optional<double> cost;
                    if (auto p = model_prices(model))
                        cost = u->input_tokens * p->prompt + u->output_tokens * p->completion;
                    emit(ev::UsageReport{u->input_tokens, u->output_tokens, session_input_tokens,
                                         session_output_tokens, cost});
                    check_budget(t, false);
                } else {
                    t.stop_reason = std::get<llm::Done>(e).stop_reason;
                    lg().info("Engine: stream completed ({} text bytes, {} tool calls)",
                              t.answer_text.size(), fragments.size());
                    break;
                }
            }
            if (!failure) {
                // Also for a stream that ended without Done: its answer is used as complete, and
                // without this record its Started would read as a hanging request and its tokens
                // would be missing from /events summary.
                if (event_recorder)
                    event_recorder->record(types::evlog::ProviderRequestCompleted{
                        static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - started)
                                .count()),
                        usage_in, usage_out, std::nullopt});
                t.calls = finalize_tool_calls(fragments);
                repair_answer(t);
                break;
            }
            if (failure->kind == llm::LlmError::Kind::Cancelled && cancel_flag.is_cancelled())
                return TurnEnd::Cancelled;
        }

        // The door refused the request: something of the history still held a secret. Each
        // message holding one is replaced by its redacted form, and the round asked again once:
        // one text never stops the session.
        if (failure->kind == llm::LlmError::Kind::Withheld && !history_redacted) {
            history_redacted = true;
            bool changed = false;
            for (std::size_t i = 0; i < messages.size(); ++i)
                if (llm::message_holds_secret(messages[i]))
                    messages.edit(i, [&](llm::ChatMessage& m) {
                        changed = llm::redact_message_texts(m) || changed;
                    });
            lg().warn("Engine: request withheld ({}); history redacted: {}", failure->text,
                      changed);
            if (changed) continue;
        }
        auto cls = classify_error(*failure);
        if (cls.retried && t.attempts < max_retries) {
            auto delay = timings.retry_delays[std::min<std::size_t>(t.attempts, 2)];
            // A service that says when to come back is asked again then (within a bound).
            if (failure->kind == llm::LlmError::Kind::RateLimited && failure->retry_after &&
                failure->retry_after->count() > 0) {
                delay =
                    std::min(std::chrono::ceil<std::chrono::milliseconds>(*failure->retry_after),
                             timings.retry_after_cap);
                ++t.attempts;
                lg().warn(
                    "Engine: rate limited, retrying in {} ms as the service asked (attempt #{})",
                    delay.count(), t.attempts);
                if (!count_down(delay, [&](std::int64_t left) {
                        return fmt::format(
                            "Rate limited: retrying in {}s as the service asked (attempt #{}/{}); "
                            "Esc cancels",
                            left, t.attempts, max_retries);
                    }))
                    return TurnEnd::Cancelled;
                continue;
            }
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
            if (from_stream)
                emit(ev::StatusUpdate{fmt::format("Stream error, retrying... (attempt #{} / {})",
                                                  t.attempts + 1, max_retries)});
            ++t.attempts;
            if (from_stream)
                lg().warn("Engine: stream error, retrying in {}s (attempt #{})", secs, t.attempts);
            else
                lg().warn("Engine: provider error, retrying in {}s (attempt #{}): {}", secs,
                          t.attempts, failure->debug());
            // The seconds left are counted down on the status line, as for a rate limit: a number
            // that stays put reads as a program that hangs.
            if (!count_down(delay, [&](std::int64_t left) {
                    return fmt::format("{} error, retrying in {}s (attempt #{}/{})",
                                       from_stream ? "Stream" : "Provider", left, t.attempts,
                                       max_retries);
                }))
                return TurnEnd::Cancelled;
            continue;
        }
        if (!from_stream) lg().error("Engine: provider error: {}", failure->debug());
        emit(ev::Error{cls.kind, failure->to_string(), cls.retried});
        return TurnEnd::Failed;
    }
    refresh_known_tool_names();
    return std::nullopt;
}

// ---- Tool round ----

std::vector<std::string> Engine::run_tool_jobs(std::vector<ToolJob>& jobs, bool& cancelled,
                                               std::vector<types::ToolOutcome>* outcomes) {
    using clock = std::chrono::steady_clock;
    using types::ToolOutcome;
    std::vector<std::optional<std::string>> results(jobs.size());
    // Each run says how it ended through its own cell; a run that never says (it threw, or was
    // given up on) keeps the outcome set below.
    std::vector<std::shared_ptr<std::atomic<ToolOutcome>>> ends;
    for (std::size_t k = 0; k < jobs.size(); ++k)
        ends.push_back(std::make_shared<std::atomic<ToolOutcome>>(ToolOutcome::Failed));
    std::vector<ToolRuns::Id> ids(jobs.size());
    std::map<ToolRuns::Id, std::size_t> awaited;
    std::vector<clock::time_point> deadlines;
    std::vector<std::chrono::milliseconds> bounds;
    // When a job's widened second search started (0 before): it has a deadline of its own.
    std::vector<std::shared_ptr<std::atomic<clock::rep>>> widened;
    auto turn_flag = cancel_flag;
    auto timeout = timings.tool_timeout;
    auto widening_text = [](const ToolJob& job, const std::string& outcome) {
        return fmt::format(
            "No results found in scope ({}). Automatically expanded search to the current "
            "working directory.\n\n{}",
            job.scope ? job.scope->string() : "", outcome);
    };
    for (std::size_t k = 0; k < jobs.size(); ++k) {
        // Never shorter than the time-out the tool states for this call (exec_shell's own).
        bounds.push_back(tools::call_bound(jobs[k].tool.get(), jobs[k].args, timeout));
        deadlines.push_back(jobs[k].custom ? clock::time_point::max() : clock::now() + bounds[k]);
        widened.push_back(std::make_shared<std::atomic<clock::rep>>(0));
        // The arguments move into the run and on into the tool, never copied: a call's
        // arguments can be a large value, and each copy of it costs as much again.
        auto args = std::move(jobs[k].args);
        // A call that answers its own cancel (a checkpoint restore) is always waited for, and
        // runs even when the cancel came first: its answer says it changed nothing.
        const bool answers_cancel = jobs[k].tool && jobs[k].tool->answers_its_cancel(args);
        auto work = [args = std::move(args), job = jobs[k], turn_flag, widening_text,
                     widened_at = widened.back(), end = ends[k], answers_cancel,
                     batch = platform::current_batch()]() mutable -> std::string {
            if (turn_flag.is_cancelled() && !answers_cancel) {
                end->store(ToolOutcome::Cancelled);
                return std::string(kCancelled);
            }
            if (job.custom) {
                auto text = job.custom(job.call_flag);
                end->store(job.call_flag.is_cancelled() ? ToolOutcome::Cancelled
                                                        : ToolOutcome::Succeeded);
                return text;
            }
            if (!job.tool) return fmt::format("Error: unknown tool '{}'", job.name);
            RoundApprovalGuard approval(job.round_approved);
            tools::JudgedStartScope start(job.judged_start, job.judged_workers);
            tools::JudgedFilesScope files(job.judged_files, job.judged_ids);
            platform::BatchScope answer_writes(batch);
            auto r = job.tool->run(std::move(args), job.call_flag);
            if (r)
                end->store(job.tool->answers_failure(*r) || tools::call_failed()
                               ? ToolOutcome::Failed
                               : ToolOutcome::Succeeded);
            else if (job.call_flag.is_cancelled())
                end->store(ToolOutcome::Cancelled);
            auto result =
                r ? r.value()
                  : fmt::format("Error executing tool '{}': {}", job.name, r.error().display());
            if (job.scope_inserted && is_empty_search_result(job.name, result)) {
                if (!job.widen) {
                    std::error_code ec;
                    return fmt::format(
                        "{}\n\nNo results found in scope ({}). The search was not widened to "
                        "the working directory ({}): {}. To search there, call {} again with "
                        "that path.",
                        result, job.scope ? job.scope->string() : "",
                        std::filesystem::current_path(ec).string(), job.widen_refusal, job.name);
                }
                widened_at->store(std::max<clock::rep>(clock::now().time_since_epoch().count(), 1));
                auto r2 = job.tool->run(std::move(*job.widen), job.call_flag);
                result = widening_text(job, r2 ? r2.value() : "Error: " + r2.error().display());
            }
            return result;
        };
        ids[k] = tool_runs_.start(jobs[k].name, jobs[k].call_flag, std::move(work), answers_cancel);
        awaited[ids[k]] = k;
    }
    std::size_t remaining = jobs.size();
    while (remaining > 0) {
        // A ticket before looking: a command or a tool's end after the look wakes the wait.
        auto ticket = wake_->ticket();
        if (event_recorder) event_recorder->maybe_flush();
        drain_self_ops();
        bool cancel_now = !serve_subagent_approvals();
        auto op = cancel_now ? Received<types::EngineOp>{} : op_rx.try_recv();
        if (cancel_now || op.value || op.status == RecvStatus::Closed) {
            if (cancel_now || !op.value || stops_turn(*op.value)) {
                lg().info("handle_submit: cancel received during tool execution, returning");
                cancel_flag.cancel();
                cancel_agents();
                for (std::size_t k = 0; k < jobs.size(); ++k)
                    if (!results[k]) tool_runs_.abandon(ids[k]);
                for (std::size_t k = 0; k < jobs.size(); ++k)
                    if (!results[k] && !finish_cancelled_run(jobs[k].name, ids[k], results[k]))
                        ends[k] =
                            std::make_shared<std::atomic<ToolOutcome>>(ToolOutcome::Cancelled);
                cancelled = true;
                break;
            }
            busy(*op.value);
            continue;
        }
        for (auto& f : tool_runs_.take_finished()) {
            auto it = awaited.find(f.id);
            if (it == awaited.end() || results[it->second]) continue;  // given up on earlier
            results[it->second] = std::move(f.text);
            --remaining;
        }
        auto now = clock::now();
        auto next_deadline = clock::time_point::max();
        for (std::size_t k = 0; k < jobs.size(); ++k) {
            if (results[k]) continue;
            auto second = widened[k]->load();
            auto deadline =
                second ? clock::time_point(clock::duration(second)) + timeout : deadlines[k];
            if (now < deadline) {
                next_deadline = std::min(next_deadline, deadline);
                continue;
            }
            // The result is given now; the thread is still waited for by the supervisor.
            tool_runs_.abandon(ids[k]);
            ends[k] = std::make_shared<std::atomic<ToolOutcome>>(ToolOutcome::Failed);
            results[k] =
                second ? widening_text(jobs[k], "Error: timed out")
                       : fmt::format(
                             "Error: tool '{}' timed out after {}s", jobs[k].name,
                             std::chrono::duration_cast<std::chrono::seconds>(bounds[k]).count());
            --remaining;
        }
        if (remaining == 0) break;
        nap(ticket, next_deadline);
    }
    std::vector<std::string> out;
    for (std::size_t k = 0; k < results.size(); ++k) {
        if (outcomes) outcomes->push_back(results[k] ? ends[k]->load() : ToolOutcome::Cancelled);
        out.push_back(results[k] ? std::move(*results[k]) : std::string(kCancelled));
    }
    return out;
}

// A cancelled run whose work must run to its end (a restore putting the tree back) is waited
// for, with a bound, before the turn says "cancelled": nothing it does comes after the cancel.
// Its own answer then says what it put back. False when the run's answer did not come.
bool Engine::finish_cancelled_run(const std::string& name, ToolRuns::Id id,
                                  std::optional<std::string>& result) {
    if (!tool_runs_.must_finish(id)) return true;
    lg().info("Engine: tool '{}' is putting back what it changed before its cancel ends", name);
    emit(ev::StatusUpdate{fmt::format("Cancelling: '{}' is putting back what it changed…", name)});
    auto done = tool_runs_.wait_for(id, timings.tool_finish_wait);
    if (!done) {
        result = fmt::format(
            "cancelled; '{}' was still putting back what it changed after {}s and goes on "
            "beside the conversation",
            name,
            std::chrono::duration_cast<std::chrono::seconds>(timings.tool_finish_wait).count());
        lg().error("Engine: {}", *result);
    } else
        result = std::move(done->text);
    emit(ev::Notification{"notice", *result});
    return done.has_value();
}

std::string Engine::ask_user(Turn&, const types::ToolCall& call, const nlohmann::json& args,
                             bool& cancelled) {
    constexpr std::string_view kNoAnswer =
        "用户取消了提问，或等待超时。请基于已有信息给出最佳判断。";
    if (++ask_user_count >= 3) {
        lg().warn("ask_user: rate limit exceeded ({}/2 per window)", ask_user_count);
        return "ask_user 调用频率超限（每 3 回合最多 2 "
               "次）。请基于已有信息给出最佳判断，不要再次调用 "
               "ask_user。";
    }
    auto q = read_question(args);
    emit(ev::AskUserQuestion{q.question, q.type, q.choices, q.context, call.id});
    lg().info("ask_user: waiting for user response (tool_id={})", call.id);
    std::optional<types::AskUserResponse> response;
    for (;;) {
        auto op = recv_handing_over(op_rx, event_recorder.get());
        if (!op) {
            lg().warn("Engine: op channel closed while waiting for ask_user response");
            break;
        }
        if (auto* r = std::get_if<types::op::AskUserResponse>(&*op)) {
            if (r->tool_id == call.id) {
                response = std::move(r->response);
                break;
            }
            lg().warn("ask_user: received response for unknown tool_id: {}", r->tool_id);
            continue;
        }
        // Cancel while a question waits ends the turn, not only the question: the user who
        // pressed it asked for the work to stop, and a round that went on would call the model
        // again with nobody there to answer.
        if (stops_turn(*op)) {
            cancel_flag.cancel();
            cancel_agents();
            cancelled = true;
            lg().info("ask_user: cancelled while waiting for response");
            break;
        }
        busy(*op);
    }
    if (!response) return std::string(kNoAnswer);
    std::string text = std::visit(
        [&](const auto& a) -> std::string {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, types::answer::Text>)
                return a.value.empty() ? "用户未直接回答该问题。\n" : "用户回答: " + a.value + "\n";
            else if constexpr (std::is_same_v<A, types::answer::Choice>)
                return fmt::format("用户选择: {} (选项 {}/{})\n", a.label, a.index + 1,
                                   q.choices.size());
            else
                return fmt::format("用户确认: {}\n", a.value ? "是" : "否");
        },
        response->answer);
    if (!response->supplementary_info.empty())
        text += "补充信息: " + response->supplementary_info + "\n";
    text = trim(std::move(text));
    lg().info("ask_user: received response ({} bytes)", text.size());
    return text;
}

void Engine::apply_plan_tool(const types::ToolCall& call) {
    if (call.function.name == "create_plan") {
        set_plan(tools::parse_plan_args(call.function.arguments));
    } else if (call.function.name == "update_task") {
        if (plan) tools::apply_update_task(*plan, call.function.arguments);
        active_plan->set(plan);
    } else {
        return;
    }
    save_plan_file();
    emit(ev::PlanUpdated{plan});
}

// A call's arguments as they will run: parsed, with the scope's default search path and the
// paths resolved.
struct Engine::Prepared {
    nlohmann::json args;
    std::string parsed_text;  // the arguments as parsed, before any path was touched
    bool inserted = false;    // the scope's folder was put in as the search path
    CallEffect effect;        // what the call does, as the gate resolved it
    bool ask = false;         // the gate wants the user's consent
    // A search put in the scope's folder that finds nothing is widened to the working folder
    // only as a call of its own that the gate lets run unasked: its arguments, or why not.
    std::optional<nlohmann::json> widen;
    std::string widen_refusal;
    // The file a write's card showed it replacing, when the user was asked.
    std::optional<types::ev::FileBefore> shown_before;
    bool on_card = false;  // shown_before is what a card showed, not only what the gate found
};

std::optional<std::string> Engine::refuse_unread_edit(const std::string& name,
                                                      const nlohmann::json& args,
                                                      const std::set<std::string>& read) const {
    return unread_edit_refusal(name, args, read);
}

std::optional<Engine::TurnEnd> Engine::tool_round(Turn& t) {
    auto& calls = t.calls;
    lg().info("Engine: {} tool call(s) requested", calls.size());
    {
        llm::ChatMessage a = llm::ChatMessage::assistant(t.answer_text);
        a.tool_calls = calls;
        if (!t.reasoning_text.empty()) a.reasoning_content = t.reasoning_text;
        messages.push_back(std::move(a));
    }
    std::vector<bool> answered(calls.size(), false);
    // What this answer's calls write is theirs: a later call on the same file is judged against it.
    platform::BatchScope answer_writes(std::make_shared<platform::BatchWrites>());
    // Hooks come in pairs: every call the pre hook was told of gets its post hook, whatever
    // ended it (a refusal, a rejection at the approval, a cancel), and a call never run is told
    // to neither. ask_user and run_skill are no tool runs for the hooks. Read-only calls that run
    // together in a batch are told too: a hook that logs or times tool runs sees every one, and
    // can count on a post for each pre.
    std::vector<bool> pre_told(calls.size(), false);
    auto pre_hook = [&](std::size_t i, const std::string& args) {
        if (hook_commands.empty() || pre_told[i]) return;
        pre_told[i] = true;
        // Told even when the turn was cancelled: its post hook then follows at once.
        fire_hook(hooks::HookEvent::pre_tool(calls[i].function.name, args),
                  !cancel_flag.is_cancelled());
    };
    auto post_hook_of = [&](std::size_t i, bool ok, const std::string& text) {
        if (hook_commands.empty() || !pre_told[i]) return;
        fire_hook(hooks::HookEvent::post_tool(calls[i].function.name, ok, text),
                  !cancel_flag.is_cancelled());
    };
    using types::ToolOutcome;
    constexpr auto kFailed = ToolOutcome::Failed;
    // Every answered call is reported to the hooks and the interface with how it ended; a text
    // without an outcome is the tool's own answer unless it is one of the loop's failure texts.
    // ask_user and run_skill answers are no tool runs for the hooks (`post_hook` false).
    auto answer = [&](std::size_t i, std::string text,
                      std::optional<ToolOutcome> outcome = std::nullopt, bool post_hook = true) {
        if (!outcome)
            outcome = text == kCancelled            ? ToolOutcome::Cancelled
                      : tool_result_succeeded(text) ? ToolOutcome::Succeeded
                                                    : kFailed;
        bool ok = *outcome == ToolOutcome::Succeeded;
        if (!ok)
            t.round_failures.push_back(calls[i].function.name + '\n' + calls[i].function.arguments +
                                       '\n' + text);
        if (post_hook && !hook_commands.empty()) {
            // A call answered without having been run alone or refused (one of a batch run side
            // by side) is told to the pre hook first; a cancelled one never run is told nothing.
            if (!pre_told[i] && *outcome != ToolOutcome::Cancelled)
                pre_hook(i, calls[i].function.arguments);
            post_hook_of(i, ok, text);
        }
        emit(ev::ToolExecutionResult{calls[i].id, text, *outcome});
        // A long page is shortened before the model reads it again; the interface saw it whole.
        if (calls[i].function.name == "web_fetch" && text.size() > 2000 && ok) {
            auto before = text.size();
            text = summarize_web_content(text);
            lg().info("web_fetch summarization: {} bytes → {} bytes", before, text.size());
        }
        messages.push_back(llm::ChatMessage::tool(calls[i].id, std::move(text)));
        answered[i] = true;
    };
    // Every call of the answer must carry a result before the turn ends, or the next request
    // holds calls without results and is refused by the provider.
    auto end_cancelled = [&]() {
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (!answered[i]) answer(i, std::string(kCancelled), ToolOutcome::Cancelled);
        return TurnEnd::Cancelled;
    };
    // A call refused before it runs (mode, scope, read-before-edit, arguments that cannot be
    // used) is shown to the hooks as every call is, before and after: the post hook reports it
    // failed. Whatever road refused it, the two come in pairs.
    auto refuse = [&](std::size_t i, const nlohmann::json& args, std::string text) {
        pre_hook(i, args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        answer(i, std::move(text), kFailed);
    };
    auto base = scope_folders.empty() ? std::optional<std::filesystem::path>()
                                      : std::optional<std::filesystem::path>(scope_folders.front());

    // Only the tools this round offered may run; anything else is refused before approval.
    auto read_only = [&](const std::string& name) {
        auto* tool = tool_registry.get_ref(name);
        return tool && tool->category() == tools::ToolCategory::ReadOnly;
    };
    // The road every call of this answer is judged on.
    auto policy = scope_policy();
    const auto starts = start_lookup();
    GateRoad road;
    road.registry = &tool_registry;
    // The mode on the screen now: a switch during the turn reached the engine at once.
    road.mode = t.mode == InteractionMode::Governance || *live_mode == 255
                    ? t.mode
                    : static_cast<InteractionMode>(live_mode->load());
    road.policy = &policy;
    road.base = base;
    road.starts = starts.get();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& name = calls[i].function.name;
        if (t.offered.count(name) && t.repaired_ids.count(calls[i].id) && !read_only(name)) {
            // Completed arguments are a guess: only a call that changes nothing may run on one.
            emit(ev::ToolCallReceived{name, nlohmann::json(), calls[i].id});
            refuse(i, nlohmann::json(), cut_off_result(name, calls[i].function.arguments.size()));
            continue;
        }
        if (t.offered.count(name)) continue;
        // The refusal is shown as the call's card; a tool no mode has is simply unknown.
        auto args = parse_tool_arguments(name, calls[i].function.arguments);
        if (args.is_discarded()) args = nlohmann::json();
        emit(ev::ToolCallReceived{name,
                                  types::JsonValue::parsed_from(types::shown_arguments(args),
                                                                calls[i].function.arguments),
                                  calls[i].id});
        std::string why;
        if (!tool_registry.get(name)) {
            why = fmt::format("Error: unknown tool '{}'", name);
        } else {
            // The rule that keeps it back says why: the call is judged as an offered one would be.
            GateRoad plan_road = road;
            plan_road.mode = t.mode;
            auto probe = args;
            resolve_path_args(probe, base);
            auto effect = resolve_call(plan_road, name, std::move(probe));
            auto verdict = judge_call(plan_road, effect);
            // The mode is said once: the rule's own mention of it gives way to the sentence's.
            std::string rule = verdict.refusal.value_or("");
            if (rule.starts_with("Plan mode: "))
                rule.erase(0, 11);
            else if (rule.starts_with("Plan mode does"))
                rule.replace(0, 9, "it");
            why =
                verdict.refusal && t.mode == InteractionMode::Plan
                    ? fmt::format("Error: tool '{}' is not available in Plan mode: {}", name, rule)
                    : fmt::format("Error: tool '{}' is not available in {} mode", name,
                                  types::mode_display(t.mode));
        }
        refuse(i, args, std::move(why));
    }

    // Every call passes the one gate before the user is asked: its effect is resolved once, and
    // a call the gate refuses (Plan mode, the scope and path rules) or that edits a file not read
    // is answered now and never offered for approval.
    std::vector<Prepared> prepared(calls.size());
    auto known_read = read_files;  // and the files earlier calls of this answer will read
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (answered[i]) continue;
        const auto& name = calls[i].function.name;
        auto& p = prepared[i];
        auto read = read_tool_arguments(name, calls[i].function.arguments);
        p.args = std::move(read.args);
        if (p.args.is_null() && json_nests_too_deep(calls[i].function.arguments)) {
            emit(ev::ToolCallReceived{name, nlohmann::json(), calls[i].id});
            refuse(i, nlohmann::json(), "Error: " + json_too_deep_message("the arguments' JSON"));
            continue;
        }
        if (p.args.is_null() && holds_too_many_values(calls[i].function.arguments)) {
            emit(ev::ToolCallReceived{name, nlohmann::json(), calls[i].id});
            refuse(i, nlohmann::json(), "Error: " + too_many_values_message());
            continue;
        }
        if (p.args.is_null() && name == "write_file" &&
            calls[i].function.arguments.size() >= 50001) {
            // Refused like any other call: with its card, so the user sees why.
            emit(ev::ToolCallReceived{name, nlohmann::json(), calls[i].id});
            refuse(i, nlohmann::json(), cut_off_result(name, calls[i].function.arguments.size()));
            continue;
        }
        if (read.fault) {
            emit(ev::ToolCallReceived{name, nlohmann::json(), calls[i].id});
            refuse(i, nlohmann::json(), bad_arguments_refusal(name, *read.fault));
            continue;
        }
        p.parsed_text = p.args.is_discarded() ? std::string() : p.args.dump();
        p.inserted = default_search_path_to_scope(name, p.args, scope_folders);
        resolve_path_args(p.args, base);
        p.effect = resolve_call(road, name, std::move(p.args));
        auto verdict = judge_call(road, p.effect);
        // The arguments live in one place from here on: the effect keeps what it resolved.
        p.args = std::move(p.effect.args);
        p.ask = verdict.ask;
        auto refusal = verdict.refusal ? std::move(verdict.refusal)
                                       : refuse_unread_edit(name, p.args, known_read);
        if (refusal) {
            emit(ev::ToolCallReceived{name,
                                      types::JsonValue::parsed_from(types::shown_arguments(p.args),
                                                                    calls[i].function.arguments),
                                      calls[i].id});
            refuse(i, p.args, std::move(*refusal));
            continue;
        }
        if (auto path = path_known_after(name, p.args))
            known_read.insert(tools::resolve_path(*path).lexically_normal().string());
        // A new file's folder as the gate found it; a card replaces this with what it shows.
        p.shown_before = file_before(calls[i], p.args, true);
        if (p.inserted) {
            // The widened search reads another folder than the card named: it is a call of its
            // own, judged on the same road; where it would be asked or is refused it does not
            // run, and the answer says so.
            auto wide = zv::parse_json_bounded<nlohmann::json>(p.parsed_text);
            if (wide.is_discarded()) wide = nullptr;
            resolve_path_args(wide, std::nullopt);
            auto wide_effect = resolve_call(road, name, std::move(wide));
            auto wide_verdict = judge_call(road, wide_effect);
            if (wide_verdict.refusal)
                p.widen_refusal = *wide_verdict.refusal;
            else if (wide_verdict.ask)
                p.widen_refusal = fmt::format("in {} mode it needs the user's approval",
                                              types::mode_display(road.mode));
            else
                p.widen = std::move(wide_effect.args);
        }
    }
    // What is left to ask about: the calls no check refused.
    std::size_t offered_calls = 0;
    bool round_asks = false;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (answered[i]) continue;
        ++offered_calls;
        if (prepared[i].ask) round_asks = true;
        // A call found in the text may quote what a page or file said: the user decides.
        if (t.scavenged_ids.count(calls[i].id) && call_may_act(calls[i], tool_registry))
            round_asks = true;
    }

    bool round_approved = false;
    if (offered_calls > 0 && round_asks) {
        ev::ToolAwaitingApproval asking;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (answered[i]) continue;
            ev::ToolCallReceived card{
                prepared[i].effect.card_name,
                types::JsonValue::parsed_from(types::shown_arguments(prepared[i].args),
                                              calls[i].function.arguments),
                calls[i].id};
            // The card is drawn from the calls the approval answers, carried with it.
            asking.calls.push_back(card);
            emit(std::move(card));
            asking.tool_ids.push_back(calls[i].id);
        }
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (!answered[i])
                if (auto before = file_before(calls[i], prepared[i].args)) {
                    prepared[i].shown_before = *before;
                    prepared[i].on_card = true;
                    asking.files.push_back(std::move(*before));
                } else if (auto ends = line_ends_before(calls[i], prepared[i].args)) {
                    asking.files.push_back(std::move(*ends));
                }
        lg().info("Engine: awaiting user approval for {} tool call(s)", offered_calls);
        emit(std::move(asking));
        bool approved = false, quitting = false;
        for (;;) {
            auto op = recv_handing_over(op_rx, event_recorder.get());
            if (!op) {
                lg().warn("Engine: op channel closed while waiting for approval");
                quitting = true;
                break;
            }
            if (std::holds_alternative<types::op::Shutdown>(*op)) quitting = true;
            if (std::holds_alternative<types::op::ApproveToolCalls>(*op)) {
                approved = true;
                break;
            }
            if (std::holds_alternative<types::op::RejectToolCalls>(*op)) break;
            if (stops_turn(*op)) {
                cancel_flag.cancel();
                cancel_agents();
                break;
            }
            busy(*op);
        }
        if (!approved) {
            lg().info("Engine: tool calls rejected by user");
            for (std::size_t i = 0; i < calls.size(); ++i)
                if (!answered[i]) {
                    // A call rejected (or cancelled) at its approval is a pair for the hooks,
                    // as a call the mode refuses is. On the way out none is told: the call was
                    // never approved, and no hook holds the quit.
                    if (!quitting) {
                        pre_hook(i, prepared[i].args.dump(
                                        -1, ' ', false, nlohmann::json::error_handler_t::replace));
                        post_hook_of(i, false, std::string(kRejected));
                    }
                    messages.push_back(llm::ChatMessage::tool(calls[i].id, std::string(kRejected)));
                    answered[i] = true;
                }
            if (cancel_flag.is_cancelled()) {
                lg().info("handle_submit: cancelled during tool approval, exiting");
                return TurnEnd::Cancelled;
            }
            return std::nullopt;
        }
        lg().info("Engine: tool calls approved by user");
        round_approved = true;
    }

    // The mode is the one on the screen when each call runs: a switch while an earlier call of
    // this answer ran (Tab to Plan during a long command) judges the calls after it again; what
    // the new mode refuses, or would ask about when this round was not approved, does not run.
    auto refused_by_mode_now = [&](std::size_t i) -> std::optional<std::string> {
        if (t.mode == InteractionMode::Governance || *live_mode == 255) return std::nullopt;
        const auto now = static_cast<InteractionMode>(live_mode->load());
        if (now == road.mode) return std::nullopt;
        GateRoad later = road;
        later.mode = now;
        CallEffect effect = prepared[i].effect;
        effect.args = prepared[i].args;
        auto verdict = judge_call(later, effect);
        if (verdict.refusal) return verdict.refusal;
        if (verdict.ask && !round_approved)
            return fmt::format(
                "Error: the mode changed to {} before this call ran, and there it needs the "
                "user's approval, which it did not have; it was not run.",
                types::mode_name(now));
        return std::nullopt;
    };
    for (const auto& batch : plan_tool_batches(calls, tool_registry)) {
        bool parallel = batch.size() >= 2 && all_calls_read_only(batch, calls, tool_registry);
        std::vector<ToolJob> jobs;
        for (auto i : batch) {
            if (answered[i]) continue;
            const auto& call = calls[i];
            const auto& name = call.function.name;
            if (auto op = op_rx.try_recv(); op.value || op.status == RecvStatus::Closed) {
                if (!op.value || stops_turn(*op.value)) {
                    lg().info(
                        "handle_submit: cancel received during tool execution (try_recv), "
                        "returning");
                    cancel_flag.cancel();
                    cancel_agents();
                    return end_cancelled();
                }
                busy(*op.value);
            }
            auto why = refused_by_mode_now(i);
            if (!why && prepared[i].shown_before)
                why = changed_since_shown(calls[i], prepared[i].args, *prepared[i].shown_before,
                                          prepared[i].on_card);
            if (why) {
                emit(ev::ToolCallReceived{
                    prepared[i].effect.card_name,
                    types::JsonValue::parsed_from(types::shown_arguments(prepared[i].args),
                                                  call.function.arguments),
                    call.id});
                refuse(i, prepared[i].args, std::move(*why));
                continue;
            }
            auto& args = prepared[i].args;
            emit(ev::ToolCallReceived{prepared[i].effect.card_name,
                                      types::JsonValue::parsed_from(types::shown_arguments(args),
                                                                    call.function.arguments),
                                      call.id});
            // A call is shown to the hooks before it runs (one that runs alone, before the checks
            // left here).
            if (!hook_commands.empty() && name != "ask_user" && name != "run_skill") {
                pre_hook(i, args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
                if (!parallel && cancel_flag.is_cancelled()) {
                    // A call that answers its own cancel is told of even when it never ran.
                    if (auto* tool = tool_registry.get_ref(name);
                        tool && tool->answers_its_cancel(args))
                        emit(ev::Notification{
                            "notice", fmt::format("'{}' was cancelled before it began: nothing "
                                                  "was changed.",
                                                  name)});
                    answer(i, std::string(kCancelled), ToolOutcome::Cancelled);
                    return end_cancelled();
                }
            }
            // The arguments move into the job just before it runs (copied only for calls run side
            // by side); what is needed of them afterwards, a read's path, is taken first.
            ToolJob job{i,
                        name,
                        tool_registry.get(name),
                        nlohmann::json(),
                        prepared[i].parsed_text,
                        prepared[i].inserted,
                        base,
                        {},
                        round_approved,
                        judged_start_of(prepared[i].effect, round_approved),
                        {},
                        judged_workers_of(prepared[i].effect, round_approved),
                        prepared[i].effect.judged_files,
                        prepared[i].effect.judged_ids,
                        prepared[i].widen,
                        prepared[i].widen_refusal};
            if (parallel) {
                job.args = args;
                jobs.push_back(std::move(job));
                continue;
            }

            // Sequential path: interceptions by name, then the run.
            std::string result;
            bool cancelled = false;
            if (name == "ask_user") {
                result = ask_user(t, call, args, cancelled);
                answer(i, std::move(result),
                       cancelled ? ToolOutcome::Cancelled : ToolOutcome::Succeeded, false);
                if (cancelled) return end_cancelled();
                continue;
            }
            // An earlier read of this answer was counted on above; it may have failed. The pre
            // hook saw the call already (it runs alone): the post hook pairs it.
            if (auto refusal = refuse_unread_edit(name, args, read_files)) {
                answer(i, std::move(*refusal), kFailed);
                continue;
            }
            // Agent tools and sub-agent skills run their agent here, watched like a tool.
            std::optional<ToolOutcome> outcome;
            std::optional<std::string> read_path;
            bool agent_failed = false;
            // A run started here (a sub-agent) changes files as the answer's own call does.
            std::optional<platform::AnswerCallScope> own_call;
            if (!read_only(name)) own_call.emplace(name);
            if (auto agent_result =
                    intercept_agent_call(prepared[i].effect, args, cancelled, agent_failed,
                                         round_approved && prepared[i].ask)) {
                result = std::move(*agent_result);
                if (cancelled || agent_failed)
                    outcome = cancelled ? ToolOutcome::Cancelled : ToolOutcome::Failed;
            } else {
                read_path = path_known_after(name, args);
                job.args = std::move(args);
                std::vector<ToolJob> one;
                one.push_back(std::move(job));
                std::vector<ToolOutcome> ends;
                result = std::move(run_tool_jobs(one, cancelled, &ends).front());
                outcome = ends.front();
            }
            // A read that failed read nothing: it does not open the file for editing.
            if (read_path && outcome == ToolOutcome::Succeeded)
                read_files.insert(tools::resolve_path(*read_path).lexically_normal().string());
            lg().debug("Engine: tool '{}' returned {} bytes", name, result.size());
            answer(i, std::move(result), outcome, name != "run_skill");
            if (cancelled || cancel_flag.is_cancelled()) return end_cancelled();
            apply_plan_tool(call);
        }
        if (!jobs.empty()) {
            bool cancelled = false;
            std::vector<ToolOutcome> ends;
            auto results = run_tool_jobs(jobs, cancelled, &ends);
            for (std::size_t k = 0; k < jobs.size(); ++k) {
                auto i = jobs[k].index;
                if (jobs[k].name == "read_file" && ends[k] == ToolOutcome::Succeeded)
                    if (auto p = first_path_arg(prepared[i].args))
                        read_files.insert(tools::resolve_path(*p).lexically_normal().string());
                answer(i, std::move(results[k]), ends[k]);
            }
            if (cancelled || cancel_flag.is_cancelled()) return end_cancelled();
        }
    }
    return std::nullopt;
}

// ---- Completion ----

void Engine::complete_turn(Turn& t) {
    if (!t.answer_text.empty()) {
        auto m = llm::ChatMessage::assistant(t.answer_text);
        if (!t.reasoning_text.empty()) m.reasoning_content = t.reasoning_text;
        messages.push_back(std::move(m));
        ++turn_seq;
        persist_turn("assistant", t.answer_text);
        emit(ev::TextComplete{t.stop_reason});
        if (settle_classification(t))
            remember_turn(here(), t.content, t.answer_text, t.classification);
    } else if (!t.reasoning_text.empty()) {
        const auto& r = t.reasoning_text;
        for (std::size_t pos = 0; pos < r.size();) {
            std::size_t len = std::min<std::size_t>(512, r.size() - pos);
            while (pos + len < r.size() && len > 0 &&
                   (static_cast<unsigned char>(r[pos + len]) & 0xC0) == 0x80)
                --len;
            emit(ev::TextDelta{r.substr(pos, len)});
            pos += len;
        }
        messages.push_back(llm::ChatMessage::assistant(r));
        ++turn_seq;
        persist_turn("assistant", r);
        emit(ev::TextComplete{t.stop_reason});
    } else {
        if (t.stop_reason) lg().info("Engine: empty answer (stop reason: {})", *t.stop_reason);
        emit(ev::TextComplete{t.stop_reason});
    }
    emit(ev::TurnCompleted{});
    t.completed_sent = true;
    // The interface already takes new prompts: they wait in the channel until the hooks are done.
    fire_hook(hooks::HookEvent::turn_complete(t.id), /*in_turn=*/false);
    lg().info("Engine: turn completed successfully");
}

}  // namespace zv::core
