// A small driver for reducer tests: feeds messages through update_state, keeps the state and the
// last effects, and offers short ways to type, press keys and send engine events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>

#include "app_state/approval_text.hpp"
#include "app_state/reducer.hpp"
#include "app_state/state_text.hpp"

namespace zv::app_state::testing {

using namespace std::chrono_literals;

inline Instant t0() {
    return Instant{} + std::chrono::hours(1);
}

inline KeyInput key(KeyCode code, char32_t ch = 0) {
    return KeyInput{code, ch};
}
inline KeyInput ctrl(char32_t ch) {
    return KeyInput{KeyCode::Char, ch, false, true};
}
inline KeyInput alt(char32_t ch) {
    return KeyInput{KeyCode::Char, ch, false, false, true};
}

// The commands of an effect list that starts with None (empty when the shape is different).
inline std::vector<EngineOp> commands(const std::vector<Effect>& fx) {
    std::vector<EngineOp> out;
    for (const auto& e : fx)
        if (auto* c = std::get_if<effect::Command>(&e)) out.push_back(c->op);
    return out;
}

inline bool is_none(const std::vector<Effect>& fx) {
    return fx.size() == 1 && std::holds_alternative<effect::None>(fx[0]);
}

struct Driver {
    AppState st = AppState::initial(t0(), 7);
    std::vector<Effect> fx;
    Instant now = t0();
    bool frames = true;  // a frame is drawn after every message, as the program's loop does

    Driver& send(AppMessage m) {
        m.now = now;
        auto next = update_state(std::move(st), std::move(m));
        st = std::move(next.state);
        fx = std::move(next.effects);
        // The program draws a frame after each pass: a waiting approval is then on the screen.
        if (auto* s = st.as<StreamingState>(); s && s->approval_pending && frames)
            note_approval_drawn(st, *s, approval_rows(*s, st.screen_width).size(), now);
        if (frames) note_decision_drawn(st, now);
        return *this;
    }
    // Keys come at a user's pace: an Enter a moment after the frame before it, as a deliberate
    // press does (one that comes sooner answers nothing; tests of that send their own times).
    // An Enter is then let go: no key follows it before the loop looks at the input again.
    Driver& press(KeyInput k) {
        if (k.code == KeyCode::Enter) now += std::chrono::milliseconds(300);
        send(AppMessage{k});
        return k.code == KeyCode::Enter ? let_go() : *this;
    }
    // The input seen empty kEnterLetGo after an Enter that waits for it: its effects join the
    // Enter's.
    Driver& let_go() {
        if (!st.enter_let_go) return *this;
        auto pressed = std::move(fx);
        now += kEnterLetGo;
        send(AppMessage{msg::Tick{now}});
        for (auto& e : fx)
            if (!std::holds_alternative<effect::None>(e)) pressed.push_back(std::move(e));
        fx = std::move(pressed);
        return *this;
    }
    // A second later: what the last frame showed has been read.
    Driver& later() {
        now += std::chrono::seconds(1);
        return *this;
    }
    Driver& press(KeyCode c) { return press(key(c)); }
    Driver& type(std::string_view s) {
        for (std::size_t i = 0; i < s.size();) {
            auto next = text::next_boundary(s, i);
            auto piece = s.substr(i, next - i);
            char32_t c = static_cast<unsigned char>(piece[0]);
            if (piece.size() > 1) {
                // decode multi-byte characters
                c = 0;
                unsigned char b0 = piece[0];
                int len = piece.size();
                c = len == 2 ? b0 & 0x1f : len == 3 ? b0 & 0x0f : b0 & 0x07;
                for (int k = 1; k < len; ++k)
                    c = (c << 6) | (static_cast<unsigned char>(piece[k]) & 0x3f);
            }
            press(key(KeyCode::Char, c));
            i = next;
        }
        return *this;
    }
    // Puts a line into the prompt (as if typed, with no picker open) and submits it.
    // Types a line on the idle screen and presses Enter; a turn still running from an earlier
    // prompt is ended first, as the engine would end it.
    Driver& submit(std::string_view line) {
        if (st.as<StreamingState>() || (st.as<ReadyState>() && ready().turn_open))
            event(ev::TurnCompleted{});
        auto& r = ready();
        r.input = std::string(line);
        r.cursor = r.input.size();
        return press(KeyCode::Enter);
    }
    Driver& event(EngineEvent e) { return send(AppMessage{std::move(e)}); }
    Driver& paste(std::string s) { return send(AppMessage{msg::Paste{std::move(s)}}); }

    ReadyState& ready() {
        auto* r = st.as<ReadyState>();
        EXPECT_NE(r, nullptr) << "screen is not Ready";
        return *r;
    }
    StreamingState& streaming() {
        auto* s = st.as<StreamingState>();
        EXPECT_NE(s, nullptr) << "screen is not Streaming";
        return *s;
    }
    // The newest transcript cell of the chat screen.
    const MessageCell& last_cell() {
        if (auto* s = st.as<StreamingState>()) return s->transcript.cells.back();
        return ready().transcript.cells.back();
    }
    std::vector<EngineOp> ops() const { return commands(fx); }
};

}  // namespace zv::app_state::testing
