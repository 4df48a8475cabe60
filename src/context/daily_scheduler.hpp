// The daily synthesis scheduler: at start-up, and then once per check interval, it rebuilds the
// user profile at most once per UTC day (the date marker `last_profile_update` is written only
// after a synthesis that completed or skipped) and the long-term memory of every project. It runs
// on one thread of its own; the synthesizers' every wait is bounded, and its end stops them.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "context/ltm_synth.hpp"
#include "context/profile_synth.hpp"
#include "context/utc_date.hpp"
#include "persistence/messages.hpp"
#include "runtime/cancel.hpp"

namespace zv::config {
struct Config;
}

namespace zv::context {

struct SchedulerTimings {
    std::chrono::milliseconds check_interval{3'600'000};
    std::chrono::milliseconds marker_timeout{10'000};
    std::chrono::milliseconds projects_timeout{15'000};
};

class DailyScheduler {
  public:
    DailyScheduler(std::shared_ptr<const ProfileSynthesizer> profile,
                   std::shared_ptr<const LtmSynthesizer> ltm, persistence::PersistTx persist_tx,
                   SchedulerTimings timings = {}, UnixClock clock = system_unix_seconds);
    // Stops the thread at its next wait (a synthesis in flight is abandoned, its marker unwritten)
    // and joins it.
    ~DailyScheduler();
    DailyScheduler(const DailyScheduler&) = delete;
    DailyScheduler& operator=(const DailyScheduler&) = delete;

    // Starts the thread: the start-up check, then the timer, whose first pass comes one check
    // interval later.
    void start();

    // The parts of a check, on the caller's thread (the thread runs them in this order).
    bool needs_profile_update() const;
    void run_profile_update() const;
    void run_ltm_update(bool background) const;
    // One pass of the timer.
    void timer_pass() const;

  private:
    void run() const;

    std::shared_ptr<const ProfileSynthesizer> profile_;
    std::shared_ptr<const LtmSynthesizer> ltm_;
    persistence::PersistTx persist_tx_;
    SchedulerTimings timings_;
    UnixClock clock_;
    CancelFlag stop_;
    std::jthread thread_;
};

// Builds the profile and long-term-memory synthesizers on the secondary provider (the secondary
// model, else the first primary model) and the scheduler, and starts it; nothing without
// persistence. The caller keeps the scheduler and drops it before persistence must end.
std::unique_ptr<DailyScheduler> start_profile_pipeline(
    const config::Config& config, std::optional<persistence::PersistTx> persist_tx,
    SchedulerTimings timings = {}, UnixClock clock = system_unix_seconds);

}  // namespace zv::context
