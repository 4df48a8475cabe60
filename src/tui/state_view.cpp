// Mapping of the reducer's state onto the widgets' view record.
#include "tui/state_view.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app_state/approval_text.hpp"
#include "app_state/slash.hpp"
#include "app_state/state.hpp"

namespace zv::tui {

namespace {

// Builds the record the widgets draw for whichever screen the state currently holds. One branch
// runs per state type; the ready and streaming branches share a common chat copy and then add or
// override their own fields, while the governance branch fills a smaller set itself. Small values
// are copied, but transcript cells, block texts, the file tree and some whole screen states are
// passed as pointers into the state. Several enums cross over by number alone, so the enumerators
// on both sides must keep matching values.
view::Mode mode_of(types::InteractionMode m) {
    return static_cast<view::Mode>(m);
}

// The cells are read in place; their stamp changes with every change to them.
void refer_cells(view::AppView& v, const app_state::Transcript& t) {
    v.transcript_stamp = t.cells.stamp();
    v.transcript_ref = &t.cells.all();
}

// Copies the rows, so the picker's list does not point into the state; first_visible becomes the
// view's scroll and menu_open its action_open.
view::SessionPickerState picker_view(const app_state::SessionPickerState& p) {
    view::SessionPickerState s;
    for (const auto& r : p.rows)
        s.sessions.push_back({r.id, r.title, r.updated_at, r.message_count});
    s.selected = p.selected;
    s.scroll = p.first_visible;
    s.action_selected = p.action;
    s.action_open = p.menu_open;
    return s;
}

// Fills the fields the ready and streaming screens have in common. It appends to the view's lists,
// so it must run once on a new view, and before the caller adjusts status_line, which it
// overwrites.
void copy_chat(view::AppView& v, const app_state::ChatState& c) {
    v.mode = mode_of(c.mode);
    refer_cells(v, c.transcript);
    for (const auto& r : c.agent_runs)
        v.agent_runs.push_back({r.agent_name, r.input, r.output, r.result_num, r.collapsed,
                                static_cast<std::uint8_t>(r.status)});
    v.scroll = c.scroll;
    v.search_query = c.search_query;
    v.search_index = c.search_index;
    v.scroll_to_match = c.scroll_to_match;
    v.search_open = c.search_open;
    v.model = c.model;
    v.models = c.models;
    v.secondary_model = c.secondary_model;
    // The state has no connection flag of its own; a model name means start-up connected one.
    v.connected = c.model != "not connected" && !c.offline;
    v.offline = c.offline;
    v.offline_reason = c.offline_reason;
    for (const auto& p : c.persona_tabs)
        v.persona_tabs.push_back({p.id, p.name, p.tab_label, p.color});
    v.active_persona = c.active_persona;
    v.scope = c.scope;
    v.context_usage_pct = c.context_usage_pct;
    v.session_cost_usd = c.session_cost_usd;
    v.session_input_tokens = c.session_input_tokens;
    v.session_output_tokens = c.session_output_tokens;
    v.status_line = c.status_line;
    for (const auto& e : c.error_log) v.error_log.push_back({e.source, e.message, e.level, e.at});
    v.help_open = c.help_open;
    v.error_log_open = c.error_log_open;
    v.error_log_scroll = c.error_log_scroll;
    v.plan_overlay_open = c.plan_overlay_open;
    v.settings_open = c.settings_open;
    v.login_form_open = c.login_form_open;
    v.login_focus_password = c.login_focus_password;
    v.login_email = c.login_email;
    // Only the password's length in bytes enters the view, not its text.
    v.login_password_bytes = c.login_password.size();
    v.model_popup_open = c.model_popup_open;
    // Without a plan the view's plan keeps its default. Task ids are turned into text here.
    if (c.plan) {
        view::PlanData p{c.plan->title, {}};
        for (const auto& t : c.plan->tasks)
            p.tasks.push_back(
                {std::to_string(t.id), t.description, static_cast<std::uint8_t>(t.status)});
        v.plan = std::move(p);
    }
    if (c.session_picker) v.session_picker = picker_view(*c.session_picker);
}

// Shared by the streaming and governance screens. enter_wait is the state-wide flag, handed in
// because the dialog does not hold it.
view::Question question_of(const app_state::QuestionDialog& q, bool enter_wait) {
    view::Question out;
    out.question = q.question;
    out.question_type = static_cast<std::uint8_t>(q.question_type);
    out.choices = q.choices;
    out.context = q.context;
    out.answer = q.answer;
    out.answer_cursor = q.answer_cursor;
    out.supplementary = q.supplementary;
    out.supplementary_cursor = q.supplementary_cursor;
    out.selected = q.selected;
    out.confirm_yes = q.confirm;
    out.focus_supplementary = q.editing_supplementary;
    out.enter_held = q.enter_held;
    // The wait sign needs both: an Enter held back in this dialog and the state-wide flag still
    // set.
    out.enter_wait = q.enter_held && enter_wait;
    return out;
}

// Sets the kind and only the fields that belong to it. Text and thinking blocks are referred to by
// pointer, so the block must outlive the view; a tool block's name, input and result are filled in
// directly.
view::LiveBlock block_of(const app_state::LiveBlock& b) {
    view::LiveBlock out;
    if (auto* t = std::get_if<app_state::block::Text>(&b)) {
        out.kind = view::LiveBlock::Kind::Text;
        out.text_ref = &t->text;
    } else if (auto* th = std::get_if<app_state::block::Thinking>(&b)) {
        out.kind = view::LiveBlock::Kind::Thinking;
        out.text_ref = &th->text;
        out.started_at = th->started_at;
        out.duration = th->duration_secs;
        out.collapsed = th->collapsed;
    } else if (auto* tool = std::get_if<app_state::block::Tool>(&b)) {
        out.kind = view::LiveBlock::Kind::Tool;
        out.name = tool->name;
        // An indent of -1 gives compact JSON on one line. The replace handler puts a replacement
        // character where the bytes are not valid UTF-8; the default handler would throw while a
        // frame is being built.
        out.input_json =
            tool->input.get().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        out.result = tool->result;
        // A tool without an outcome yet leaves the view's outcome at its default.
        if (tool->outcome) out.outcome = static_cast<view::Outcome>(*tool->outcome);
        out.collapsed = tool->collapsed;
    }
    return out;
}

}  // namespace

const std::vector<view::CommandInfo>& command_infos() {
    // Built on the first call and kept for the life of the program, so the pointer each view takes
    // to it stays valid from frame to frame.
    static const std::vector<view::CommandInfo> table = [] {
        std::vector<view::CommandInfo> out;
        for (const auto& c : app_state::slash_commands()) {
            view::CommandInfo info{std::string(c.name),
                                   {},
                                   std::string(c.description),
                                   static_cast<std::uint8_t>(c.category)};
            for (auto a : c.aliases) info.aliases.emplace_back(a);
            out.push_back(std::move(info));
        }
        return out;
    }();
    return table;
}

// Tries the state types in turn and fills the view for the one that matches; fields the branch
// does not set keep their defaults. The status line is settled last within a branch, since the
// chat copy first brings in the state's own.
view::AppView make_view(const app_state::AppState& state) {
    view::AppView v;
    v.commands = &command_infos();
    if (auto* r = state.as<app_state::ReadyState>()) {
        v.screen = view::Screen::Ready;
        copy_chat(v, *r);
        v.input = r->input;
        v.cursor = r->cursor;
        v.prompt_held = r->prompt_held();
        // A held-back Enter's sign says to wait while an Enter would still be held back.
        if (state.enter_wait && v.status_line == app_state::kEnterAgainForPlan)
            v.status_line = std::string(app_state::kEnterWaitForPlan);
        if (state.enter_wait && v.status_line == app_state::kEnterAgainForScope)
            v.status_line = std::string(app_state::kEnterWaitForScope);
        if (r->mention) {
            view::MentionState m{r->mention->query, {}, r->mention->selected};
            for (const auto& c : r->mention->candidates)
                m.candidates.push_back(
                    {c.label, c.insert_text, c.detail, static_cast<std::uint8_t>(c.kind)});
            v.mention = std::move(m);
        }
        // Points into the state rather than copying the tree; left at its default when no tree is
        // held.
        if (r->file_tree) v.file_tree = &*r->file_tree;
        if (r->slash_completion)
            v.slash_completion =
                view::SlashCompletion{r->slash_completion->query, r->slash_completion->selected,
                                      r->slash_completion->visible};
    } else if (auto* s = state.as<app_state::StreamingState>()) {
        v.screen = view::Screen::Streaming;
        copy_chat(v, *s);
        v.input = s->input;
        v.cursor = s->cursor;
        v.prompt_held = s->prompt_held();
        for (const auto& b : s->blocks) v.blocks.push_back(block_of(b));
        if (s->question) v.question = question_of(*s->question, state.enter_wait);
        v.approval_pending = s->approval_pending;
        if (s->approval_pending) {
            // A width of 0 falls back to 80 columns so that the rows can still be wrapped.
            std::uint16_t width = state.screen_width ? state.screen_width : 80;
            v.approval_rows = app_state::approval_rows(*s, width);
            v.approval_band_rows = app_state::approval_band_rows(state.screen_height);
            // An unknown width never counts as fitting, even if the rows wrapped at the fallback
            // width would be few enough.
            v.approval_fits =
                state.screen_width > 0 && v.approval_rows.size() <= v.approval_band_rows;
            v.approval_expanded = s->approval_expanded;
            v.approval_enter_held = s->approval_enter_held;
            v.approval_enter_wait = s->approval_enter_held && state.enter_wait;
            v.approval_scroll = s->approval_scroll;
            // The turn waits on the user, not on the model; what Ctrl+C said stays readable: at
            // the approval it is too long for the header and goes whole into the band.
            if (s->status_line == app_state::kCtrlCAtApproval)
                v.approval_notes =
                    app_state::wrap_rows({std::string(app_state::kCtrlCAtApproval)},
                                         static_cast<std::size_t>(width > 2 ? width - 2 : width));
            // Replaces the copied status line for as long as the approval is pending, with the one
            // Ctrl+C text as the exception. This has to come before the waiting time is added
            // below, or that would be lost.
            if (s->status_line != app_state::kCtrlCWhileRunning)
                v.status_line = "Waiting for approval";
        }
        v.ticks = s->ticks;
        if (s->waiting_secs) {
            auto wait = fmt::format("⏳ waiting for the model… {}s (Esc cancels)", *s->waiting_secs);
            // The waiting time is appended after two spaces, so an existing status stays readable:
            // "Waiting for approval" becomes "Waiting for approval  ⏳ waiting for the model… 5s
            // (Esc cancels)".
            v.status_line = v.status_line ? *v.status_line + "  " + wait : wait;
        }
    } else if (auto* e = state.as<app_state::ErrorScreen>()) {
        v.screen = view::Screen::Error;
        v.error_message = e->message;
        // The mode shown is the one stored for resuming, as the error screen is not filled through
        // the chat copy.
        v.mode = mode_of(e->resume_mode);
    } else if (state.as<app_state::SetupState>()) {
        v.screen = view::Screen::Setup;
    } else if (auto* w = state.as<app_state::WizardState>()) {
        v.screen = view::Screen::Wizard;
        v.mode = mode_of(w->kept.mode);
        // The wizard, dashboard and governance branches hand over the whole state object by
        // pointer, so their widgets can read fields that have no counterpart in the view.
        v.wizard = w;
    } else if (auto* d = state.as<app_state::DashboardState>()) {
        v.screen = view::Screen::Dashboard;
        v.dashboard = d;
    } else if (auto* g = state.as<app_state::GovernanceState>()) {
        v.screen = view::Screen::Governance;
        v.mode = view::Mode::Governance;
        v.governance_streaming = g->streaming;
        v.governance_turn_running = g->turn_running;
        v.governance = g;
        if (g->question) v.question = question_of(*g->question, state.enter_wait);
        if (g->session_picker) v.session_picker = picker_view(*g->session_picker);
        refer_cells(v, g->transcript);
        v.input = g->input;
        v.cursor = g->cursor;
        // The scroll is optional here; when unset, the view gets the follow-the-end value instead
        // of a row.
        v.scroll = g->scroll.value_or(app_state::kFollowEnd);
    }
    return v;
}
}  // namespace zv::tui
