// The reducer's frame: dispatch of every message by screen and kind to its handler.
#include "app_state/reducer.hpp"

#include <utility>

#include "app_state/approval_text.hpp"
#include "app_state/reducer_internal.hpp"

namespace zv::app_state {
namespace {

using namespace reducer;

Effects dispatch(AppState& st, AppMessage& m, Ctx& cx) {
    auto* key = std::get_if<KeyInput>(&m.body);
    if (st.as<SetupState>()) {
        if (key) {
            st.screen = make_ready(InteractionMode::Act, cx.now, cx.ids);
            return none();
        }
        return shared_message(st, m, cx);
    }
    if (auto* r = st.as<ReadyState>()) {
        if (key || std::holds_alternative<msg::FileTreeListed>(m.body)) {
            Effects out;
            if (key)
                out = key->code == KeyCode::Enter ? ready_enter(st, cx) : ready_key(st, *key, cx);
            else
                out = ready_file_tree(*r, std::move(std::get<msg::FileTreeListed>(m.body)));
            if (auto* after = st.as<ReadyState>(); after && after->file_tree)
                keep_tree_selection_in_view(*after->file_tree, st.screen_height);
            return out;
        }
        if (auto* s = std::get_if<msg::Scroll>(&m.body)) return ready_scroll(*r, s->delta);
        if (auto* p = std::get_if<msg::Paste>(&m.body)) return ready_paste(*r, std::move(p->text));
        if (auto* f = std::get_if<msg::FilePreviewRead>(&m.body))
            return ready_file_preview(*r, std::move(*f));
        if (auto* e = std::get_if<EngineEvent>(&m.body)) {
            Effects out;
            if (chat_event(st, *e, cx, out)) return out;
        }
        return shared_message(st, m, cx);
    }
    if (auto* s = st.as<StreamingState>()) {
        if (key) return streaming_key(st, *key, cx);
        if (auto* sc = std::get_if<msg::Scroll>(&m.body)) return streaming_scroll(*s, sc->delta);
        if (auto* p = std::get_if<msg::Paste>(&m.body))
            return streaming_paste(*s, std::move(p->text));
        if (auto* e = std::get_if<EngineEvent>(&m.body)) {
            Effects out;
            if (chat_event(st, *e, cx, out)) return out;
        }
        return shared_message(st, m, cx);
    }
    if (key) {
        if (st.as<ErrorScreen>()) return error_key(st, *key, cx);
        if (st.as<WizardState>()) return wizard_key(st, *key, cx);
        if (st.as<DashboardState>()) return dashboard_key(st, *key, cx);
        if (st.as<GovernanceState>()) return governance_key(st, *key, cx);
    }
    return shared_message(st, m, cx);
}

}  // namespace

std::string unsaved_turns_note(std::uint64_t count, std::string_view reason) {
    std::string out =
        std::to_string(count) + (count == 1 ? " turn is" : " turns are") + " not saved yet";
    if (!reason.empty()) out += " (" + std::string(reason) + ")";
    return out + ".";
}

std::string unsaved_turns_question(std::uint64_t count, std::string_view reason,
                                   std::string_view lost_why) {
    auto note = unsaved_turns_note(count, reason);
    note.pop_back();
    if (!lost_why.empty())
        note += ", nor can " + std::string(count == 1 ? "it" : "they") + " be kept (" +
                std::string(lost_why) + "): quitting now loses " + (count == 1 ? "it" : "them");
    return note + ". Quit anyway? [y/N]";
}

namespace {

void ask_quit_question(AppState& state, reducer::Ctx& cx) {
    state.quit_question = true;
    if (auto* c = state.chat())
        cx.notice(c->transcript, unsaved_turns_question(state.unsaved_turns, state.unsaved_reason,
                                                        state.unsaved_lost_why));
}

// The decision on the screen that an Enter would answer (a call's card, a question, the plan's
// approval, the question whether to create scope folders), if one waits.
bool decision_waits(const AppState& st) {
    if (auto* s = st.as<StreamingState>()) return s->approval_pending || s->question;
    if (auto* r = st.as<ReadyState>()) return r->plan_approval_pending || r->scope_prompt_pending;
    if (auto* g = st.as<GovernanceState>()) return g->question.has_value();
    return false;
}

// An Enter that waited to be let go met another key: it was no lone press, and the decision
// says that it was held back.
void show_enter_held(AppState& st) {
    st.last_enter_held = true;
    if (auto* s = st.as<StreamingState>()) {
        if (s->question)
            s->question->enter_held = true;
        else if (s->approval_pending)
            s->approval_enter_held = true;
    } else if (auto* r = st.as<ReadyState>()) {
        if (r->scope_prompt_pending)
            r->status_line = std::string(kEnterAgainForScope);
        else if (r->plan_approval_pending)
            r->status_line = std::string(kEnterAgainForPlan);
    } else if (auto* g = st.as<GovernanceState>(); g && g->question) {
        g->question->enter_held = true;
    }
}

}  // namespace

StateUpdate update_state(AppState state, AppMessage message) {
    Effects let_go;
    if (state.enter_let_go) {
        // Any key or paste after an Enter that waits to be let go ends the wait (a held key's
        // repeat is judged as one); once the input has been seen empty for kEnterLetGo after
        // it, the Enter is judged again as let go.
        auto* tick = std::get_if<msg::Tick>(&message.body);
        // A key the terminal dropped (Insert, an unknown sequence) makes no event, but its read
        // came after the Enter's all the same.
        const bool key_read_since = tick && tick->input_key_read &&
                                    state.enter_let_go->arrival.read &&
                                    *tick->input_key_read > *state.enter_let_go->arrival.read;
        if (std::holds_alternative<KeyInput>(message.body) ||
            std::holds_alternative<msg::Paste>(message.body) || key_read_since) {
            state.enter_let_go.reset();
            show_enter_held(state);
        } else if (tick && tick->input_quiet_since &&
                   *tick->input_quiet_since >= state.enter_let_go->read_at + kEnterLetGo) {
            const auto pressed = *std::exchange(state.enter_let_go, std::nullopt);
            AppMessage enter{KeyInput{KeyCode::Enter}, message.now, message.unix_seconds,
                             pressed.arrival};
            reducer::Ctx again{message.now, message.unix_seconds, state.ids, pressed.arrival,
                               pressed.previous_enter};
            again.previous_held = pressed.previous_held;
            again.let_go = true;
            let_go = dispatch(state, enter, again);
        }
    }
    if (auto* key = std::get_if<KeyInput>(&message.body); key && key->code == KeyCode::Enter &&
                                                          (key->alt || message.arrival.after_esc) &&
                                                          decision_waits(state)) {
        // An Enter an Esc came just before is the user's Esc and then Enter: the Esc answers
        // the decision (rejects it), the Enter never does. One the terminal folded into Alt
        // carries that Esc, which is heard here; one that came after it is dropped.
        if (!key->alt) return {std::move(state), let_go.empty() ? none() : std::move(let_go)};
        message.body = KeyInput{KeyCode::Esc};
        message.arrival.after_esc = false;
    }
    reducer::Ctx cx{message.now, message.unix_seconds, state.ids, message.arrival, {}};
    if (auto* key = std::get_if<KeyInput>(&message.body); key && key->code == KeyCode::Enter) {
        cx.previous_enter = std::exchange(state.last_enter_at, message.now);
        cx.previous_held = state.last_enter_held;
        // A key the terminal reports as repeating is held down, never pressed to answer.
        if (key->repeat) cx.arrival.alone = false;
    }
    if (state.quit_question) {
        if (auto* key = std::get_if<KeyInput>(&message.body)) {
            // y quits; any other key keeps the program (and the turns) for another try.
            state.quit_question = false;
            if (key->code == KeyCode::Char && !key->ctrl && !key->alt &&
                (key->ch == U'y' || key->ch == U'Y'))
                return {std::move(state), {effect::Quit{}}};
            return {std::move(state), none()};
        }
    }
    if (state.quit_after_save) {
        // Quitting waits for the engine's last try: what is typed meanwhile is neither input nor
        // the answer to a question not yet shown. Ctrl+C again asks at once.
        if (auto* key = std::get_if<KeyInput>(&message.body);
            key && !(key->code == KeyCode::Char && key->ctrl && key->ch == U'c'))
            return {std::move(state), none()};
    }
    if (auto* e = std::get_if<EngineEvent>(&message.body)) {
        if (auto* u = reducer::as<ev::UnsavedTurns>(*e)) {
            state.unsaved_turns = u->count;
            state.unsaved_reason = u->reason;
            state.unsaved_lost_why = u->lost_why;
            if (!std::exchange(state.quit_after_save, false)) return {std::move(state), none()};
            // The try asked for by a quit has been made.
            if (state.unsaved_turns == 0) return {std::move(state), {effect::Quit{}}};
            ask_quit_question(state, cx);
            return {std::move(state), none()};
        }
    }
    auto effects = dispatch(state, message, cx);
    if (std::holds_alternative<KeyInput>(message.body) &&
        std::get<KeyInput>(message.body).code == KeyCode::Enter) {
        // An Enter in a stream of them counts as held back whatever it met (no decision waited
        // while a held key went on between two cards).
        const Instant came = cx.arrival.after.value_or(message.now);
        const bool streaming =
            !cx.arrival.alone || (cx.previous_enter && came < *cx.previous_enter + kEnterRepeatGap);
        state.last_enter_held = cx.held_back || streaming;
    }
    if (cx.enter_waits())
        state.enter_let_go =
            AppState::EnterLetGo{message.now, cx.arrival, cx.previous_enter, cx.previous_held};
    if (!let_go.empty()) {
        for (auto& e : effects)
            if (!std::holds_alternative<effect::None>(e)) let_go.push_back(std::move(e));
        effects = std::move(let_go);
    }
    // Any change to a held line withdraws it, whichever key or paste made the change: only the
    // text as it was when Enter was pressed is ever sent.
    if (auto* c = state.chat(); c && c->held_line && *c->held_line != c->input) {
        c->held_line.reset();
        if (c->status_line == kHeldLineNote) c->status_line.reset();
    }
    if (state.unsaved_turns > 0) {
        for (auto& e : effects) {
            if (!std::holds_alternative<effect::Quit>(e)) continue;
            // One try at once first, so that the question counts what is unsaved now (a disk
            // freed since the last timed try); a second quit while it runs asks at once.
            if (!state.quit_after_save) {
                state.quit_after_save = true;
                e = effect::Command{types::op::SaveNow{}};
                continue;
            }
            e = effect::None{};
            state.quit_after_save = false;
            ask_quit_question(state, cx);
        }
    }
    // A held-back Enter's sign says to wait until an Enter can answer again, then to press it.
    const auto answerable = decision_answerable_at(state);
    state.enter_wait =
        state.last_enter_held && !state.enter_let_go && answerable && message.now < *answerable;
    // A prompt held for a turn that ended while another screen was up goes once the idle
    // screen is back.
    if (auto* r = state.as<ReadyState>(); r && r->prompt_held() && !r->turn_open) {
        for (auto& e : send_input(state, cx))
            if (effects.empty() || !std::holds_alternative<effect::None>(e))
                effects.push_back(std::move(e));
    }
    return {std::move(state), std::move(effects)};
}

}  // namespace zv::app_state
