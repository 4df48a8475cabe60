// wait takes the notifier's ticket before its first look at the job table, so a completion
// signalled at any moment after the call began ends the wait; a job that ended before the call
// but was not yet told to the model counts as well; and it ends a few seconds before
// the engine's per-call deadline so that a long wait answers instead of timing out.
#include "tools/wait.hpp"

#include <algorithm>
#include <cstdint>

namespace zv::tools {
using nlohmann::json;

namespace {

// The bounds clamp what the model asks for: 2 becomes 5 and 900 becomes 600. The schema below
// repeats all three numbers as literals, so a change here must be made there too.
constexpr std::uint64_t MIN_SECS = 5, MAX_SECS = 600, DEFAULT_SECS = 120;
constexpr std::chrono::seconds DEADLINE_MARGIN{5};

// The exit code is looked at for Completed alone: 0 gives the check mark, anything else the
// warning sign. Running gives an empty string, which finished_job_lines never prints because it
// skips running jobs first.
const char* icon(const JobSnapshot& j) {
    switch (j.state) {
        case JobSnapshot::State::Completed:
            return j.exit_code == 0 ? "✅" : "⚠️";
        case JobSnapshot::State::Killed:
            return "🛑";
        case JobSnapshot::State::Failed:
            return "❌";
        case JobSnapshot::State::AgentCompleted:
            return "🤖";
        case JobSnapshot::State::Running:
            break;
    }
    return "";
}

}  // namespace

// The result serves as an exclusion list. With job-1 completed and reported, job-2 completed but
// not reported, and job-3 running, it holds only job-1, so job-2 wakes the wait at once and job-3
// does when it ends.
std::vector<std::string> finished_job_ids(const std::vector<JobSnapshot>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs)
        if (j.state != JobSnapshot::State::Running && j.reported) out.push_back(j.id);
    return out;
}

std::vector<std::string> finished_job_lines(const std::vector<JobSnapshot>& jobs,
                                            const std::vector<std::string>& before) {
    std::vector<std::string> out;
    for (const auto& j : jobs) {
        if (j.state == JobSnapshot::State::Running) continue;
        // Only membership in `before` decides here, not the job's current `reported` flag: a job
        // marked as told elsewhere during the wait still gets its line.
        if (std::find(before.begin(), before.end(), j.id) != before.end()) continue;
        out.push_back(std::string(icon(j)) + " `" + j.id + "`");
    }
    return out;
}

// `jobs` must be callable, since execute calls it without a check, and `second` must not be zero,
// since elapsed time is divided by it. `notifier` and `reported` may be empty.
WaitTool::WaitTool(JobLister jobs, std::shared_ptr<Notify> notifier,
                   std::chrono::milliseconds second, JobMarker reported)
    : jobs_(std::move(jobs)),
      notifier_(std::move(notifier)),
      second_(second),
      reported_(std::move(reported)) {}

std::string WaitTool::description() const {
    return "Pause the conversation until one of the following wakes you:\n"
           "1. A background job completes (auto-wake with result)\n"
           "2. A sub-agent (explore, web_search, governance agent, etc.) completes\n"
           "3. The timeout you specify elapses\n\n"
           "IMPORTANT: Use this ONLY when you have started background work and have NO other "
           "useful work to do. The system automatically notifies you when jobs or agents finish, "
           "so `wait` is just an explicit way to idle.\n\n"
           "🔔 When waiting for specific agent results, include `wait_for_agent_results` for "
           "precise wake-up. Use `govern_dispatch` or `agent_results` to find result numbers.";
}

json WaitTool::input_schema() const {
    return json{
        {"type", "object"},
        {"properties",
         {{"duration_secs",
           {{"type", "integer"},
            {"description", "Maximum wait time in seconds (default 120, max 600)"},
            {"default", 120},
            {"minimum", 5},
            {"maximum", 600}}},
          {"reason",
           {{"type", "string"},
            {"description", "Brief reason for waiting (e.g. 'waiting for agents')"}}},
          {"wait_for_agent_results",
           {{"type", "array"},
            {"items", {{"type", "integer"}}},
            {"description",
             "Optional: wait for specific agent result numbers to complete. Example: [3, 4, 5]. "
             "When ALL specified results are available, the wait exits early. Requires agent "
             "notification to be configured."}}}}},
        {"required", json::array()}};
}

ToolResult WaitTool::execute(json args, const CancelFlag& cancel) const {
    std::uint64_t duration = DEFAULT_SECS;
    std::string reason = "waiting for background work";
    std::vector<std::uint64_t> awaited;
    // Arguments that are not an object leave every default in place.
    if (args.is_object()) {
        // Both signed and unsigned JSON integers are accepted, as a value built in code may be
        // stored as signed. A negative number, a fraction or a string is ignored rather than
        // refused, so -3 waits the default 120 seconds.
        if (auto it = args.find("duration_secs"); it != args.end()) {
            if (it->is_number_unsigned())
                duration = std::clamp<std::uint64_t>(it->get<std::uint64_t>(), MIN_SECS, MAX_SECS);
            else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
                duration = std::clamp<std::uint64_t>(
                    static_cast<std::uint64_t>(it->get<std::int64_t>()), MIN_SECS, MAX_SECS);
        }
        if (auto it = args.find("reason"); it != args.end() && it->is_string()) reason = *it;
        if (auto it = args.find("wait_for_agent_results"); it != args.end() && it->is_array()) {
            for (const auto& v : *it) {
                if (v.is_number_unsigned())
                    awaited.push_back(v.get<std::uint64_t>());
                else if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
                    awaited.push_back(static_cast<std::uint64_t>(v.get<std::int64_t>()));
            }
        }
    }

    using clock = std::chrono::steady_clock;
    // A steady clock keeps the deadline right when the system time is changed during the wait.
    const auto start = clock::now();
    // With the normal one-second unit, 120 gives 120000 ms; with a 10 ms unit the same request
    // lasts 1.2 s.
    std::chrono::milliseconds span = second_ * static_cast<long long>(duration);
    // Finish before the engine would abandon the call (scaled like the duration).
    std::chrono::milliseconds cap =
        second_ * static_cast<long long>((TOOL_CALL_DEADLINE - DEADLINE_MARGIN).count());
    const auto deadline = start + std::min(span, cap);
    // Counted in the same scaled seconds, rounded down, and capped at the request, so waking
    // slightly late never reads as more than the stated maximum.
    auto elapsed = [&] {
        auto secs = static_cast<std::uint64_t>((clock::now() - start) / second_);
        return std::min(secs, duration);
    };

    const Notify::Ticket ticket = notifier_ ? notifier_->ticket() : 0;
    // Taken once, before the loop: retaken each round, it would also take in jobs reported
    // elsewhere meanwhile, and their end would be missed here.
    const auto before = finished_job_ids(jobs_());
    // Each round looks at the jobs before the deadline and the cancel flag, so a job that ended
    // during the last pause is reported instead of a timeout, and even an already cancelled call
    // looks once.
    while (true) {
        // The same copy feeds the message and the marking. A second call to the lister could
        // include a job that ended in between, which would be marked as told without being named.
        // The filter in the marking loop must match finished_job_lines for the same reason.
        auto jobs = jobs_();
        auto lines = finished_job_lines(jobs, before);
        if (!lines.empty()) {
            // Told now: a later wait does not count them again.
            if (reported_)
                for (const auto& j : jobs)
                    if (j.state != JobSnapshot::State::Running &&
                        std::find(before.begin(), before.end(), j.id) == before.end())
                        reported_(j.id);
            std::string joined;
            for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
            return "🔔 Waking up after " + std::to_string(elapsed()) +
                   "s — background job(s) completed:\n" + joined +
                   "\n\nYou can now retrieve results with `run_background` (operation=result) and "
                   "continue working.";
        }
        auto now = clock::now();
        // Cancellation gives the same answer as the timeout, with the shorter elapsed time.
        if (now >= deadline || cancel.is_cancelled()) {
            return "⏰ Wait complete — " + std::to_string(elapsed()) + "s elapsed (max " +
                   std::to_string(duration) + "s).\nReason: " + reason +
                   "\n\nNo background job completed during the wait period. You can check job "
                   "status with `run_background` (operation=list or result) or `agent_results` to "
                   "decide next steps.";
        }
        // Jobs are found by polling, so a finished one is noticed about 100 ms later at most. With
        // 30 ms left the pause is 30 ms, which keeps the deadline.
        auto pause = std::min<clock::duration>(deadline - now, std::chrono::milliseconds(100));
        // The ticket is never renewed, so a signal given while the loop was reading the jobs still
        // counts. Without a notifier the pause is spent on the cancel flag; its result is dropped,
        // and the check above sees the cancellation next round.
        bool signalled =
            notifier_ ? notifier_->wait_for(ticket, pause) : (cancel.wait_for(pause), false);
        // A signal returns without another look at the jobs. One that ended in the same pause
        // stays unmarked, so the next wait reports it at once.
        if (signalled) {
            std::string out = "🔔 Waking up after " + std::to_string(elapsed()) +
                              "s — sub-agent(s) completed!\n\nUse `agent_results(query_new=true)` "
                              "to see newly completed results, or "
                              "`inject_agent_result(resultNum=<N>)` to bring a result into the "
                              "conversation.";
            // The requested numbers do not affect when the wait ends: the loop learns that a
            // signal came, not for which result. They are repeated, as in [3, 4, 5], so the model
            // can check them itself.
            if (!awaited.empty()) {
                std::string list = "[";
                for (size_t i = 0; i < awaited.size(); ++i)
                    list += (i ? ", " : "") + std::to_string(awaited[i]);
                list += "]";
                out += "\n\n⏳ Waiting for agent results " + list +
                       " — check with `agent_results(query_available=true)` and if not all done, "
                       "call `wait` again.";
            }
            return out;
        }
    }
}

}  // namespace zv::tools
