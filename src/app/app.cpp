// The App record's life: construction, the drop that stops the engine and waits for the
// background threads, frame pacing and drawing, and the interface's own events.
#include "app/app.hpp"

#include "app_state/approval_text.hpp"
#include "context/daily_scheduler.hpp"
#include "mcp/pool.hpp"
#include "persistence/actor.hpp"
#include "runtime/log.hpp"
#include "tools/registry.hpp"
#include "tui/output.hpp"
#include "tui/pacing.hpp"
#include "tui/state_view.hpp"
#include "tui/terminal.hpp"
#include "tui/widgets/widgets.hpp"

namespace zv::app {

App::App() : transcript_cache(std::make_unique<tui::TranscriptCache>()) {}

App::~App() {
    // Its waits look at its stop flag, so this is quick; it holds a persistence sender.
    scheduler.reset();
    // After a quit this is the second Shutdown; a full or closed channel drops it.
    (void)op_tx.try_send(types::EngineOp{types::op::Shutdown{}});
    // When the channel was full the Shutdown is lost; closing it still ends the engine's loop
    // once it has taken what is queued, so the join below cannot wait forever.
    op_tx.close();
    // Nobody reads the engine's events any more: closing their channel ends every wait of the
    // engine to hand one over (a control event waits while the channel is full), so a quit during
    // a fast stream does not wait out each of those waits.
    event_rx.close();
    // The MCP servers end first (their stdin closed, half a second of grace for all, then their
    // groups killed): a start or a tool call in progress then ends at once, so the joins below
    // are not held up by a server.
    if (mcp_pool) mcp_pool->close(std::chrono::milliseconds(500));
    if (mcp_starter.joinable()) mcp_starter.join();
    if (engine_thread.joinable() && engine_ended.valid() &&
        engine_ended.wait_for(engine_stop_wait) != std::future_status::ready) {
        zv::log::get("zorvinta_tui::app")
            .error("The engine did not stop within {} ms of the quit", engine_stop_wait.count());
        if (on_engine_stuck) on_engine_stuck();
    }
    if (engine_thread.joinable()) engine_thread.join();
    if (engine_watcher.joinable()) engine_watcher.join();
    if (result_pruner.joinable()) {
        result_pruner.request_stop();
        result_pruner.join();
    }
    // The actor ends once every sender is gone.
    persist_tx.reset();
    if (persist_actor) persist_actor->join();
}

bool App::should_draw(std::chrono::steady_clock::time_point now) const {
    return tui::should_draw(last_draw, now);
}

Status<> App::draw() {
    if (!terminal) return zv::err(std::string("no terminal"));
    if (!writer) writer = std::make_unique<tui::FrameWriter>(*terminal);
    auto view = tui::make_view(state);
    if (notice) view.login_status = tui::view::AppView::Status{notice->text, notice->is_error};
    // Only what this frame draws reports an extent.
    transcript_cache->extent.reset();
    transcript_cache->error_log_extent.reset();
    auto r = writer->draw([&](tui::Frame& f) { tui::render_app(f, view, transcript_cache.get()); });
    // What the terminal now shows of a waiting approval, and since when: Enter answers only that.
    if (auto* s = state.as<app_state::StreamingState>(); r && s)
        app_state::note_approval_drawn(state, *s, view.approval_rows.size(),
                                       std::chrono::steady_clock::now());
    if (r) app_state::note_decision_drawn(state, std::chrono::steady_clock::now());
    // Scrolling is clamped to what was drawn: the state hears when that differs from what the
    // screen holds (a screen made anew holds nothing yet).
    auto tell = [&](auto body) {
        app_state::AppMessage m;
        m.body = body;
        pending_messages.push_back(std::move(m));
    };
    const app_state::ChatState* chat = state.chat();
    const auto* gov = state.as<app_state::GovernanceState>();
    if (auto& e = transcript_cache->extent; e && (chat || gov)) {
        app_state::msg::TranscriptExtent now{e->last_offset, e->end_offset, e->match_offset};
        if (now != (chat ? chat->extent : gov->extent)) tell(now);
    }
    if (auto& e = transcript_cache->error_log_extent; e && chat) {
        app_state::msg::ErrorLogExtent now{e->last_offset, e->page};
        if (now != chat->error_log_extent) tell(now);
    }
    return r;
}

void App::post_event(types::EngineEvent event) {
    pending_events.push_back(std::move(event));
}

}  // namespace zv::app
