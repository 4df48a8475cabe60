// Tool threads: started with a catch-all around the tool, reaped as their results are taken, and
// cancelled and joined within a bound when the engine ends.
#include "core/turn/tool_runs.hpp"

#include <fmt/format.h>

#include "core/engine_log.hpp"
#include "platform/known_secrets.hpp"
#include "runtime/log.hpp"
#include "runtime/stragglers.hpp"
#include "runtime/thread_name.hpp"
#include "runtime/utf8.hpp"

namespace zv::core {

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

ToolRuns::ToolRuns(std::shared_ptr<Waker> waker, std::size_t keep_idle) : keep_idle_(keep_idle) {
    if (waker) wake_on_done_ = std::make_unique<WakeOn<Channel<Finished>>>(done_, waker);
}

void ToolRuns::stop_worker(Worker& w) {
    std::lock_guard lk(w.mu);
    w.stop = true;
    w.cv.notify_one();
}

ToolRuns::~ToolRuns() {
    shutdown(std::chrono::seconds(5));
}

ToolRuns::Id ToolRuns::start(std::string name, CancelFlag flag, std::function<std::string()> work,
                             bool answers_cancel) {
    Id id = next_++;
    auto must_finish = std::make_shared<std::atomic<bool>>(false);
    auto body = [id, name, done = done_, work = std::move(work), must_finish, flag]() mutable {
        std::string text;
        try {
            MustFinishSlot slot(must_finish);
            text = work();
        } catch (...) {
            auto what = exception_text(std::current_exception());
            lg().error("Engine: tool '{}' panicked: {}", name, what);
            text = fmt::format("Tool panicked: {}", what);
        }
        // What a tool read (file names, a command's output) may be any bytes; the history, the
        // requests and the store take only UTF-8.
        if (!is_valid_utf8(text)) text = to_valid_utf8(text);
        // A file or a command's output can hold this program's own key (a `.env`, a shell's
        // start-up file): it never reaches the model, the interface or the store.
        // Esc ends the redaction of a large answer too: its core is free at once, and what the
        // cut reading left unread is taken out whole (never handed on unread).
        if (auto clean = platform::redact_known_secrets(text, &flag)) text = std::move(*clean);
        work = nullptr;  // the tool's captures go before the result is announced
        done.send({id, std::move(text)});
    };
    Run run{std::move(name), std::move(flag), {}, {}, {}, std::move(must_finish), answers_cancel};
    if (keep_idle_ > 0 && !idle_.empty()) {
        auto kept = std::move(idle_.back());
        idle_.pop_back();
        {
            std::lock_guard lk(kept.worker->mu);
            kept.worker->job = std::move(body);
            kept.worker->cv.notify_one();
        }
        run.thread = std::move(kept.thread);
        run.worker = std::move(kept.worker);
        run.finished = std::move(kept.finished);
        runs_.emplace(id, std::move(run));
        return id;
    }
    try {
        auto finished = std::make_shared<std::atomic<bool>>(false);
        run.finished = finished;
        if (keep_idle_ > 0) {
            auto w = std::make_shared<Worker>();
            w->job = std::move(body);
            run.worker = w;
            // Runs jobs until told to stop; the job's captures go before it waits again.
            run.thread = std::thread([w, finished] {
                zv::runtime::name_this_thread("zv-tool");
                for (;;) {
                    std::function<void()> job;
                    {
                        std::unique_lock lk(w->mu);
                        w->cv.wait(lk, [&] { return w->job || w->stop; });
                        if (!w->job) break;
                        job = std::move(w->job);
                        w->job = nullptr;
                    }
                    job();
                }
                finished->store(true, std::memory_order_release);
            });
        } else {
            run.thread = std::thread([body = std::move(body), finished]() mutable {
                zv::runtime::name_this_thread("zv-tool");
                body();
                finished->store(true, std::memory_order_release);
            });
        }
    } catch (const std::exception& e) {
        done_.send({id, fmt::format("Error: tool '{}' could not start: {}", run.name, e.what())});
        return id;
    }
    runs_.emplace(id, std::move(run));
    return id;
}

void ToolRuns::join(Id id) {
    auto it = runs_.find(id);
    if (it == runs_.end()) return;
    auto& run = it->second;
    if (run.worker && idle_.size() < keep_idle_) {
        idle_.push_back({std::move(run.thread), std::move(run.worker), std::move(run.finished)});
    } else {
        if (run.worker) stop_worker(*run.worker);
        if (run.thread.joinable()) run.thread.join();
    }
    runs_.erase(it);
}

std::vector<ToolRuns::Finished> ToolRuns::take_finished() {
    std::vector<Finished> out = std::move(early_);
    early_.clear();
    while (auto got = done_.try_recv()) {
        join(got.value->id);
        out.push_back(std::move(*got.value));
    }
    return out;
}

bool ToolRuns::must_finish(Id id) const {
    std::atomic_thread_fence(std::memory_order_seq_cst);  // after the cancel raised before it
    auto it = runs_.find(id);
    return it != runs_.end() &&
           (it->second.answers_cancel ||
            (it->second.must_finish && it->second.must_finish->load(std::memory_order_seq_cst)));
}

std::optional<ToolRuns::Finished> ToolRuns::wait_for(Id id, std::chrono::milliseconds bound) {
    for (auto it = early_.begin(); it != early_.end(); ++it)
        if (it->id == id) {
            auto f = std::move(*it);
            early_.erase(it);
            return f;
        }
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (runs_.count(id)) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        auto got = done_.recv_for(left);
        if (!got.value) {
            if (got.status == RecvStatus::Closed) break;
            continue;
        }
        join(got.value->id);
        if (got.value->id == id) return std::move(*got.value);
        early_.push_back(std::move(*got.value));
    }
    return std::nullopt;
}

void ToolRuns::abandon(Id id) {
    if (auto it = runs_.find(id); it != runs_.end()) it->second.flag.cancel();
}

void ToolRuns::shutdown(std::chrono::milliseconds bound, std::chrono::milliseconds finish_bound) {
    for (auto& k : idle_) {
        stop_worker(*k.worker);
        k.thread.join();
    }
    idle_.clear();
    keep_idle_ = 0;  // threads whose run ends now end with it
    settle(bound, finish_bound);
}

void ToolRuns::settle(std::chrono::milliseconds bound, std::chrono::milliseconds finish_bound) {
    early_.clear();
    if (runs_.empty()) return;
    for (auto& [id, run] : runs_) run.flag.cancel();
    const auto start = std::chrono::steady_clock::now();
    // A run that must finish (a restore putting the tree back) is given the longer bound while
    // it is going, and until it returns once seen; past it, it is handed over like any other.
    bool held = false;
    auto holding = [&] {
        for (auto& [id, run] : runs_)
            if (run.must_finish && run.must_finish->load(std::memory_order_seq_cst)) return true;
        return false;
    };
    while (!runs_.empty()) {
        held = held || holding();
        auto deadline = start + (held ? std::max(bound, finish_bound) : bound);
        auto left = std::min<std::chrono::steady_clock::duration>(
            deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(100));
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        auto got = done_.recv_for(left);
        if (got.value) join(got.value->id);
    }
    for (auto& [id, run] : runs_) {
        lg().error(
            "Engine: tool '{}' still running {} ms after it was cancelled; it is joined when it "
            "ends",
            run.name,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count());
        // A kept thread handed over ends after its run instead of waiting for another.
        if (run.worker) stop_worker(*run.worker);
        zv::runtime::adopt_straggler(std::move(run.thread), std::move(run.finished),
                                     "tool '" + run.name + "'");
    }
    runs_.clear();
}

}  // namespace zv::core
