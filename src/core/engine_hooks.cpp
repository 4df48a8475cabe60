// The engine's side of hook commands: the user's hooks run for an event while the command
// channel is still watched, so a Cancel ends a hook's wait like any other.
#include <fmt/format.h>

#include "core/engine.hpp"
#include "hooks/hooks.hpp"

namespace zv::core {

void Engine::fire_hook(const hooks::HookEvent& event, bool in_turn) {
    // A cancelled turn runs no more hooks: each would be stopped as soon as it started.
    if (hook_commands.empty() || (in_turn && cancel_flag.is_cancelled())) return;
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
    // model's silence.
    struct AfterTurn {
        std::string slow;   // the hook's command, once it is slow
        bool held = false;  // a command waits for it
        bool told = false;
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
            if (auto op = op_rx.try_recv(); op.value) {
                held_ops_.push_back(std::move(*op.value));
                after->held = true;
                tell();
            }
            return false;
        };
    }
    hooks::run_hooks(event, hook_commands, opts);
}

}  // namespace zv::core
