// Carrying out the reducer's effects: commands forwarded to the engine or handled here, clipboard,
// quit, the file-tree answers, and the waits that keep draining engine events while they last.
#pragma once

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include "app_state/state.hpp"
#include "app/persist_reply.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/pool.hpp"
#include "types/commands.hpp"

namespace zv::app {

class App;

// How long a command that must not be lost (an approval, Cancel, a session switch) may wait for
// room in the engine's command channel.
inline constexpr std::chrono::seconds kControlSendTimeout{5};
// The slice of a wait after which the engine's events are taken off their channel again.
inline constexpr std::chrono::milliseconds kDrainSlice{20};

enum class Flow { Continue, Quit };

// Carries out one effect completely; Quit when the loop is to end.
Flow run_effect(App& app, app_state::Effect effect);

// Sends the prompts whose attachments have been read, in order, stopping at the first still
// being read. The loop calls it every pass; it never waits.
void deliver_read_prompts(App& app);

// Offers a command to the engine without waiting (commands that must not be lost wait a bounded
// time). Returns false when it was not delivered; the user has then been told and a WARN logged.
bool forward_command(App& app, types::EngineOp op);

// Sends with a wait for room of at most `timeout`, draining engine events meanwhile. False when
// the channel is closed or stayed full.
bool send_op_waiting(App& app, const types::EngineOp& op, std::chrono::milliseconds timeout);

// At most this many engine events are taken per drain (the channel's capacity).
inline constexpr std::size_t kEventsPerPass = 256;

// Takes the waiting engine events off the channel into app.drained_events, up to
// kEventsPerPass at a time.
void drain_engine_events(App& app);

// Waits at most `timeout` for a one-shot reply while the engine's events keep being drained.
// Absent on time-out or when the answerer went away without replying.
template <class T>
std::optional<T> await_reply(App& app, ReplyReceiver<T>& answer,
                             std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto start = Clock::now();
        if (start >= deadline) return std::nullopt;
        const auto slice = std::min<Clock::duration>(deadline - start, kDrainSlice);
        if (auto value = answer.recv_for(slice)) return value;
        // A wait that ended before its slice did means the reply was closed unanswered.
        const bool closed = Clock::now() - start < slice;
        drain_engine_events(app);
        if (closed) return std::nullopt;
    }
}

// Runs blocking work on the shared pool and waits for it, draining engine events meanwhile.
// Rethrows what the work threw.
template <class F>
auto run_off_loop(App& app, F&& work) -> decltype(work()) {
    auto fut = BlockingPool::shared().submit(std::forward<F>(work));
    while (fut.wait_for(kDrainSlice) != std::future_status::ready) drain_engine_events(app);
    drain_engine_events(app);
    return fut.get();
}

}  // namespace zv::app
