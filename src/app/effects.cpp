// The effect execution of the interface loop: forwarding to the engine (never dropping a command
// without telling the user), the commands carried out here, clipboard, quit and the file tree.
#include "app/effects.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <filesystem>

#include "app/app.hpp"
#include "app/app_log.hpp"
#include "app/attachments.hpp"
#include "app/file_tree.hpp"
#include "app/session_commands.hpp"
#include "app/signin.hpp"
#include "app_state/reducer.hpp"
#include "platform/clipboard.hpp"
#include "platform/http_client.hpp"
#include "platform/paths.hpp"
#include "runtime/log.hpp"
#include "tools/registry.hpp"
#include "tui/helpers.hpp"
#include "types/context_ref.hpp"
#include "types/debug.hpp"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using types::EngineOp;

fs::path folder_or_cwd(const std::string& root) {
    if (!root.empty()) return fs::path(root);
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    return ec ? fs::path() : cwd;
}

// Tells the user that a command did not reach the engine. A prompt goes back into the empty
// input line so that nothing typed is lost.
void report_undelivered(App& app, const EngineOp& op, bool closed,
                        const std::optional<std::string>& prompt) {
    const auto kind = types::kind_name(op);
    lg().warn("App: {} not sent: the engine's command channel is {}", kind,
              closed ? "closed" : "full");
    if (prompt) {
        // The screen showed the turn as running from the submission; no turn runs after all.
        if (app.state.as<app_state::StreamingState>()) {
            app_state::AppMessage end{types::EngineEvent{types::ev::TurnCompleted{}}};
            end.now = std::chrono::steady_clock::now();
            app.state = app_state::update_state(std::move(app.state), std::move(end)).state;
        }
        if (auto* r = app.state.as<app_state::ReadyState>(); r && r->input.empty()) {
            r->input = *prompt;
            r->cursor = r->input.size();
        }
        app.post_event(types::ev::Error{
            types::ErrorKind::Internal,
            closed ? "The engine has stopped: the prompt was not sent."
                   : "The engine is busy: the prompt was not sent. It is back in the input; "
                     "press Enter to send it again.",
            true});
        return;
    }
    // An agent run the screen shows as started ends there: it never started.
    if (auto* spawn = std::get_if<types::op::SpawnAgent>(&op))
        app.post_event(types::ev::AgentCompleted{
            spawn->result_num, spawn->name,
            closed ? "[The engine has stopped: the run was not started]"
                   : "[The engine is busy: the run was not started. Try again.]",
            false});
    app.post_event(types::ev::StatusUpdate{
        closed ? fmt::format("The engine has stopped: {} was not sent.", kind)
               : fmt::format("The engine is busy: {} was not sent. Try again.", kind)});
}

// The sign-in runs on a thread of its own (10 s at most) so that the screen keeps drawing; its
// outcome comes back through the application's sign-in channel. The effect's copy of the
// password is handed over and overwritten here.
void start_sign_in(App& app, app_state::effect::Login& login) {
    std::string email = login.email, password = login.password;
    platform::wipe_secret(login.password);
    platform::wipe_secret(login.email);
    app.notice = Notice{"Signing in…", false};
    auto tx = app.signin_outcomes;
    app.background_tasks.emplace_back(
        [tx, email = std::move(email), password = std::move(password)]() mutable {
            auto outcome = sign_in_from_settings(email, password);
            (void)tx.send(Notice{std::move(outcome.text), outcome.is_error});
        });
}

bool deliver(App& app, EngineOp op, const std::optional<std::string>& typed_prompt) {
    const bool control = types::is_control_op(op);
    EngineOp kept = op;  // try_send consumes the command; the report and the retry need it
    TrySend sent = app.op_tx.try_send(std::move(op));
    if (sent == TrySend::Full && control && send_op_waiting(app, kept, kControlSendTimeout))
        sent = TrySend::Ok;
    if (sent == TrySend::Ok) return true;
    report_undelivered(app, kept, app.op_tx.is_closed(), typed_prompt);
    return false;
}

// A prompt with "@file" references is read on the shared pool while the loop goes on reading
// keys; the screen says what is being read, and Esc (Cancel) stops it. A prompt submitted
// meanwhile waits behind it, so prompts reach the engine in the order they were typed.
void submit_prompt(App& app, EngineOp op) {
    auto& prompt = std::get<types::op::SubmitPrompt>(op);
    PendingPrompt pending;
    pending.typed = prompt.content;
    if (tui::find_mention_marker(prompt.content)) {
        pending.expanded =
            BlockingPool::shared().submit([c = prompt.content, cancel = pending.cancel] {
                return expand_attachments(c, &cancel);
            });
        auto files = attached_files(prompt.content);
        if (!files.empty()) {
            std::string names;
            for (const auto& f : files) names += (names.empty() ? "" : ", ") + f;
            app.post_event(types::ev::StatusUpdate{"Reading " + names + " … (Esc cancels)"});
        }
    }
    pending.op = std::move(op);
    app.pending_prompts.push_back(std::move(pending));
    deliver_read_prompts(app);
}

// Esc while attachments are read: nothing is sent, and the first prompt goes back to the input.
void cancel_pending_prompts(App& app) {
    if (app.pending_prompts.empty()) return;
    for (auto& p : app.pending_prompts) p.cancel.cancel();
    std::string typed = app.pending_prompts.front().typed;
    app.pending_prompts.clear();  // a read still running ends at its next chunk, on the pool
    if (auto* r = app.state.as<app_state::ReadyState>(); r && r->input.empty()) {
        r->input = typed;
        r->cursor = r->input.size();
    }
    app.post_event(types::ev::StatusUpdate{"Reading cancelled: the prompt was not sent."});
}

// SpawnAgent is forwarded to the engine like any other command, not run on a task of the
// interface's own: a run the interface started itself would pass no approval and no scope check
// (its tools ran unasked, whatever the mode), `/agent watch` could not list it, and its usage
// reached the session only by a report nothing waited for. On the engine it is one road with
// every other agent run: the same gate, the same listing, the same cancel.
void run_command(App& app, EngineOp op) {
    if (types::is_session_op(op)) return run_session_command(app, std::move(op));
    // Cancel stops the reading of attachments too; the engine stops its own work.
    if (std::holds_alternative<types::op::Cancel>(op)) cancel_pending_prompts(app);
    if (auto* p = std::get_if<types::op::SubmitPrompt>(&op)) {
        if (tui::find_mention_marker(p->content) || !app.pending_prompts.empty())
            return submit_prompt(app, std::move(op));
        std::string typed = p->content;
        deliver(app, std::move(op), typed);
        return;
    }
    deliver(app, std::move(op), std::nullopt);
}

}  // namespace

void deliver_read_prompts(App& app) {
    using namespace std::chrono_literals;
    while (!app.pending_prompts.empty()) {
        auto& front = app.pending_prompts.front();
        if (front.expanded.valid()) {
            if (front.expanded.wait_for(0s) != std::future_status::ready) return;
            auto& prompt = std::get<types::op::SubmitPrompt>(front.op);
            try {
                prompt.content = front.expanded.get();
            } catch (const std::exception& e) {
                lg().warn("App: the prompt's attachments could not be read: {}", e.what());
            }
        }
        PendingPrompt ready = std::move(front);
        app.pending_prompts.pop_front();
        deliver(app, std::move(ready.op), ready.typed);
    }
}

void drain_engine_events(App& app) {
    auto& l = lg();
    // One channel's worth per pass: an engine that sends as fast as it is read must not keep
    // the loop from the keys (an Esc during a flood of text is read before the next batch).
    for (std::size_t taken = 0; taken < kEventsPerPass; ++taken) {
        auto r = app.event_rx.try_recv();
        if (!r) break;
        if (l.should_log(spdlog::level::trace))
            l.trace("Engine event: {}", types::debug_string(*r.value));
        app.drained_events.push_back(std::move(*r.value));
    }
}

bool send_op_waiting(App& app, const EngineOp& op, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        switch (app.op_tx.try_send(op)) {
            case TrySend::Ok:
                return true;
            case TrySend::Closed:
                return false;
            case TrySend::Full:
                break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (app.op_tx.send_for(op, kDrainSlice)) return true;
        drain_engine_events(app);
    }
}

bool forward_command(App& app, EngineOp op) {
    return deliver(app, std::move(op), std::nullopt);
}

Flow run_effect(App& app, app_state::Effect effect) {
    return std::visit(
        [&](auto& e) -> Flow {
            using E = std::decay_t<decltype(e)>;
            namespace fx = app_state::effect;
            if constexpr (std::is_same_v<E, fx::None>) {
            } else if constexpr (std::is_same_v<E, fx::Command>) {
                run_command(app, std::move(e.op));
            } else if constexpr (std::is_same_v<E, fx::CopyToClipboard>) {
                // A helper program may take a while; the outcome is not looked at.
                run_off_loop(app,
                             [t = std::move(e.text)] { (void)platform::copy_to_clipboard(t); });
            } else if constexpr (std::is_same_v<E, fx::Quit>) {
                (void)app.op_tx.try_send(types::op::Shutdown{});
                app.running = false;
                return Flow::Quit;
            } else if constexpr (std::is_same_v<E, fx::Login>) {
                start_sign_in(app, e);
            } else if constexpr (std::is_same_v<E, fx::Logout>) {
                std::jthread request;
                auto outcome = sign_out(request);
                if (request.joinable()) app.background_tasks.push_back(std::move(request));
                app.notice = Notice{std::move(outcome.text), outcome.is_error};
            } else if constexpr (std::is_same_v<E, fx::LoginResult>) {
                if (e.success)
                    app.notice = Notice{"Login successful!", false};
                else if (!e.error.empty())
                    app.notice = Notice{e.error, true};
            } else if constexpr (std::is_same_v<E, fx::ListFileTree>) {
                auto listing = run_off_loop(app, [root = e.root, folder = e.folder] {
                    return list_tree_folder(root, folder);
                });
                app_state::AppMessage m;
                m.body = std::move(listing);
                app.pending_messages.push_back(std::move(m));
            } else if constexpr (std::is_same_v<E, fx::ReadFilePreview>) {
                auto file = folder_or_cwd(e.root) / e.path;
                auto text = run_off_loop(app, [file] { return read_preview(file); });
                app_state::AppMessage m;
                m.body = app_state::msg::FilePreviewRead{e.path, std::move(text)};
                app.pending_messages.push_back(std::move(m));
            }
            return Flow::Continue;
        },
        effect);
}

}  // namespace zv::app
