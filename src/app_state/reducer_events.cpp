// Engine events in the two chat screens: the turn's stream (live blocks, approvals, questions,
// the end of the answer, failures and notices) and the answers to commands.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "app_state/error_text.hpp"
#include "app_state/reducer_internal.hpp"
#include "app_state/state_helpers.hpp"
#include "app_state/state_text.hpp"
#include "runtime/log.hpp"
#include "types/shown_arguments.hpp"

namespace zv::app_state::reducer {
namespace {

spdlog::logger& lg() {
    return zv::log::get("zorvinta_tui::app_state");
}

unsigned budget_percent(double spent, double cap) {
    double pct = std::round(spent / cap * 100.0);
    if (std::isnan(pct)) return 0;
    if (pct < 0) return 0;
    if (pct > 255) return 255;
    return static_cast<unsigned>(pct);
}

QuestionDialog question_from(ev::AskUserQuestion&& q) {
    QuestionDialog d;
    d.question = std::move(q.question);
    if (q.question_type == QuestionType::Choice) d.choices = std::move(q.choices);
    d.tool_id = std::move(q.tool_id);
    d.context = std::move(q.context);
    d.question_type = q.question_type;
    d.confirm = true;
    return d;
}

LiveBlock thinking_block(std::string text, Instant now) {
    return block::Thinking{std::move(text), now, std::nullopt, true};
}

LiveBlock tool_block(ev::ToolCallReceived&& e) {
    // The card keeps what it can show: whatever else the call carried goes with the event.
    return block::Tool{
        std::move(e.tool_id),
        std::move(e.tool_name),
        types::JsonValue::cut_from(types::shown_arguments(e.tool_input.get()), e.tool_input),
        std::nullopt,
        true,
        std::nullopt,
        std::nullopt};
}

// The files the waiting writes would replace go with their calls' blocks.
void attach_files(std::vector<LiveBlock>& blocks, std::vector<ev::FileBefore> files) {
    for (auto& f : files)
        for (auto& b : blocks)
            if (auto* tool = std::get_if<block::Tool>(&b);
                tool && tool->id == f.tool_id && !tool->result) {
                tool->file_before = std::move(f);
                break;
            }
}

// The approval the engine now waits on: its calls become the card, and each gets its block in the
// turn (one the screen never received is added), so the transcript shows every call asked about.
void take_approval(StreamingState& s, ev::ToolAwaitingApproval&& e) {
    s.approval_pending = true;
    s.approval_ids = std::move(e.tool_ids);
    s.approval_calls.clear();
    for (auto& call : e.calls) {
        bool shown = false;
        for (auto& b : s.blocks)
            if (auto* tool = std::get_if<block::Tool>(&b);
                tool && tool->id == call.tool_id && !tool->result) {
                tool->name = call.tool_name;
                tool->input = types::JsonValue::cut_from(
                    types::shown_arguments(call.tool_input.get()), call.tool_input);
                shown = true;
                break;
            }
        if (!shown) s.blocks.push_back(tool_block(ev::ToolCallReceived(call)));
        s.approval_calls.push_back(tool_block(std::move(call)));
    }
    attach_files(s.approval_calls, e.files);
    attach_files(s.blocks, std::move(e.files));
    static std::atomic<std::uint64_t> generations{0};
    s.approval_generation = ++generations;
    s.approval_expanded = false;
    s.approval_scroll = 0;
    s.approval_drawn.reset();
    s.approval_enter_held = false;
}

// `final_answer`: the engine finished the answer (rather than ending the turn without one), and
// `stop_reason` is why the service ended it.
void end_turn(AppState& st, StreamingState& s, Ctx& cx, bool final_answer,
              const std::optional<std::string>& stop_reason = std::nullopt) {
    auto blocks = std::move(s.blocks);
    auto ready = ready_from_streaming(std::move(s));
    // An answer that ends on a tool card or on nothing at all carried no text for the user.
    bool empty_answer =
        final_answer && (blocks.empty() || std::holds_alternative<block::Tool>(blocks.back()));
    commit_blocks(ready, std::move(blocks), cx);
    if (empty_answer) cx.notice(ready.transcript, text::empty_answer_notice(stop_reason));
    ready.status_line.reset();
    ready.turn_ended = true;
    if (ready.mode == InteractionMode::Plan && ready.plan) {
        cx.notice(ready.transcript,
                  "Plan created. Press Enter to approve and switch to Ask mode for implementation, "
                  "or Escape to stay in Plan mode.");
        ready.plan_approval_pending = true;
        ready.plan_shown_at.reset();
    }
    st.screen = std::move(ready);
}

}  // namespace

// A provider failure as the user reads it: in the transcript, whole, and short in the status.
void report_error(ChatState& c, ev::Error& e, Ctx& cx) {
    auto readable = text::readable_engine_error(e.kind, e.message);
    c.status_line = "Error: " + readable.headline;
    cx.notice(c.transcript, "Error: " + readable.full);
    log_error(c, "Engine Error", text::redact_key_material(e.message), e.recoverable, 2, cx.now);
}

namespace {

// A run started: one asked for here is marked running; one started elsewhere (a background agent)
// is added, so that the transcript and the dashboard show it running until it completes.
void note_agent_started(ChatState& c, const ev::AgentStarted& e, Ctx& cx) {
    auto run = std::find_if(c.agent_runs.begin(), c.agent_runs.end(),
                            [&](const AgentRun& a) { return a.result_num == e.result_num; });
    // The engine gives a run another number when the asked one is taken.
    if (run == c.agent_runs.end())
        run = std::find_if(c.agent_runs.begin(), c.agent_runs.end(), [&](const AgentRun& a) {
            return !a.announced && a.agent_name == e.name;
        });
    if (run != c.agent_runs.end()) {
        run->status = RunStatus::Running;
        run->result_num = e.result_num;
        if (!std::exchange(run->announced, true))
            cx.notice(c.transcript,
                      fmt::format("Agent '{}' [#{}] started...", e.name, e.result_num));
    } else {
        c.agent_runs.push_back(
            AgentRun{e.name, e.input, "", e.result_num, true, RunStatus::Running});
    }
    // A run started elsewhere holds its number: later runs count on.
    c.next_result_num = std::max(c.next_result_num, e.result_num + 1);
}

// A success of a later MCP command: the error an earlier one left on the status line is over.
void clear_mcp_error(ChatState& c) {
    if (c.status_line && c.status_line->starts_with("MCP Error: ")) c.status_line.reset();
}

// Events both chat screens treat the same way (or nearly); true when handled.
bool common_event(ChatState& c, EngineEvent& event, bool streaming, Ctx& cx, Effects& out) {
    out = none();
    if (auto* e = as<ev::StatusUpdate>(event)) {
        // Outside a turn a status is the answer to a command: it belongs in the transcript,
        // and the status bar stays at "ready".
        if (!streaming && !c.turn_open)
            cx.notice(c.transcript, std::move(e->message));
        else
            c.status_line = std::move(e->message);
    } else if (auto* e = as<ev::Notification>(event); e && e->level == "notice") {
        // A line the engine wants in the conversation itself (a turn it stopped, and why).
        cx.notice(c.transcript, std::move(e->message));
    } else if (auto* e = as<ev::Notification>(event)) {
        bool error = e->level == "error";
        log_error(c, error ? "Notification" : "Warning", std::move(e->message), false,
                  error ? 2 : 1, cx.now);
    } else if (auto* e = as<ev::ContextMetrics>(event)) {
        c.context_usage_pct = e->usage_pct;
    } else if (auto* e = as<ev::ContextCompressed>(event); e && e->gc_type == GcType::MajorGC) {
        // From here on the model reads a summary of the earlier turns, not the turns. Said once
        // a turn: each further round that summarises again changes nothing the user must know.
        static constexpr std::string_view kSummarised =
            "Earlier turns were summarised to make room: the model now sees their summary, not "
            "the turns themselves.";
        bool said = false;
        for (auto it = c.transcript.cells.rbegin(); it != c.transcript.cells.rend(); ++it) {
            if (it->role == MessageRole::User) break;
            if (it->content == kSummarised) {
                said = true;
                break;
            }
        }
        if (!said) cx.notice(c.transcript, std::string(kSummarised));
    } else if (as<ev::ContextCompressed>(event) || as<ev::BackgroundJobStatus>(event)) {
    } else if (auto* e = as<ev::UsageReport>(event)) {
        c.session_input_tokens = e->session_input;
        c.session_output_tokens = e->session_output;
        if (!e->cost_usd)
            c.session_cost_usd.reset();
        else if (c.session_cost_usd || *e->cost_usd > 0)
            c.session_cost_usd = *e->cost_usd;
    } else if (auto* e = as<ev::BudgetWarning>(event)) {
        c.status_line = streaming
                            ? fmt::format("💰 预算警告: ${} / ${}", text::fixed(e->spent, 2),
                                          text::fixed(e->cap, 2))
                            : fmt::format("💰 预算警告: ${} / ${} ({}%) — /budget off 关闭提醒",
                                          text::fixed(e->spent, 2), text::fixed(e->cap, 2),
                                          budget_percent(e->spent, e->cap));
    } else if (auto* e = as<ev::BudgetExhausted>(event)) {
        c.status_line = streaming ? fmt::format("🔴 预算已耗尽: ${} / ${}", text::fixed(e->spent, 2),
                                                text::fixed(e->cap, 2))
                                  : fmt::format("🔴 预算已耗尽: ${} / ${} — /budget off 关闭提醒",
                                                text::fixed(e->spent, 2), text::fixed(e->cap, 2));
    } else if (auto* e = as<ev::WaitState>(event)) {
        if (e->is_active)
            c.status_line =
                fmt::format("⏳ 等待中: {} ({}m{}s / {}m{}s)", e->reason, e->elapsed_secs / 60,
                            e->elapsed_secs % 60, e->max_secs / 60, e->max_secs % 60);
        else
            c.status_line.reset();
    } else if (auto* e = as<ev::YoloRunning>(event)) {
        if (e->locked)
            c.status_line = "🔒 YOLO 执行中 — 模式已锁定";
        else
            c.status_line.reset();
    } else if (auto* e = as<ev::PlanUpdated>(event)) {
        c.plan = std::move(e->plan);
    } else if (auto* e = as<ev::TurnStarted>(event)) {
        mark_turn(c.transcript, *e);
        out = ignored();
    } else if (as<ev::StateChanged>(event) || as<ev::ModelSwitched>(event) ||
               as<ev::ModelList>(event) || as<ev::SessionCreated>(event) ||
               as<ev::AgentResultInjected>(event) || as<ev::MemoryMetrics>(event) ||
               as<ev::CompactThresholdChanged>(event) || as<ev::RepairReport>(event) ||
               as<ev::SessionSwitched>(event) || as<ev::AgentSaved>(event)) {
        out = ignored();
    } else if (auto* e = as<ev::SessionListStructured>(event)) {
        if (c.session_picker) {
            c.session_picker->rows = ordinary_sessions(std::move(e->sessions));
            c.session_picker->selected = 0;
            c.session_picker->first_visible = 0;
        }
    } else if (auto* e = as<ev::SessionDeleted>(event)) {
        cx.notice(c.transcript, e->success ? fmt::format("Session '{}' deleted.", e->id)
                                           : fmt::format("Failed to delete session '{}'.", e->id));
    } else if (auto* e = as<ev::SessionSwitchedUi>(event)) {
        c.transcript.cells.clear();
        c.transcript.older.reset();
        c.transcript.turn_marks.clear();
        c.transcript.held.clear();
        cx.notice(c.transcript, fmt::format("--- Switched to session '{}' ---", e->id));
        for (auto& cell : e->cells) push_cell(c.transcript, std::move(cell));
        c.scroll = kFollowEnd;
    } else if (auto* e = as<ev::McpRegistered>(event)) {
        clear_mcp_error(c);
        cx.notice(c.transcript, fmt::format("✅ MCP server '{}' registered", e->name));
    } else if (auto* e = as<ev::McpRemoved>(event)) {
        clear_mcp_error(c);
        cx.notice(c.transcript, fmt::format("🗑️ MCP server '{}' removed", e->name));
    } else if (auto* e = as<ev::McpListResult>(event)) {
        cx.notice(c.transcript, fmt::format("MCP Servers ({}):\n{}", e->servers.size(),
                                            join(mcp_server_lines(e->servers), "\n")));
    } else if (auto* e = as<ev::McpToolsResult>(event)) {
        // Counted as /mcp list counts them: the tools offered to the model.
        auto refused = static_cast<std::size_t>(std::count_if(
            e->tools.begin(), e->tools.end(), [](const auto& t) { return !t.refused.empty(); }));
        cx.notice(c.transcript, fmt::format("MCP Tools for '{}' ({}{}):\n{}", e->server_name,
                                            e->tools.size() - refused,
                                            refused ? fmt::format(", {} not offered", refused) : "",
                                            join(mcp_tool_lines(e->tools), "\n")));
    } else if (auto* e = as<ev::McpError>(event)) {
        // Whole in the transcript: the status bar cuts a long reason.
        c.status_line = "MCP Error: " + e->message;
        cx.notice(c.transcript, "MCP Error: " + e->message);
    } else if (auto* e = as<ev::AgentCompleted>(event)) {
        for (auto& run : c.agent_runs)
            if (run.result_num == e->result_num) {
                run.output = std::move(e->output);
                run.status = e->success ? RunStatus::Completed : RunStatus::Failed;
                run.collapsed = true;
                break;
            }
    } else if (auto* e = as<ev::AgentListResult>(event)) {
        cx.notice(c.transcript, std::move(e->output));
    } else if (auto* e = as<ev::AgentDeleted>(event)) {
        // The answers to /agent delete, a failed agent command and /logs are shown: dropped,
        // the command the user typed would answer nothing at all. A failed delete is answered
        // once, by the error that follows with its reason.
        if (e->success) cx.notice(c.transcript, fmt::format("🗑️ Agent '{}' deleted", e->name));
    } else if (auto* e = as<ev::AgentError>(event)) {
        cx.notice(c.transcript, "❌ Agent error: " + e->message);
    } else if (auto* e = as<ev::SkillListResult>(event)) {
        // An empty list comes after the engine's fuller status ("No skills found. Create one
        // …"), which outside a turn is already in the transcript: the short repeat adds nothing.
        const auto& cells = c.transcript.cells;
        bool repeat = e->skills.empty() && !e->output.empty() && !cells.empty() &&
                      cells.back().role == MessageRole::System &&
                      cells.back().content.starts_with(e->output);
        if (!repeat) cx.notice(c.transcript, std::move(e->output));
    } else if (auto* e = as<ev::SkillShowResult>(event)) {
        cx.notice(c.transcript, std::move(e->output));
    } else if (as<ev::SkillInstalled>(event)) {
        // The engine's status line that follows says where the file is: one message.
    } else if (as<ev::SkillDeleted>(event)) {
        // The engine's status line that follows says the same: one message, not two.
    } else if (auto* e = as<ev::SkillError>(event)) {
        cx.notice(c.transcript, "❌ Skill error: " + e->message);
    } else if (auto* e = as<ev::EventsResult>(event)) {
        cx.notice(c.transcript, std::move(e->output));
    } else if (auto* e = as<ev::PersonaActivated>(event)) {
        c.persona_tabs = std::move(e->personas);
        c.active_persona = e->id;
        cx.notice(c.transcript, fmt::format("✅ Persona '{}' (id: {}) activated", e->name, e->id));
    } else if (auto* e = as<ev::PersonaDeactivated>(event)) {
        c.persona_tabs = std::move(e->personas);
        c.active_persona.reset();
        cx.notice(c.transcript, "Persona deactivated — back to default coder");
    } else if (auto* e = as<ev::PersonaPromoted>(event)) {
        c.persona_tabs = std::move(e->personas);
        cx.notice(c.transcript,
                  fmt::format("✅ Agent promoted to persona '{}' (id: {})", e->name, e->id));
    } else if (auto* e = as<ev::PersonaDemoted>(event)) {
        c.persona_tabs = std::move(e->personas);
        if (!streaming) c.active_persona.reset();
        cx.notice(c.transcript, fmt::format("Persona (id: {}) demoted back to agent", e->id));
    } else if (auto* e = as<ev::PersonaDeleted>(event)) {
        c.persona_tabs = std::move(e->personas);
        bool any_active = std::any_of(c.persona_tabs.begin(), c.persona_tabs.end(),
                                      [](const PersonaTabInfo& p) { return p.is_active; });
        if (!streaming && !any_active) c.active_persona.reset();
        cx.notice(c.transcript, streaming ? std::string("🗑️ Persona deleted")
                                          : fmt::format("🗑️ Persona (id: {}) deleted", e->id));
    } else if (auto* e = as<ev::PersonaListResult>(event)) {
        c.persona_tabs = std::move(e->personas);
        bool any_active = std::any_of(c.persona_tabs.begin(), c.persona_tabs.end(),
                                      [](const PersonaTabInfo& p) { return p.is_active; });
        if (!streaming && !any_active) c.active_persona.reset();
        if (c.persona_tabs.empty())
            cx.notice(c.transcript,
                      "No personas registered.\nUse `/agent list` to see available agents, then "
                      "`/persona promote <agent-name>` to create a persona.");
        else
            cx.notice(c.transcript, fmt::format("Personas ({}):\n{}", c.persona_tabs.size(),
                                                join(persona_lines(c.persona_tabs), "\n")));
        // The list was just added at the bottom: jumping to the transcript's top would hide it.
        c.scroll = kFollowEnd;
    } else {
        return false;
    }
    return true;
}

bool ready_event(AppState& st, ReadyState& r, EngineEvent& event, Ctx& cx, Effects& out) {
    out = none();
    auto begin = [&](std::optional<LiveBlock> first, bool keep_totals) -> StreamingState& {
        r.turn_open = true;
        st.screen = start_stream(std::move(r), std::move(first), keep_totals, cx.now);
        return *st.as<StreamingState>();
    };
    bool starts_turn = as<ev::TextDelta>(event) || as<ev::ThinkingDelta>(event) ||
                       as<ev::ToolCallReceived>(event) || as<ev::ToolAwaitingApproval>(event) ||
                       as<ev::AskUserQuestion>(event);
    if (starts_turn && r.turn_cancelled) {
        out = ignored();
        return true;
    }
    if (auto* e = as<ev::TextDelta>(event)) {
        begin(block::Text{std::move(e->content)}, true);
    } else if (auto* e = as<ev::ThinkingDelta>(event)) {
        begin(thinking_block(std::move(e->content), cx.now), false);
    } else if (auto* e = as<ev::ToolCallReceived>(event)) {
        begin(tool_block(std::move(*e)), false);
    } else if (auto* e = as<ev::ToolAwaitingApproval>(event)) {
        // The engine now waits for an answer: show the turn instead of dropping the request.
        take_approval(begin(std::nullopt, true), std::move(*e));
    } else if (auto* e = as<ev::AskUserQuestion>(event)) {
        begin(std::nullopt, true).question = question_from(std::move(*e));
    } else if (as<ev::ToolExecutionResult>(event) || as<ev::TextComplete>(event)) {
        out = ignored();
    } else if (auto* e = as<ev::Error>(event)) {
        report_error(r, *e, cx);
    } else if (as<ev::TurnCompleted>(event)) {
        // Whatever came before, a finished turn leaves no progress text behind; an error stays.
        if (r.status_line && r.status_line->rfind("Error: ", 0) != 0) r.status_line.reset();
    } else if (auto* e = as<ev::SessionListResult>(event)) {
        lg().info("SessionListResult received ({} bytes)", e->output.size());
        // The session list opened with Ctrl+E shows the sessions itself: no table in the
        // transcript for it.
        if (!r.session_picker) {
            cx.notice(r.transcript, std::move(e->output));
            // The list was just added at the bottom: jumping to the transcript's top would hide it.
            r.scroll = kFollowEnd;
        }
    } else if (auto* e = as<ev::SessionRenamed>(event)) {
        cx.notice(r.transcript, fmt::format("Session '{}' renamed to '{}'.", e->id, e->title));
    } else if (auto* e = as<ev::ScopeInfo>(event)) {
        if (!r.scope.empty() && r.scope != e->paths) r.mention_entries.reset();
        r.scope = std::move(e->paths);
    } else if (auto* e = as<ev::ScopeCreatePrompt>(event)) {
        cx.notice(r.transcript,
                  fmt::format("Directories '{}' do not exist. Press Enter to create them, or "
                              "Escape to cancel.",
                              join(e->paths, "', '")));
        r.proposed_scope = std::move(e->paths);
        r.scope_prompt_pending = true;
        r.scope_prompt_shown_at.reset();
    } else if (auto* e = as<ev::AgentLoaded>(event)) {
        ReadyState kept = std::move(r);
        open_wizard(st, std::move(kept), std::move(e->name), std::move(e->description),
                    std::move(e->system_prompt), e->model.value_or(""), true);
    } else if (auto* e = as<ev::AgentStarted>(event)) {
        note_agent_started(r, *e, cx);
    } else {
        return common_event(r, event, false, cx, out);
    }
    return true;
}

bool streaming_event(AppState& st, StreamingState& s, EngineEvent& event, Ctx& cx, Effects& out) {
    out = none();
    s.last_event_at = cx.now;
    s.waiting_secs.reset();
    if (auto* e = as<ev::TextDelta>(event)) {
        bool closed = std::exchange(s.round_closed, false);
        if (!s.blocks.empty() && !closed)
            if (auto* t = std::get_if<block::Text>(&s.blocks.back())) {
                t->text += e->content;
                return true;
            }
        finish_thinking_block(s.blocks, cx.now);
        s.blocks.push_back(block::Text{std::move(e->content)});
    } else if (auto* e = as<ev::ThinkingDelta>(event)) {
        bool closed = std::exchange(s.round_closed, false);
        if (!s.blocks.empty() && !closed)
            if (auto* th = std::get_if<block::Thinking>(&s.blocks.back())) {
                th->text += e->content;
                return true;
            }
        s.blocks.push_back(thinking_block(std::move(e->content), cx.now));
    } else if (auto* e = as<ev::ToolCallReceived>(event)) {
        // A call announced for approval is announced again when it runs: one card per call. A
        // card that already has its result belongs to an earlier round (services may use an id
        // again), so the call gets a card of its own.
        for (auto& b : s.blocks)
            if (auto* tool = std::get_if<block::Tool>(&b);
                tool && tool->id == e->tool_id && !tool->result) {
                tool->name = std::move(e->tool_name);
                tool->input = types::JsonValue::cut_from(
                    types::shown_arguments(e->tool_input.get()), e->tool_input);
                return true;
            }
        finish_thinking_block(s.blocks, cx.now);
        s.blocks.push_back(tool_block(std::move(*e)));
    } else if (auto* e = as<ev::ToolExecutionResult>(event)) {
        s.round_closed = true;
        for (auto it = s.blocks.rbegin(); it != s.blocks.rend(); ++it)
            if (auto* tool = std::get_if<block::Tool>(&*it); tool && tool->id == e->tool_id) {
                tool->result = std::move(e->result);
                tool->outcome = e->outcome;
                break;
            }
    } else if (auto* e = as<ev::TextComplete>(event)) {
        const bool quit = s.quit_pressed_at && cx.now - *s.quit_pressed_at <= kQuitAsItEnds;
        end_turn(st, s, cx, true, e->stop_reason);
        if (quit) out = {effect::Quit{}};
    } else if (as<ev::TurnCompleted>(event)) {
        // A turn the engine ended without a final answer (cancelled between tools, a refused
        // approval wait) also returns to the idle screen, keeping what was shown.
        const bool quit = s.quit_pressed_at && cx.now - *s.quit_pressed_at <= kQuitAsItEnds;
        end_turn(st, s, cx, false);
        if (quit) out = {effect::Quit{}};
    } else if (auto* e = as<ev::ToolAwaitingApproval>(event)) {
        finish_thinking_block(s.blocks, cx.now);
        take_approval(s, std::move(*e));
    } else if (auto* e = as<ev::AskUserQuestion>(event)) {
        s.question = question_from(std::move(*e));
    } else if (auto* e = as<ev::Error>(event)) {
        s.blocks.clear();
        auto ready = ready_from_streaming(std::move(s));
        report_error(ready, *e, cx);
        ready.turn_ended = true;
        ready.turn_cancelled = true;
        st.screen = std::move(ready);
        out = cmd(op::Cancel{});
    } else if (auto* e = as<ev::SessionListResult>(event)) {
        lg().info("SessionListResult received while streaming ({} bytes)", e->output.size());
        if (!s.session_picker) cx.notice(s.transcript, std::move(e->output));
    } else if (auto* e = as<ev::ScopeInfo>(event)) {
        s.scope = std::move(e->paths);
    } else if (as<ev::SessionRenamed>(event) || as<ev::ScopeCreatePrompt>(event) ||
               as<ev::AgentLoaded>(event)) {
        out = ignored();
    } else if (auto* e = as<ev::AgentStarted>(event)) {
        note_agent_started(s, *e, cx);
    } else {
        return common_event(s, event, true, cx, out);
    }
    return true;
}

}  // namespace

StreamingState start_stream(ReadyState&& r, std::optional<LiveBlock> first, bool keep_totals,
                            Instant now) {
    StreamingState s;
    static_cast<ChatState&>(s) = std::move(static_cast<ChatState&>(r));
    if (first) s.blocks.push_back(std::move(*first));
    s.turn_started_at = now;
    s.last_event_at = now;
    if (!keep_totals) {
        s.session_cost_usd.reset();
        s.session_input_tokens = 0;
        s.session_output_tokens = 0;
    }
    s.context_usage_pct.reset();
    s.plan.reset();
    s.status_line.reset();
    s.search_query.clear();
    s.login_email.clear();
    text::wipe(s.login_password);
    s.session_picker.reset();
    s.search_index = 0;
    s.search_open = false;
    s.help_open = false;
    s.error_log_open = false;
    s.plan_overlay_open = false;
    s.settings_open = false;
    s.login_form_open = false;
    s.login_focus_password = false;
    s.model_popup_open = false;
    s.last_scroll_key_at.reset();
    s.last_scroll_key = kNoScrollKey;
    return s;
}

void commit_blocks(ReadyState& ready, std::vector<LiveBlock> blocks, Ctx& cx) {
    for (auto& b : blocks) {
        if (auto* t = std::get_if<block::Text>(&b)) {
            add_cell(ready.transcript, cx.ids, cx.now, MessageRole::Assistant, std::move(t->text));
        } else if (auto* th = std::get_if<block::Thinking>(&b)) {
            auto header =
                fmt::format("Thinking ({}s)", text::fixed(th->duration_secs.value_or(0), 1));
            auto content = th->text.empty() ? header : header + "\n" + th->text;
            add_cell(ready.transcript, cx.ids, cx.now, MessageRole::Thinking, std::move(content),
                     true);
        } else if (auto* tool = std::get_if<block::Tool>(&b)) {
            if (!tool->result) continue;
            add_cell(ready.transcript, cx.ids, cx.now, MessageRole::Tool,
                     folded_tool_text(tool->name, tool->input, *tool->result, tool->outcome), true);
            ready.transcript.cells.edit().back().outcome = tool->outcome;
        }
    }
}

bool chat_event(AppState& st, EngineEvent& event, Ctx& cx, Effects& out) {
    const bool turn_completed = as<ev::TurnCompleted>(event) != nullptr;
    bool handled = false;
    if (auto* r = st.as<ReadyState>())
        handled = ready_event(st, *r, event, cx, out);
    else if (auto* s = st.as<StreamingState>())
        handled = streaming_event(st, *s, event, cx, out);
    if (!turn_completed) return handled;
    // The engine is free again: a prompt held while its turn was ending goes now.
    if (auto* r = st.as<ReadyState>()) {
        r->turn_open = false;
        if (r->prompt_held() && !r->input.empty()) {
            r->status_line.reset();
            auto sent = send_input(st, cx);
            out.insert(out.end(), sent.begin(), sent.end());
            if (out.empty() || !std::holds_alternative<effect::None>(out.front()))
                out.insert(out.begin(), effect::None{});
        }
        r = st.as<ReadyState>();
        if (r && !r->prompt_held()) r->held_line.reset();
    }
    return handled;
}

}  // namespace zv::app_state::reducer
