// Tool threads: started with a catch-all around the tool, reaped as their results are taken, and
// cancelled and joined within a bound when the engine ends.
#include "core/tool_runs.hpp"

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace zv::core {
namespace {

spdlog::logger& lg() {
    return zv::log::get("zorvinta_core::engine");
}

}  // namespace

// Rethrows the stored exception so the catch clauses can recover its type. A null pointer, a null
// C string or any other thrown type ends as "unknown exception".
std::string exception_text(std::exception_ptr ep) {
    try {
        if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        if (s) return s;
    } catch (...) {
    }
    return "unknown exception";
}

ToolRuns::ToolRuns(std::shared_ptr<Waker> waker) {
    if (waker) wake_on_done_ = std::make_unique<WakeOn<Channel<Finished>>>(done_, waker);
}

ToolRuns::~ToolRuns() {
    shutdown(std::chrono::seconds(5));
}

ToolRuns::Id ToolRuns::start(std::string name, CancelFlag flag, std::function<std::string()> work) {
    Id id = next_++;
    // The body captures copies of the name and channel and never `this`, so a thread detached in
    // shutdown does not reach back into this object.
    auto body = [id, name, done = done_, work = std::move(work)]() mutable {
        std::string text;
        try {
            text = work();
        } catch (...) {
            auto what = exception_text(std::current_exception());
            lg().error("Engine: tool '{}' panicked: {}", name, what);
            text = fmt::format("Tool panicked: {}", what);
        }
        work = nullptr;  // the tool's captures go before the result is announced
        done.send({id, std::move(text)});
    };
    Run run{std::move(name), std::move(flag), {}};
    try {
        run.thread = std::thread(std::move(body));
    } catch (const std::exception& e) {
        // A failed start is still announced through the channel, so its id gets a result like any
        // other. It has no entry in runs_, and join passes over it.
        done_.send({id, fmt::format("Error: tool '{}' could not start: {}", run.name, e.what())});
        return id;
    }
    runs_.emplace(id, std::move(run));
    return id;
}

// Called once the run's result has been received, so the wait covers only what the thread does
// after its send.
void ToolRuns::join(Id id) {
    auto it = runs_.find(id);
    if (it == runs_.end()) return;
    if (it->second.thread.joinable()) it->second.thread.join();
    runs_.erase(it);
}

std::vector<ToolRuns::Finished> ToolRuns::take_finished() {
    std::vector<Finished> out;
    while (auto got = done_.try_recv()) {
        join(got.value->id);
        out.push_back(std::move(*got.value));
    }
    return out;
}

// Only sets the flag: the entry stays in runs_ until its result is taken and the thread joined.
void ToolRuns::abandon(Id id) {
    if (auto it = runs_.find(id); it != runs_.end()) it->second.flag.cancel();
}

void ToolRuns::shutdown(std::chrono::milliseconds bound) {
    if (runs_.empty()) return;
    for (auto& [id, run] : runs_) run.flag.cancel();
    // One deadline for all runs: with a bound of 5 s, if the first result takes 3 s, the rest
    // share 2 s. Results received here are dropped.
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!runs_.empty()) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        auto got = done_.recv_for(left);
        if (got.value) join(got.value->id);
    }
    for (auto& [id, run] : runs_) {
        lg().error("Engine: tool '{}' still running {} ms after it was cancelled at shutdown",
                   run.name, bound.count());
        // Destroying a joinable std::thread terminates the process, so each remaining one is
        // detached before the clear.
        run.thread.detach();
    }
    runs_.clear();
}

}  // namespace zv::core
