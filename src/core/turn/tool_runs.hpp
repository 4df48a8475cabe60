// The engine's tool threads: every tool call runs on a thread of its own that the engine knows
// until it ends. A call whose result was given up on (its deadline passed, the turn was
// cancelled) keeps its thread here until the tool returns; ending the engine cancels and joins
// them all, so no tool outlives the engine unnoticed and none can end the program.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "runtime/must_finish.hpp"
#include "runtime/waker.hpp"

namespace zv::core {

class ToolRuns {
  public:
    using Id = std::uint64_t;
    struct Finished {
        Id id = 0;
        std::string text;
    };

    // `waker` hears of every run that ends, so its owner can sleep on runs and commands alike.
    // With `keep_idle` above 0, up to that many threads whose run ended wait for the next run
    // instead of ending, so a loop of short calls does not start a thread per call; they end
    // at shutdown.
    explicit ToolRuns(std::shared_ptr<Waker> waker, std::size_t keep_idle = 0);
    // Shuts down with a short bound when the owner did not.
    ~ToolRuns();
    ToolRuns(const ToolRuns&) = delete;
    ToolRuns& operator=(const ToolRuns&) = delete;

    // Starts `work` on a thread of its own; `name` names it in logs. An exception escaping the
    // work becomes its result "Tool panicked: <the exception's text>".
    // `answers_cancel`: the work answers its own cancel whenever it comes
    // (Tool::answers_its_cancel), so a cancel always waits for it, as for one that must finish.
    Id start(std::string name, CancelFlag flag, std::function<std::string()> work,
             bool answers_cancel = false);
    // The results of the runs that ended since the last call, in the order they ended; their
    // threads are joined.
    std::vector<Finished> take_finished();
    // Raises the flag of a run whose result is no longer awaited; it stays known until it ends.
    void abandon(Id id);
    // Whether the run's work has said it must run to its end (runtime/must_finish), or answers
    // its own cancel: a cancel then waits for its result rather than giving it up.
    bool must_finish(Id id) const;
    // Waits up to `bound` for the result of run `id` alone; none when it did not come. Results
    // of other runs that end meanwhile are kept for take_finished.
    std::optional<Finished> wait_for(Id id, std::chrono::milliseconds bound);
    // Runs whose thread has not been joined yet.
    std::size_t known() const { return runs_.size(); }
    // Raises every run's flag and waits up to `bound` in all for them to end. A run still going
    // then ignores its flag: it is named in an ERROR log and handed to the program's stragglers
    // (runtime/stragglers), since nothing can stop a thread from outside and waiting for it
    // would hold the program open for good. A run whose work must finish is waited for up to
    // `finish_bound` instead, when that is longer.
    void shutdown(std::chrono::milliseconds bound,
                  std::chrono::milliseconds finish_bound = std::chrono::milliseconds(0));
    // The same for the runs still going, but threads waiting for a run are kept: for an owner
    // that hands its threads on to the work it does next.
    void settle(std::chrono::milliseconds bound,
                std::chrono::milliseconds finish_bound = std::chrono::milliseconds(0));

    // Threads waiting for a run.
    std::size_t idle() const { return idle_.size(); }

  private:
    // What a kept thread and its owner share; it outlives the owner when the thread is handed over.
    struct Worker {
        std::mutex mu;  // guards job and stop
        std::condition_variable cv;
        std::function<void()> job;
        bool stop = false;
    };
    using EndFlag = std::shared_ptr<std::atomic<bool>>;  // set by the thread as it ends
    struct Run {
        std::string name;
        CancelFlag flag;
        std::thread thread;
        std::shared_ptr<Worker> worker;  // none: the thread ends with its run
        EndFlag finished;
        MustFinishFlag must_finish;
        bool answers_cancel = false;
    };
    struct Idle {
        std::thread thread;
        std::shared_ptr<Worker> worker;
        EndFlag finished;
    };
    void join(Id id);
    static void stop_worker(Worker& w);

    Channel<Finished> done_;
    std::vector<Finished> early_;  // ended while one run alone was waited for
    std::unique_ptr<WakeOn<Channel<Finished>>> wake_on_done_;
    std::map<Id, Run> runs_;  // only the owner's thread touches it
    std::vector<Idle> idle_;  // likewise
    std::size_t keep_idle_ = 0;
    Id next_ = 1;
};

// The text of an escaped exception: its what(), a thrown text, or a fixed text for anything else.
std::string exception_text(std::exception_ptr ep);

}  // namespace zv::core
