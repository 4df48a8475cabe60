// The interface main loop: each tick reads the terminal, takes the engine's events, the
// interface's own events and the forwarded log lines, feeds them through the reducer, carries out
// the effects, loads the @-picker's candidates and draws at most every 8 ms.
#include <spdlog/logger.h>

#include <array>
#include <chrono>
#include <filesystem>

#include "app/app.hpp"
#include "app/effects.hpp"
#include "app_state/reducer.hpp"
#include "runtime/log_forward.hpp"
#include "tui/input.hpp"
#include "tui/terminal.hpp"
#include "types/context_ref.hpp"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The input wait by screen, in the order of AppState's variants: a streaming turn, the error
// screen and governance want events sooner.
constexpr std::array<std::chrono::milliseconds, 7> kTickPollTimeouts{48ms, 48ms, 24ms, 24ms,
                                                                     48ms, 48ms, 24ms};
static_assert(std::variant_size_v<app_state::AppState::Screen> == kTickPollTimeouts.size());

app_state::AppMessage to_message(tui::InputMessage in) {
    app_state::AppMessage m;
    std::visit(
        [&](auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, tui::KeyMsg>)
                m.body = v.key;
            else if constexpr (std::is_same_v<V, tui::ScrollMsg>)
                m.body = app_state::msg::Scroll{v.delta};
            else if constexpr (std::is_same_v<V, tui::ResizeMsg>)
                m.body = app_state::msg::Resize{v.cols, v.rows};
            else if constexpr (std::is_same_v<V, tui::TickMsg>)
                m.body = app_state::msg::Tick{};
            else if constexpr (std::is_same_v<V, tui::PasteMsg>)
                m.body = app_state::msg::Paste{std::move(v.text)};
        },
        in);
    return m;
}

app_state::AppMessage engine_message(types::EngineEvent e) {
    app_state::AppMessage m;
    m.body = std::move(e);
    return m;
}

// Opens the @-picker's candidates once per opened picker: the first scope folder, else the
// current folder; a root that is missing or no folder is tried again next tick.
void refresh_mention_candidates(App& app) {
    auto* r = app.state.as<app_state::ReadyState>();
    if (!r || !r->mention || r->mention->entries_ready) return;
    fs::path root;
    if (!r->scope.empty()) {
        root = r->scope.front();
    } else {
        std::error_code ec;
        root = fs::current_path(ec);
        if (ec) root.clear();
    }
    std::error_code ec;
    if (root.empty() || !fs::is_directory(root, ec)) return;
    auto entries = run_off_loop(
        app, [root] { return types::collect_mention_entries(root, types::kMentionDepthLimit); });
    // Draining during the walk does not touch the state, so `r` still points at the picker.
    r->mention_entries = std::move(entries);
    r->mention->entries_ready = true;
    r->mention->candidates =
        types::filter_mention_entries(*r->mention_entries, {}, r->mention->query);
}

}  // namespace

Status<> App::run() {
    if (!terminal) return zv::err(std::string("no terminal to run the interface on"));
    if (dynamic_cast<tui::PosixTerminal*>(terminal.get())) tui::install_restore_on_signal();

    // Restores the terminal on every way out, an exception included.
    tui::TerminalSession session(*terminal);
    if (auto st = session.start(); !st) {
        session.restore();
        return st;
    }
    std::optional<tui::EventPump> pump;
    if (auto p = tui::EventPump::create(*terminal); !p) {
        session.restore();
        return zv::err(std::move(p.error()));
    } else {
        pump.emplace(std::move(p.value()));
    }
    auto fail = [&](std::string error) -> Status<> {
        pump.reset();  // bracketed paste off first, then the rest of the terminal
        session.restore();
        return zv::err(std::move(error));
    };

    std::vector<app_state::AppMessage> messages;
    while (running) {
        const auto now = std::chrono::steady_clock::now();
        const auto unix_seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
        // Work made by the last tick's effects is reduced without waiting for input, and the
        // first frame is not held back by an input wait.
        const bool queued = !last_draw || !drained_events.empty() || !pending_events.empty() ||
                            !pending_messages.empty();
        const auto wait = queued ? 0ms : kTickPollTimeouts[state.screen.index()];
        auto polled = pump->poll(wait);
        if (!polled) return fail(std::move(polled.error()));

        messages.clear();
        for (auto& in : *polled) messages.push_back(to_message(std::move(in)));
        // Engine events: those taken while an effect waited, then the channel's.
        drain_engine_events(*this);
        for (auto& e : drained_events) messages.push_back(engine_message(std::move(e)));
        drained_events.clear();
        for (auto& e : pending_events) messages.push_back(engine_message(std::move(e)));
        pending_events.clear();
        for (auto& m : pending_messages) messages.push_back(std::move(m));
        pending_messages.clear();
        for (auto& [level, text] : log::drain_forwarded_logs())
            messages.push_back(engine_message(types::ev::Notification{level, text}));

        for (auto& m : messages) {
            m.now = now;
            m.unix_seconds = unix_seconds;
            auto update = app_state::update_state(std::move(state), std::move(m));
            state = std::move(update.state);
            for (auto& effect : update.effects)
                if (run_effect(*this, std::move(effect)) == Flow::Quit) break;
            if (!running) break;
        }
        if (!running) break;

        refresh_mention_candidates(*this);

        if (should_draw(now)) {
            if (auto st = draw(); !st) return fail(std::move(st.error()));
            last_draw = now;
        }
    }
    session.restore();
    pump.reset();
    return ok();
}

}  // namespace zv::app
