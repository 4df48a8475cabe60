// The interface main loop: each pass reads the terminal, takes the engine's events, the
// interface's own events and the forwarded log lines, feeds them through the reducer, carries out
// the effects, loads the @-picker's candidates and draws at most every 8 ms. Between passes it
// sleeps until input, a resize or news from the engine or the log; only while something on the
// screen moves does a timer wake it as well.
#include <spdlog/logger.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "app/app.hpp"
#include "app/app_log.hpp"
#include "app/effects.hpp"
#include "app/older_turns.hpp"
#include "app_state/approval_text.hpp"
#include "app_state/reducer.hpp"
#include "runtime/log_forward.hpp"
#include "runtime/waker.hpp"
#include "tui/input.hpp"
#include "tui/pacing.hpp"
#include "tui/terminal.hpp"
#include "tui/widgets/widgets.hpp"
#include "types/context_ref.hpp"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The spinner's pace while a turn runs: eight frames a second keep it moving while a long tool
// run costs the machine next to nothing.
constexpr auto kAnimationTick = 125ms;

// How long one pass measures the transcript's older cells while nothing else is happening.
constexpr auto kMeasureSlice = 4ms;

// Whether the screen changes with time alone: the streaming turn's spinners, and an @-picker
// still waiting for its folder to exist.
bool animating(const app_state::AppState& s) {
    // A call waiting for the user shows nothing that moves: the screen is drawn again only when
    // something changes, so a waiting card costs nothing however much it holds.
    if (auto* st = s.as<app_state::StreamingState>()) return !st->approval_pending;
    auto* r = s.as<app_state::ReadyState>();
    return r && r->mention && !r->mention->entries_ready;
}

app_state::AppMessage to_message(tui::InputMessage in) {
    app_state::AppMessage m;
    std::visit(
        [&](auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, tui::KeyMsg>) {
                m.body = v.key;
                m.arrival = v.arrival;
            } else if constexpr (std::is_same_v<V, tui::ScrollMsg>)
                m.body = app_state::msg::Scroll{v.delta};
            else if constexpr (std::is_same_v<V, tui::ResizeMsg>)
                m.body = app_state::msg::Resize{v.cols, v.rows};
            else if constexpr (std::is_same_v<V, tui::TickMsg>)
                m.body = app_state::msg::Tick{v.input_quiet_since, v.input_key_read};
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

    // News from the engine and the log ends the input wait.
    std::optional<WakeOn<Channel<types::EngineEvent>>> wake_on_events;
    std::optional<WakeOn<Channel<log::ForwardedLine>>> wake_on_logs;
    std::optional<WakeOn<Channel<Notice>>> wake_on_signin;
    if (auto waker = terminal->waker()) {
        wake_on_events.emplace(event_rx, waker);
        if (auto logs = log::forwarded_log_receiver()) wake_on_logs.emplace(*logs, waker);
        wake_on_signin.emplace(signin_outcomes, waker);
    }

    std::vector<app_state::AppMessage> messages;
    std::optional<std::chrono::steady_clock::time_point> last_tick;
    bool undrawn = false;  // the last pass changed the state but pacing held its frame back
    while (running) {
        // A frame that drew only the newest cells of a long transcript leaves the older ones to
        // be measured here, a slice per pass.
        const auto* chat = transcript_cache->partial() ? state.chat() : nullptr;
        const auto* unmeasured = chat ? &chat->transcript.cells : nullptr;
        // Work made by the last pass's effects is reduced without waiting for input, and the
        // first frame is not held back by an input wait.
        const bool queued = !last_draw || !drained_events.empty() || !pending_events.empty() ||
                            !pending_messages.empty() || unmeasured || event_rx.size() > 0;
        auto wait = tui::kWaitForever;
        if (queued) {
            wait = 0ms;
        } else {
            auto before = std::chrono::steady_clock::now();
            auto until = [&](std::chrono::steady_clock::time_point t) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(t - before);
                wait = std::min(wait, std::max(left, 0ms));
            };
            if (animating(state)) until(last_tick.value_or(before) + kAnimationTick);
            if (undrawn && last_draw) until(*last_draw + tui::MIN_FRAME_INTERVAL);
            // Attachments being read: looked at again soon, keys go on being read meanwhile.
            if (!pending_prompts.empty()) until(before + kDrainSlice);
            // Older turns being read: the same.
            if (older_read) until(before + kOlderTurnsPoll);
            // The store filing an earlier run's unsaved turns after the first frame: the same.
            if (journal_notice) until(before + kOlderTurnsPoll);
            // A decision on the screen: the input is looked at once an Enter could answer it,
            // so that a key pressed later is known to have come after that.
            if (auto at = app_state::decision_answerable_at(state); at && *at > before)
                until(*at);
            else if (state.enter_let_go)
                until(before);  // an Enter waits to be let go, and its time has come: look now
        }
        auto polled = pump->poll(wait);
        // A shutdown or a closed terminal quits as the user's quit does, without a question: the
        // turns the store has not taken go to the journal, and the terminal is restored.
        if (tui::quit_asked_by_signal()) {
            lg().info("App: quitting on SIGTERM or SIGHUP");
            (void)op_tx.try_send(types::op::Shutdown{});
            running = false;
            break;
        }
        if (!polled) return fail(std::move(polled.error()));
        const auto now = std::chrono::steady_clock::now();
        const auto unix_seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();

        messages.clear();
        if (unmeasured) {
            // Input waits for the rest (scrolling moves within the whole extent); otherwise one
            // slice. Once every cell is measured, a frame hands the state the extent, ahead of
            // this pass's input.
            bool input = std::any_of(polled->begin(), polled->end(), [](const auto& in) {
                return !std::holds_alternative<tui::TickMsg>(in) &&
                       !std::holds_alternative<tui::ResizeMsg>(in);
            });
            auto deadline = input ? std::chrono::steady_clock::time_point::max()
                                  : std::chrono::steady_clock::now() + kMeasureSlice;
            // The cells of the frame that left them: a change since then is drawn first.
            if (undrawn) {
                if (auto st = draw(); !st) return fail(std::move(st.error()));
                last_draw = now;
                undrawn = false;
            }
            if (transcript_cache->measure_more(*unmeasured, deadline)) {
                if (auto st = draw(); !st) return fail(std::move(st.error()));
                for (auto& m : pending_messages) messages.push_back(std::move(m));
                pending_messages.clear();
            }
        }
        for (auto& in : *polled) {
            // The animation's clock: a tick at its pace, however often other news wakes the loop.
            if (std::holds_alternative<tui::TickMsg>(in)) {
                // An Enter waiting to be let go is judged on every pass, and a held-back Enter's
                // sign changes once its wait is over.
                if (last_tick && now - *last_tick < kAnimationTick && !state.enter_let_go &&
                    !state.enter_wait)
                    continue;
                last_tick = now;
            }
            messages.push_back(to_message(std::move(in)));
        }
        deliver_read_prompts(*this);
        // Engine events: those taken while an effect waited, then the channel's.
        drain_engine_events(*this);
        for (auto& e : drained_events) messages.push_back(engine_message(std::move(e)));
        drained_events.clear();
        for (auto& e : pending_events) messages.push_back(engine_message(std::move(e)));
        pending_events.clear();
        for (auto& m : pending_messages) messages.push_back(std::move(m));
        pending_messages.clear();
        while (auto outcome = signin_outcomes.try_recv()) notice = std::move(*outcome.value);
        for (auto& [level, text] : log::drain_forwarded_logs())
            messages.push_back(engine_message(types::ev::Notification{level, text}));

        const bool was_streaming = state.as<app_state::StreamingState>() != nullptr;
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
        show_persist_failure(*this, now);
        if (journal_notice && journal_notice(*this, now)) journal_notice = nullptr;
        // Older turns of a resumed conversation: those that came go in, those the view now
        // needs are asked for.
        take_older_turns(*this, now);
        want_older_turns(*this);
        // A long live conversation keeps its newest turns' cells and reads older ones back;
        // never while turns wait to be saved (a full disk): they could not be read back.
        if (auto* chat = state.chat(); chat && !older_read && state.unsaved_turns == 0)
            let_go_older_turns(*chat, transcript_cache.get());

        undrawn = true;
        if (should_draw(now)) {
            if (auto st = draw(); !st) return fail(std::move(st.error()));
            last_draw = now;
            undrawn = false;
            if (auto start = std::exchange(after_first_frame, nullptr)) {
                start();
#ifdef __GLIBC__
                // What start-up read and let go (a resumed session's stored turns, read on the
                // store's thread) goes back to the system instead of staying with its arena.
                malloc_trim(0);
#endif
            }
        }
#ifdef __GLIBC__
        // What a finished or cancelled answer no longer needs (its deltas, taken and freed on
        // four threads, each with its own arena) goes back to the system.
        if (was_streaming && !state.as<app_state::StreamingState>()) malloc_trim(0);
#endif
    }
    session.restore();
    pump.reset();
    return ok();
}

}  // namespace zv::app
