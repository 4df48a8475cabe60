// The reducer's frame: dispatch of every message by screen and kind to its handler.
#include "app_state/reducer.hpp"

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

StateUpdate update_state(AppState state, AppMessage message) {
    reducer::Ctx cx{message.now, message.unix_seconds, state.ids};
    auto effects = dispatch(state, message, cx);
    // A prompt held for a turn that ended while another screen was up goes once the idle
    // screen is back.
    if (auto* r = state.as<ReadyState>(); r && r->prompt_held && !r->turn_open) {
        for (auto& e : send_input(state, cx))
            if (effects.empty() || !std::holds_alternative<effect::None>(e))
                effects.push_back(std::move(e));
    }
    return {std::move(state), std::move(effects)};
}

}  // namespace zv::app_state
