// The scheduler's thread: start-up check, then the timer passes, and the pipeline start.
#include "context/daily_scheduler.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "context/synthesis_call.hpp"
#include "llm/factory.hpp"
#include "runtime/log.hpp"
#include "runtime/thread_name.hpp"

namespace zv::context {
namespace {

namespace msg = persistence::msg;

// Refreshes the user profile once per UTC day, and the per-project LTM on each pass, from a
// background thread. start launches run, which does a start-up check and then repeats timer_pass
// at a fixed interval until stop_ is cancelled. Both paths compare today's date with a stored
// marker and move it only after a synthesis without error, so a failed day is tried again on the
// next pass. stop_ is handed to the waits, queries and syntheses so that destruction can interrupt
// them. start_profile_pipeline builds and starts the whole.
spdlog::logger& scheduler_log() {
    return zv::log::get("zorvinta_core::daily_scheduler");
}

// Reads and writes of the date must use this same key; under a different one the stored date would
// not be found and the profile would count as due.
constexpr const char* kMarker = "last_profile_update";

}  // namespace

// The clock supplies only the calendar date; the timer intervals run on the steady clock.
DailyScheduler::DailyScheduler(std::shared_ptr<const ProfileSynthesizer> profile,
                               std::shared_ptr<const LtmSynthesizer> ltm,
                               persistence::PersistTx persist_tx, SchedulerTimings timings,
                               UnixClock clock)
    : profile_(std::move(profile)),
      ltm_(std::move(ltm)),
      persist_tx_(std::move(persist_tx)),
      timings_(timings),
      clock_(std::move(clock)) {}

// Cancelling first wakes the timer wait; a join alone would never return, as the loop has no other
// end. Joining here also keeps the thread from using members that are being destroyed.
DailyScheduler::~DailyScheduler() {
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
    scheduler_log().info("DailyScheduler: dropped, background timer cleaned up");
}

// A second call does nothing while the thread is joinable. The thread holds this, so the object
// must stay at its address.
void DailyScheduler::start() {
    if (!thread_.joinable()) thread_ = std::jthread([this] {
        zv::runtime::name_this_thread("zv-daily");
        run();
    });
}

bool DailyScheduler::needs_profile_update() const {
    auto got =
        ask_persist(persist_tx_, msg::GetMetadata{kMarker, {}}, timings_.marker_timeout, stop_);
    // Tested from the outside in: no reply, a failed query, no stored value, an empty one. Each
    // counts as due, so a storage problem leads to an extra synthesis and not to a missed day.
    if (!got.value || !got.value->ok() || !got.value->value() || got.value->value()->empty()) {
        scheduler_log().debug("DailyScheduler: no last_profile_update metadata found, needs update");
        return true;
    }
    const auto& last = *got.value->value();
    auto today = utc_date_text(clock_());
    bool due = last != today;
    scheduler_log().debug("DailyScheduler: last_update={}, today={}, needs_update={}", last, today, due);
    return due;
}

void DailyScheduler::run_profile_update() const {
    auto r = profile_->synthesize(stop_);
    if (stop_.is_cancelled()) return;  // abandoned: the day is not done
    if (!r) {
        scheduler_log().warn("DailyScheduler: synthesis failed: {}", r.error());
        return;
    }
    // Sent even when the synthesis had nothing to do, so later passes on the same day do not ask
    // again. A failure returns above and leaves the marker alone.
    persist_tx_.send(msg::SetMetadata{kMarker, utc_date_text(clock_())});
    if (r->has_value())
        scheduler_log().info("DailyScheduler: profile synthesis completed");
    else
        scheduler_log().info("DailyScheduler: synthesis skipped, date marker updated");
}

// The background flag changes only what is logged; the work is the same for both callers.
void DailyScheduler::run_ltm_update(bool background) const {
    if (!ltm_) {
        if (!background) scheduler_log().debug("DailyScheduler: LTM synthesizer not configured, skipping");
        return;
    }
    auto projects =
        ask_persist(persist_tx_, msg::ListProjects{{}}, timings_.projects_timeout, stop_);
    // Without a project list this pass is given up; the next one asks again.
    if (!projects.value) return;
    for (const auto& p : *projects.value) {
        if (stop_.is_cancelled()) return;
        auto r = ltm_->synthesize(p.id, p.name, stop_);
        // Checked again after the call so that a synthesis cut short by the stop is not logged as
        // a failure.
        if (stop_.is_cancelled()) return;
        // A failure is logged and the loop goes on, so one project does not hold back the others.
        if (!r) {
            if (background)
                scheduler_log().warn("DailyScheduler: background LTM failed for '{}': {}", p.name, r.error());
            else
                scheduler_log().warn("DailyScheduler: LTM failed for project '{}': {}", p.name, r.error());
        } else if (r->has_value()) {
            if (background)
                scheduler_log().info("DailyScheduler: background LTM updated for '{}'", p.name);
            else
                scheduler_log().info("DailyScheduler: LTM updated for project '{}'", p.name);
        } else if (!background) {
            scheduler_log().debug("DailyScheduler: LTM skipped for project '{}' (no new data)", p.name);
        }
    }
}

void DailyScheduler::timer_pass() const {
    std::string last;
    auto got =
        ask_persist(persist_tx_, msg::GetMetadata{kMarker, {}}, timings_.marker_timeout, stop_);
    // A failed or missing read leaves last empty, which differs from any date and so makes the
    // profile due.
    if (got.value && got.value->ok() && got.value->value()) last = *got.value->value();
    // Must follow the query: one ended by the stop also leaves last empty and would otherwise
    // start a synthesis.
    if (stop_.is_cancelled()) return;
    const auto today = utc_date_text(clock_());
    if (last != today) {
        scheduler_log().info("DailyScheduler: background timer triggered synthesis");
        auto r = profile_->synthesize(stop_);
        if (stop_.is_cancelled()) return;
        if (r)
            persist_tx_.send(msg::SetMetadata{kMarker, today});
        else
            scheduler_log().warn("DailyScheduler: background synthesis failed: {}", r.error());
    }
    // Runs on each pass whatever the marker says, also after a failed profile synthesis.
    run_ltm_update(true);
}

void DailyScheduler::run() const {
    // The start-up check.
    if (needs_profile_update()) {
        scheduler_log().info("DailyScheduler: triggering daily profile update...");
        run_profile_update();
    } else {
        scheduler_log().debug("DailyScheduler: profile already up-to-date for today");
    }
    run_ltm_update(false);

    // The timer: its first pass one interval after the check, which has just done a pass's work
    // (a pass at once would read every project again, or retry a failure straight away); ticks
    // missed while a pass ran or the machine slept give one pass, not a burst.
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + timings_.check_interval;
    for (;;) {
        auto left = next - Clock::now();
        if (left.count() > 0 && stop_.wait_for(left)) break;
        // Covers the case where the tick was already due and the wait was skipped.
        if (stop_.is_cancelled()) break;
        timer_pass();
        if (stop_.is_cancelled()) break;
        // Stepping from the planned time keeps short passes from shifting the schedule. With a
        // 10-minute interval and a tick at minute 10, a pass ending at minute 35 would leave next
        // at 20, so it is set to 45.
        next += timings_.check_interval;
        if (next <= Clock::now()) next = Clock::now() + timings_.check_interval;
    }
    // The only way here is the scheduler being dropped, which says so itself.
}

std::unique_ptr<DailyScheduler> start_profile_pipeline(
    const config::Config& config, std::optional<persistence::PersistTx> persist_tx,
    SchedulerTimings timings, UnixClock clock) {
    if (!persist_tx) return nullptr;
    // The secondary model wins, then the first primary one; with neither configured the name is
    // empty.
    std::string model = config.secondary_model.value_or(
        config.primary_models.empty() ? std::string() : config.primary_models.front());
    std::shared_ptr<const llm::LlmProvider> profile_provider =
        llm::create_secondary_provider(config);
    std::shared_ptr<const llm::LlmProvider> ltm_provider = llm::create_secondary_provider(config);
    auto profile = std::make_shared<const ProfileSynthesizer>(
        std::move(profile_provider), model, *persist_tx, ProfileSynthesizerSettings{});
    auto ltm = std::make_shared<const LtmSynthesizer>(std::move(ltm_provider), model, *persist_tx,
                                                      LtmSynthesizerSettings{});
    // The sender is moved only here, after both synthesizers have received theirs from it.
    auto scheduler = std::make_unique<DailyScheduler>(
        std::move(profile), std::move(ltm), std::move(*persist_tx), timings, std::move(clock));
    // Work begins before the caller gets the pointer; dropping that pointer stops and joins the
    // thread.
    scheduler->start();
    zv::log::get("zorvinta_tui::app").info("App: UserProfile v2 + LTM synthesis pipeline started");
    return scheduler;
}

}  // namespace zv::context
