// The interactive application: the record that start-up builds (App::create) and the interface
// main loop drives (App::run), joining the terminal, the reducer, the engine and persistence.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/older_turns.hpp"
#include "app_state/state.hpp"
#include "config/config.hpp"
#include "persistence/messages.hpp"
#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "runtime/result.hpp"
#include "types/commands.hpp"
#include "types/events.hpp"

namespace zv::tools {
struct SharedToolRegistry;
}
namespace zv::mcp {
class McpPool;
}
namespace zv::tui {
class TerminalBackend;
class FrameWriter;
class TranscriptCache;
}  // namespace zv::tui
namespace zv::context {
class DailyScheduler;
}

namespace zv::persistence {
class PersistActor;
struct LostTurns;
}  // namespace zv::persistence
namespace zv::types {
class SharedAgentResults;
}

namespace zv::app {

// A line of text under the input with an is-error flag (sign-in outcomes and the like).
struct Notice {
    std::string text;
    bool is_error = false;
};

// What start-up may be told besides the configuration; tests point these at temporary places.
struct AppOptions {
    // The terminal to draw on; a PosixTerminal over stdin/stdout when absent.
    std::unique_ptr<tui::TerminalBackend> terminal;
    // The session database; derived from the home folder when absent.
    std::optional<std::filesystem::path> database_path;
};

// A submitted prompt whose "@file" references are being read off the loop (or one submitted
// after such a prompt, which keeps its place behind it).
struct PendingPrompt {
    types::EngineOp op;  // SubmitPrompt; its content replaced by `expanded` when ready
    std::string typed;   // the prompt as typed, given back to the input when cancelled
    std::future<std::string> expanded;  // invalid when there is nothing to read
    CancelFlag cancel;
};

class App {
  public:
    // Builds the application: state, terminal, channels, session (resumed when `resume`), the
    // engine on its own thread and the background tasks. Fails only when the console's size
    // cannot be read.
    static Result<std::unique_ptr<App>, std::string> create(config::Config config, bool resume,
                                                            AppOptions options = {});

    App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    // Tells the engine to shut down (a non-waiting send), then waits for the engine and the
    // persistence actor to finish.
    ~App();

    // The interface loop: takes over the terminal until a Quit effect or a terminal error, and
    // always restores it before returning.
    Status<> run();

    bool should_draw(std::chrono::steady_clock::time_point now) const;
    Status<> draw();

    // Queues an event of the interface's own for the reducer. Never waits: the loop that would
    // drain a full event channel is the caller, so these go to `pending_events`, which the loop
    // reduces after the engine's events of the same tick.
    void post_event(types::EngineEvent event);

    // ---- The record ----
    config::Config config = config::Config::defaults();
    app_state::AppState state;
    std::unique_ptr<tui::TerminalBackend> terminal;
    std::unique_ptr<tui::FrameWriter> writer;
    std::unique_ptr<tui::TranscriptCache> transcript_cache;
    std::optional<std::string> session_id;
    std::optional<Notice> notice;  // also the sign-in outcome shown by the settings overlay
    std::optional<std::chrono::steady_clock::time_point> last_draw;
    bool running = true;

    Channel<types::EngineOp> op_tx{32};
    Channel<types::EngineEvent> event_rx{256};
    // A handle of the same event channel: the interface's own events.
    Channel<types::EngineEvent> own_event_tx = event_rx;
    std::deque<types::EngineEvent> pending_events;
    // Engine events the loop took off the channel while an effect waited (so the engine never
    // dropped them); the next tick reduces them ahead of the channel's fresh events.
    std::deque<types::EngineEvent> drained_events;
    // Outcomes of sign-ins running on their own threads; the loop shows them as the notice.
    Channel<Notice> signin_outcomes{8};
    // Prompts waiting for their attachments, in the order they were submitted: the loop sends
    // each when its reading is done (deliver_read_prompts), Cancel drops them all.
    std::deque<PendingPrompt> pending_prompts;
    // Answers the loop makes for the reducer itself (file tree, file preview); reduced next tick.
    std::deque<app_state::AppMessage> pending_messages;

    std::optional<persistence::PersistTx> persist_tx;
    // A read of the resumed conversation's older turns on its way (older_turns.hpp).
    std::optional<OlderTurnsRead> older_read;
    // Why the session database cannot be used, once the actor knows (opening, or the page check
    // after the first frame); the loop shows it and drops the receiver.
    std::optional<ReplyReceiver<std::string>> persist_failure;
    // Says what the store did with the turns an earlier run showed but could not save, once it
    // has filed them (before it serves anything, but perhaps after the first frame); true when
    // said or nothing is to be said, and the loop then drops it.
    std::function<bool(App&, app_state::Instant)> journal_notice;
    std::filesystem::path persist_path;
    // The turns the engine's end could neither save nor keep in the journal (see main).
    std::shared_ptr<persistence::LostTurns> lost_turns;
    std::shared_ptr<tools::SharedToolRegistry> agent_tools;
    // The MCP servers, shared with the engine and every proxy; always there, so that /mcp
    // register works with nothing configured. Closed (every server ended) when the app drops.
    std::shared_ptr<mcp::McpPool> mcp_pool;
    // Runs once, after the first frame is drawn: the background start of the MCP servers.
    std::function<void()> after_first_frame;
    std::jthread mcp_starter;
    // How long a session switch waits for the engine to confirm it (its own lookups take at most
    // 10 s); tests shorten it.
    std::chrono::milliseconds switch_answer_wait{std::chrono::seconds(15)};

    // Background work owned by the application, joined when it is dropped.
    std::unique_ptr<persistence::PersistActor> persist_actor;
    std::jthread engine_thread;
    std::jthread engine_watcher;
    // Ready once the engine's loop has ended. Dropping the App waits for it at most
    // `engine_stop_wait` (a tool or hook the loop waits on may not return), then calls
    // `on_engine_stuck`, which ends the program; the join follows only if that returns.
    std::shared_future<std::optional<std::string>> engine_ended;
    std::chrono::milliseconds engine_stop_wait{std::chrono::seconds(10)};
    std::function<void()> on_engine_stuck;
    std::jthread result_pruner;
    // The daily profile and long-term-memory synthesis; stopped first when the application ends.
    std::unique_ptr<context::DailyScheduler> scheduler;

    // The numbered sub-agent results, shared with the engine's tools and the pruner.
    std::shared_ptr<types::SharedAgentResults> agent_results;
    // Short requests sent off the loop (the sign-out request); each bounded by its own time-out
    // and joined when the application is dropped.
    std::vector<std::jthread> background_tasks;
};

// When the persistence actor has said why the database cannot be used, the transcript gets the
// notice and the receiver is dropped; does nothing while the answer is still owed (session_db.cpp).
void show_persist_failure(App& app, app_state::Instant now);

}  // namespace zv::app
