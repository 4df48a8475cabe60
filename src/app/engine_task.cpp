// The engine's thread and its watcher, and the periodic pruning of stale sub-agent results.
#include "app/engine_task.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include "runtime/log.hpp"
#include "runtime/thread_name.hpp"

namespace zv::app {

std::string panic_text(std::exception_ptr ep) {
    // std::rethrow_exception must not be given a null pointer, so that case is answered first.
    if (!ep) return "Unknown engine panic";
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        // Building a std::string from a null pointer is undefined, so a thrown null text gets the
        // fallback.
        return s ? std::string(s) : std::string("Unknown engine panic");
    } catch (...) {
    }
    return "Unknown engine panic";
}

// The promise moves into the engine thread, while the watcher and the caller each hold a copy of
// the shared future, so both can wait for the same outcome.
EngineTask start_engine_task(std::function<void()> body, Channel<types::EngineEvent> events) {
    std::promise<std::optional<std::string>> outcome;
    auto ended = outcome.get_future().share();
    EngineTask task;
    task.ended = ended;
    task.thread = std::jthread([body = std::move(body), outcome = std::move(outcome)]() mutable {
        zv::runtime::name_this_thread("zv-engine");
        try {
            body();
            // Cleared before the outcome is set, so that whoever finds `ended` ready knows this
            // thread has already let go of the body and what it captured.
            body = nullptr;  // the engine is destroyed here, on its own thread
            outcome.set_value(std::nullopt);
        } catch (...) {
            auto text = panic_text(std::current_exception());
            body = nullptr;
            outcome.set_value(std::move(text));
        }
    });
    task.watcher = std::jthread([ended = std::move(ended), events = std::move(events)]() mutable {
        zv::runtime::name_this_thread("zv-engine-watch");
        // Blocks until the engine thread sets the outcome; an empty one is a normal end and
        // reports nothing.
        auto panic = ended.get();
        if (!panic) return;
        // Logged before the send, so the crash is on record even when the event is given up.
        zv::log::get("zorvinta_tui::app").error("Engine panic: {}", *panic);
        types::EngineEvent e{
            types::ev::Error{types::ErrorKind::Internal, "Engine panic: " + *panic, false}};
        // The interface may be gone or stuck: a bounded wait, so dropping the App never hangs.
        (void)events.send_for(std::move(e), kPanicReportWait);
    });
    return task;
}

std::size_t prune_agent_results(types::SharedAgentResults& results,
                                std::chrono::steady_clock::duration max_age,
                                std::chrono::steady_clock::time_point now) {
    auto removed = results.with([&](types::AgentResultStore& s) { return s.prune(max_age, now); });
    if (removed > 0)
        zv::log::get("zorvinta_tui::app").debug("TUI: pruned {} stale agent result(s)", removed);
    return removed;
}

std::jthread start_result_pruner(std::shared_ptr<types::SharedAgentResults> results,
                                 std::chrono::milliseconds interval,
                                 std::chrono::milliseconds max_age,
                                 std::function<void(std::size_t)> after_pass) {
    return std::jthread([results = std::move(results), interval, max_age,
                         after_pass = std::move(after_pass)](std::stop_token stop) {
        zv::runtime::name_this_thread("zv-prune");
        // Guards no shared data: the condition variable's wait needs a lock to hold.
        std::mutex mu;
        std::condition_variable_any cv;
        for (;;) {
            auto removed = prune_agent_results(*results, max_age, std::chrono::steady_clock::now());
            if (after_pass) after_pass(removed);
            std::unique_lock lk(mu);
            // The predicate is always false, so a spurious wake-up starts no early pass; only the
            // interval or a stop request ends the wait. With a 300 s interval, a stop 10 s in
            // returns at once, not 290 s later.
            cv.wait_for(lk, stop, interval, [] { return false; });
            if (stop.stop_requested()) return;
        }
    });
}

}  // namespace zv::app
