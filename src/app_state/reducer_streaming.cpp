// The chat screen while a turn runs: cancelling it, answering tool approvals and ask_user
// questions, overlays, the session picker, search, scrolling and folding of the live blocks.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "app_state/approval_text.hpp"
#include "app_state/reducer_internal.hpp"
#include "app_state/state_helpers.hpp"
#include "app_state/state_text.hpp"

namespace zv::app_state::reducer {
namespace {

std::uint64_t line_count(const StreamingState& s) {
    return transcript_line_count(s.transcript) + live_block_line_count(s.blocks);
}

void toggle_last_foldable(StreamingState& s) {
    for (auto it = s.blocks.rbegin(); it != s.blocks.rend(); ++it) {
        if (auto* th = std::get_if<block::Thinking>(&*it)) {
            th->collapsed = !th->collapsed;
            return;
        }
        if (auto* tool = std::get_if<block::Tool>(&*it)) {
            tool->collapsed = !tool->collapsed;
            return;
        }
    }
}

Effects scroll_keys(StreamingState& s, const KeyInput& key, Instant now) {
    switch (key.code) {
        case KeyCode::Up:
            return scroll_up_key(s, key, line_count(s), now);
        case KeyCode::Down:
            return scroll_down_key(s, key, line_count(s), now);
        case KeyCode::PageUp:
            page_up(s, line_count(s));
            return none();
        case KeyCode::PageDown:
            page_down(s, line_count(s));
            return none();
        default:
            return ignored();
    }
}

// Editing keys for the input line kept through the turn; false for any other key.
bool edit_input(ChatState& c, const KeyInput& key) {
    switch (key.code) {
        case KeyCode::Char:
            if (key.ctrl || key.alt) return false;
            c.cursor = text::insert_at(c.input, c.cursor, text::encode(key.ch));
            return true;
        case KeyCode::Backspace:
            c.cursor = text::erase_before(c.input, c.cursor);
            return true;
        case KeyCode::Delete:
            text::erase_at(c.input, c.cursor);
            return true;
        case KeyCode::Left:
            c.cursor = text::prev_boundary(c.input, c.cursor);
            return true;
        case KeyCode::Right:
            c.cursor = text::next_boundary(c.input, c.cursor);
            return true;
        case KeyCode::Home:
            c.cursor = 0;
            return true;
        case KeyCode::End:
            c.cursor = c.input.size();
            return true;
        default:
            return false;
    }
}

Effects cancel_turn(AppState& st, StreamingState& s, Ctx& cx);

Effects esc_key(AppState& st, StreamingState& s, Ctx& cx) {
    if (s.session_picker && s.session_picker->menu_open) {
        s.session_picker->menu_open = false;
    } else if (s.session_picker) {
        s.session_picker.reset();
    } else if (s.settings_open) {
        s.settings_open = false;
        s.login_password.clear();
    } else if (s.model_popup_open) {
        s.model_popup_open = false;
    } else if (s.plan_overlay_open) {
        s.plan_overlay_open = false;
    } else if (s.error_log_open) {
        s.error_log_open = false;
    } else if (s.help_open) {
        s.help_open = false;
    } else if (s.search_open) {
        s.search_open = false;
        s.search_query.clear();
        s.search_index = 0;
    } else {
        return cancel_turn(st, s, cx);
    }
    return none();
}

// A checkpoint restore under way: cancelled, it puts back what it changed before it ends.
bool restoring(const block::Tool& tool) {
    const auto& in = *tool.input;
    if (tool.name != "checkpoint" || !in.is_object()) return false;
    auto op = in.find("operation");
    return op != in.end() && op->is_string() && op->get<std::string>() == "restore";
}

Effects cancel_turn(AppState& st, StreamingState& s, Ctx& cx) {
    // What was shown stays in the transcript, marked, though the model's history keeps none
    // of it.
    auto blocks = std::move(s.blocks);
    bool shown = !blocks.empty();
    bool undoing = false;
    for (auto& b : blocks)
        if (auto* tool = std::get_if<block::Tool>(&b); tool && !tool->result) {
            const bool restore = restoring(*tool);
            undoing = undoing || restore;
            tool->result = restore ? "cancelled: putting back what it changed" : "cancelled";
            tool->outcome = ToolOutcome::Cancelled;
        }
    auto ready = ready_from_streaming(std::move(s));
    commit_blocks(ready, std::move(blocks), cx);
    // A restore is not over at Esc: its own answer, once the tree is back, says how it ended.
    cx.notice(
        ready.transcript,
        undoing ? "⏹ Cancelling — the checkpoint restore is putting back what it changed; "
                  "its answer follows when it has."
        : shown ? "⏹ Cancelled — the partial answer above was not kept in the conversation."
                : "⏹ Cancelled.");
    ready.status_line.reset();
    ready.turn_ended = true;
    ready.turn_cancelled = true;
    st.screen = std::move(ready);
    return cmd(op::Cancel{});
}

bool is_ctrl_c(const KeyInput& key) {
    return key.code == KeyCode::Char && key.ctrl && key.ch == U'c';
}

// While a turn runs (streaming, or a call waiting for approval) Ctrl+C does not quit: the user is
// told how to stop the answer, and Ctrl+C on the idle screen quits.
Effects running_ctrl_c(StreamingState& s, const Ctx& cx) {
    s.status_line = std::string(s.approval_pending ? kCtrlCAtApproval : kCtrlCWhileRunning);
    if (!s.approval_pending && !s.question) s.quit_pressed_at = cx.now;
    return none();
}

Effects enter_key(AppState& st, StreamingState& s, Ctx& cx) {
    if (s.session_picker && !s.session_picker->rows.empty()) return session_picker_enter(s);
    if (s.search_open) {
        search_step(s, true);
        return none();
    }
    if (!s.input.empty()) {
        // Enter again on a held message sends it now: the answer stops (as Esc stops it) and the
        // message goes as soon as the engine has ended the turn.
        if (s.prompt_held()) return cancel_turn(st, s, cx);
        hold_prompt(s);
        return none();
    }
    toggle_last_foldable(s);
    return none();
}

Effects char_key(AppState& st, StreamingState& s, const KeyInput& key) {
    char32_t c = key.ch;
    if (key.ctrl && c == 'a') {
        bool any_open = std::any_of(s.agent_runs.begin(), s.agent_runs.end(),
                                    [](const AgentRun& a) { return !a.collapsed; });
        for (auto& a : s.agent_runs) a.collapsed = any_open;
        return none();
    }
    if (key.ctrl && c == 'd') {
        // The turn keeps running: its screen is kept (with any pending approval or question)
        // and comes back when the dashboard closes.
        s.settings_open = false;
        s.login_password.clear();
        s.session_picker.reset();
        s.model_popup_open = false;
        auto next = s.next_result_num;
        StreamingState saved = std::move(s);
        open_dashboard(st, std::move(saved), next);
        return none();
    }
    if (key.ctrl && c == 'e') return toggle_session_picker(s);
    if (key.ctrl && c == 'f') {
        s.search_open = !s.search_open;
        if (!s.search_open) {
            s.search_query.clear();
            s.search_index = 0;
        }
        return none();
    }
    if (key.alt && c == 'm') {
        s.model_popup_open = !s.model_popup_open;
        s.settings_open = false;
        s.login_password.clear();
        s.session_picker.reset();
        return none();
    }
    if (key.ctrl && c == 's') {
        s.settings_open = !s.settings_open;
        if (!s.settings_open) s.login_password.clear();
        return none();
    }
    if (key.ctrl && c == 't') {
        toggle_thinking_cells(s.transcript.cells.edit());
        toggle_thinking_blocks(s.blocks);
        return none();
    }
    if (c == ' ' && s.input.empty() && !s.search_open) {
        if (!s.session_picker) toggle_last_foldable(s);
        return none();
    }
    if (s.search_open) {
        s.search_query += text::encode(c);
        search_refresh(s);
        return none();
    }
    if (c == '?' && s.input.empty()) {
        s.help_open = !s.help_open;
        return none();
    }
    if (key.ctrl && c == 'p') {
        s.plan_overlay_open = true;
        s.help_open = false;
        s.error_log_open = false;
        return none();
    }
    if (key.ctrl && c == 'r') {
        s.error_log_open = !s.error_log_open;
        s.error_log_scroll = 0;
        s.plan_overlay_open = false;
        return none();
    }
    // Typing while the answer arrives is kept in the input line for the next prompt.
    if (edit_input(s, key)) return none();
    return ignored();
}

}  // namespace

ReadyState ready_from_streaming(StreamingState&& s) {
    ReadyState r;
    static_cast<ChatState&>(r) = std::move(static_cast<ChatState&>(s));
    r.search_query.clear();
    r.login_email.clear();
    r.login_password.clear();
    r.session_picker.reset();
    r.search_open = false;
    r.help_open = false;
    r.error_log_open = false;
    r.plan_overlay_open = false;
    r.settings_open = false;
    r.login_form_open = false;
    r.login_focus_password = false;
    r.model_popup_open = false;
    r.scroll = kFollowEnd;
    r.last_scroll_key_at.reset();
    r.last_scroll_key = kNoScrollKey;
    r.search_index = 0;
    return r;
}

namespace {

// Enter approves only what has been on the screen: calls that do not fit the band open a full
// view first, and there Enter pages on until the last row has been shown.
Effects approval_key(AppState& st, StreamingState& s, const KeyInput& key, Ctx& cx) {
    auto finish = [&](EngineOp answer) {
        s.approval_pending = false;
        s.approval_enter_held = false;
        s.approval_ids.clear();
        s.approval_calls.clear();
        s.approval_expanded = false;
        s.approval_scroll = 0;
        return cmd(std::move(answer));
    };
    // A space cannot start a message here: on an empty line it would only make Enter keep a
    // blank message in place of approving.
    if (key.code == KeyCode::Char && key.ch == U' ' && !key.ctrl && !key.alt && s.input.empty())
        return none();
    // Text typed while the approval waits goes to the input line, never to the approval.
    if (key.code != KeyCode::Up && key.code != KeyCode::Down && edit_input(s, key)) return none();
    // Enter with text in the input keeps it for the end of the turn, as at any other moment of
    // the turn: a user typing an objection must not approve the call by finishing the line.
    if (key.code == KeyCode::Enter && !s.input.empty()) {
        // Line breaks pasted with text (a terminal that does not bracket pastes) leave the text
        // in the input: they neither hold it nor send it.
        if (!cx.arrival.alone) return none();
        // Enter again sends it now: the whole turn stops, this call unanswered, and the message
        // goes once the engine has ended it.
        if (s.prompt_held()) return cancel_turn(st, s, cx);
        hold_prompt(s);
        return none();
    }
    if (key.code == KeyCode::Esc && !s.input.empty()) {
        // Esc clears the input first, as everywhere; a second Esc rejects.
        s.input.clear();
        s.cursor = 0;
        return none();
    }
    if (key.code == KeyCode::Esc) {
        // The engine answers rejected calls to the model only; their cards keep the verdict.
        // Only the calls that wait for this answer are rejected: a sub-agent whose call is
        // asked about runs on, and its own card stays running.
        const auto waits = [&](const block::Tool& tool) {
            return s.approval_ids.empty() || std::find(s.approval_ids.begin(), s.approval_ids.end(),
                                                       tool.id) != s.approval_ids.end();
        };
        for (auto& b : s.blocks)
            if (auto* tool = std::get_if<block::Tool>(&b); tool && !tool->result && waits(*tool)) {
                tool->result = "Rejected by the user";
                tool->outcome = ToolOutcome::Failed;
            }
        return finish(op::RejectToolCalls{});
    }
    const auto rows = approval_rows(s, st.screen_width).size();
    const bool fits = st.screen_width > 0 && rows <= approval_band_rows(st.screen_height);
    const std::size_t page = approval_page_rows(st.screen_height);
    const std::size_t last_top = rows > page ? rows - page : 0;
    if (key.code == KeyCode::Enter) {
        // Enter answers for what the terminal was last sent: a key read with the one that
        // turned the page, or before the frame that shows the present view, is no answer.
        const auto& d = s.approval_drawn;
        if (!d || d->generation != s.approval_generation || d->rows != rows ||
            d->width != st.screen_width || d->height != st.screen_height ||
            d->expanded != s.approval_expanded || d->scroll != s.approval_scroll) {
            s.approval_enter_held = true;
            return none();
        }
        if (!fits && !s.approval_expanded) {
            s.approval_expanded = true;
            s.approval_scroll = 0;
            return none();
        }
        if (fits || s.approval_scroll >= last_top) {
            // Approval answers only to an Enter pressed once the card was there to read: not
            // one typed ahead, held down, or brought by a paste. One held back says so, and the
            // next Enter, pressed as a key, approves.
            if (!cx.enter_answers(d->at)) {
                // One that waits to be let go is no longer held back.
                s.approval_enter_held = !cx.enter_waits();
                return none();
            }
            return finish(op::ApproveToolCalls{});
        }
        s.approval_scroll = std::min(s.approval_scroll + page, last_top);
        return none();
    }
    if (!s.approval_expanded) {
        if (key.code == KeyCode::Tab && !fits) {
            s.approval_expanded = true;
            s.approval_scroll = 0;
            return none();
        }
        return scroll_keys(s, key, cx.now);
    }
    switch (key.code) {
        case KeyCode::Up:
            if (s.approval_scroll > 0) --s.approval_scroll;
            break;
        case KeyCode::Down:
            s.approval_scroll = std::min(s.approval_scroll + 1, last_top);
            break;
        case KeyCode::PageUp:
            s.approval_scroll = s.approval_scroll > page ? s.approval_scroll - page : 0;
            break;
        case KeyCode::PageDown:
            s.approval_scroll = std::min(s.approval_scroll + page, last_top);
            break;
        case KeyCode::Tab:
            s.approval_expanded = false;
            break;
        default:
            break;
    }
    return none();
}

}  // namespace

Effects streaming_key(AppState& st, const KeyInput& key, Ctx& cx) {
    auto& s = *st.as<StreamingState>();
    bool ctrl_p = key.code == KeyCode::Char && key.ctrl && key.ch == 'p';
    if (s.plan_overlay_open && (key.code == KeyCode::Esc || ctrl_p)) {
        s.plan_overlay_open = false;
        return none();
    }
    // One rule for the whole turn: streaming, a call waiting for approval, a question.
    if (is_ctrl_c(key)) return running_ctrl_c(s, cx);
    s.quit_pressed_at.reset();
    if (s.question) {
        // Enter answers only once the question was there to read, as on a card.
        if (key.code == KeyCode::Enter && !cx.enter_answers(s.question->shown_at)) {
            s.question->enter_held = !cx.enter_waits();
            return none();
        }
        if (auto answer = question_key(*s.question, key)) {
            s.question.reset();
            return cmd(std::move(*answer));
        }
        return none();
    }
    if (s.approval_pending) return approval_key(st, s, key, cx);
    if (error_log_key(s, key)) return none();
    switch (key.code) {
        case KeyCode::Esc:
            return esc_key(st, s, cx);
        case KeyCode::Enter:
            return enter_key(st, s, cx);
        case KeyCode::Char:
            return char_key(st, s, key);
        case KeyCode::Backspace:
            if (!s.search_open) {
                edit_input(s, key);
                return none();
            }
            text::pop_char(s.search_query);
            search_refresh(s);
            return none();
        case KeyCode::Delete:
        case KeyCode::Left:
        case KeyCode::Right:
        case KeyCode::Home:
        case KeyCode::End:
            if (s.search_open || s.session_picker) return ignored();
            edit_input(s, key);
            return none();
        case KeyCode::Up:
        case KeyCode::Down: {
            bool down = key.code == KeyCode::Down;
            if (s.session_picker && s.session_picker->menu_open) {
                auto& p = *s.session_picker;
                if (down)
                    p.action = 1;
                else if (p.action > 0)
                    --p.action;
                return none();
            }
            if (s.session_picker) {
                auto& p = *s.session_picker;
                if (!p.rows.empty()) {
                    if (down && p.selected + 1 < p.rows.size()) ++p.selected;
                    if (!down && p.selected > 0) --p.selected;
                }
                return none();
            }
            if (s.search_open) {
                search_step(s, down);
                return none();
            }
            return scroll_keys(s, key, cx.now);
        }
        case KeyCode::PageUp:
        case KeyCode::PageDown:
            return scroll_keys(s, key, cx.now);
        default:
            return ignored();
    }
}

Effects streaming_paste(StreamingState& s, std::string text) {
    // A question takes the paste into the field being edited; otherwise the input line keeps
    // it. It never answers an approval or a question by itself.
    if (s.question &&
        (s.question->editing_supplementary || s.question->question_type == QuestionType::Text)) {
        auto& q = *s.question;
        if (q.editing_supplementary)
            q.supplementary_cursor = text::insert_at(q.supplementary, q.supplementary_cursor, text);
        else
            q.answer_cursor = text::insert_at(q.answer, q.answer_cursor, text);
        return none();
    }
    if (s.search_open) return ignored();
    s.cursor = text::insert_at(s.input, s.cursor, text);
    return none();
}

Effects streaming_scroll(StreamingState& s, std::int16_t delta) {
    if (s.search_open) return ignored();
    wheel(s, delta, line_count(s));
    return none();
}

}  // namespace zv::app_state::reducer
