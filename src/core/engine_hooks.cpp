// The engine's side of hook commands: the user's hooks run for an event while the command
// channel is still watched, so a Cancel ends a hook's wait like any other.
#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "core/engine.hpp"
#include "core/engine_log.hpp"
#include "hooks/hooks.hpp"

namespace zv::core {

namespace {
// How long a hook that runs after a turn may go on once a quit has come.
constexpr std::chrono::seconds kHookTimeOnQuit{2};
}  // namespace

bool Engine::quitting() const {
    for (const auto& op : held_ops_)
        if (std::holds_alternative<types::op::Shutdown>(op)) return true;
    return op_rx.is_closed();
}

void Engine::fire_hook(const hooks::HookEvent& event, bool in_turn) {
    // A cancelled turn runs no more hooks: each would be stopped as soon as it started. Nor does
    // the way out: a quit is not held up by a hook.
    if (hook_commands.empty() || (in_turn && cancel_flag.is_cancelled()) || quitting()) return;
    hooks::HookRunOptions opts;
    // Outside a turn there is nothing to cancel, and a prompt sent meanwhile must not be lost.
    if (in_turn)
        opts.cancelled = [this] {
            if (cancel_flag.is_cancelled()) return true;
            auto op = op_rx.try_recv();
            if (op.status == RecvStatus::Closed) return true;
            if (!op.value) return false;
            if (stops_turn(*op.value)) {
                cancel_flag.cancel();
                cancel_agents();
                return true;
            }
            busy(*op.value);
            return false;
        };
    // A hook that takes its time in a turn is named on the status line, not taken for the model.
    if (in_turn)
        opts.waiting = [this](const std::string* command) {
            if (command)
                emit(types::ev::StatusUpdate{fmt::format("waiting for hook '{}'", *command)});
            else
                emit(types::ev::WaitState{});
        };
    // After a turn the hook runs on and a command sent meanwhile waits for it, kept in order.
    // A prompt that waits on a slow hook is told so on its status line, not left to read as the
    // model's silence. Esc ends what waits with the hook: the prompts held behind it are dropped,
    // the screen is told, and the hook is stopped. A quit gives it a moment to finish (a hook
    // that logs the turn), then stops it.
    struct AfterTurn {
        std::string slow;   // the hook's command, once it is slow
        bool held = false;  // a command waits for it
        bool told = false;
        std::optional<std::chrono::steady_clock::time_point> quit_by;
    };
    auto after = std::make_shared<AfterTurn>();
    auto tell = [this, after] {
        if (after->told || after->slow.empty() || !after->held) return;
        after->told = true;
        emit(types::ev::StatusUpdate{fmt::format("waiting for hook '{}'", after->slow)});
    };
    if (!in_turn) {
        opts.waiting = [after, tell](const std::string* command) {
            if (!command) return;
            after->slow = *command;
            tell();
        };
        opts.cancelled = [this, after, tell] {
            const auto now = std::chrono::steady_clock::now();
            if (after->quit_by && now >= *after->quit_by) return true;
            auto op = op_rx.try_recv();
            if (op.status == RecvStatus::Closed) return true;
            if (!op.value) return false;
            const bool cancel = std::holds_alternative<types::op::Cancel>(*op.value);
            if (std::holds_alternative<types::op::Shutdown>(*op.value) && !after->quit_by)
                after->quit_by = now + kHookTimeOnQuit;
            if (cancel) drop_held_prompts(after->slow);
            held_ops_.push_back(std::move(*op.value));
            if (cancel) return true;
            after->held = true;
            tell();
            return false;
        };
    }
    hooks::run_hooks(event, hook_commands, opts);
}

void Engine::drop_held_prompts(const std::string& hook) {
    std::size_t dropped = 0;
    for (auto it = held_ops_.begin(); it != held_ops_.end();) {
        if (std::holds_alternative<types::op::SubmitPrompt>(*it)) {
            it = held_ops_.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    if (dropped == 0) return;
    lg().info("Engine: {} prompt(s) waiting for a hook dropped on cancel", dropped);
    emit(types::ev::Notification{
        "notice", hook.empty() ? std::string("⏹ Not sent: the prompt that waited for a hook was "
                                             "cancelled.")
                               : fmt::format("⏹ Not sent: the prompt that waited for hook '{}' was "
                                             "cancelled.",
                                             hook)});
}

}  // namespace zv::core
