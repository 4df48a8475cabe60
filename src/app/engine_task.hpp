// The background work start-up leaves running: the engine's operation loop on its own thread with
// a watcher that reports a crash of it to the interface, and the pruner of stale agent results.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "runtime/channel.hpp"
#include "types/agent_results.hpp"
#include "types/events.hpp"

namespace zv::app {

inline constexpr std::chrono::seconds kAgentResultPruneInterval{300};
inline constexpr std::chrono::seconds kAgentResultMaxAge{3600};
// How long the watcher waits for room on a full event channel before it gives the report up.
inline constexpr std::chrono::seconds kPanicReportWait{5};

// The text of an escaped exception: its what(), a thrown text, or "Unknown engine panic".
std::string panic_text(std::exception_ptr ep);

struct EngineTask {
    std::jthread thread;   // runs the body
    std::jthread watcher;  // ends once the body has ended
    // Ready once the body has ended (with the panic's text, if any): a wait for the end that can
    // give up, where joining the thread cannot.
    std::shared_future<std::optional<std::string>> ended;
};

// Runs `body` (the engine's operation loop) on its own thread. When an exception escapes it, the
// watcher sends an Internal, unrecoverable Error "Engine panic: <text>" on `events`.
EngineTask start_engine_task(std::function<void()> body, Channel<types::EngineEvent> events);

// One pruning pass: removes the unreferenced finished results at least `max_age` old and logs
// how many went.
std::size_t prune_agent_results(types::SharedAgentResults& results,
                                std::chrono::steady_clock::duration max_age,
                                std::chrono::steady_clock::time_point now);

// A pass at once, then one every `interval`, until the thread is asked to stop. `after_pass`
// (for tests) hears how many results each pass removed.
std::jthread start_result_pruner(std::shared_ptr<types::SharedAgentResults> results,
                                 std::chrono::milliseconds interval = kAgentResultPruneInterval,
                                 std::chrono::milliseconds max_age = kAgentResultMaxAge,
                                 std::function<void(std::size_t)> after_pass = {});

}  // namespace zv::app
