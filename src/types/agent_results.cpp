// The agent-result store's operations; the caller holds the store's lock for each of them.
#include "types/agent_results.hpp"

#include <algorithm>

#include "runtime/log.hpp"

namespace zv::types {

// The notifier is made once and not replaced by any method here, so the pointer SharedAgentResults
// copies at construction stays the one complete() wakes.
AgentResultStore::AgentResultStore() : completion_notify_(std::make_shared<Notify>()) {}

std::uint64_t AgentResultStore::take_number() {
    return next_result_num_++;
}

// With the counter at 4, a record numbered 7 moves it to 8, while one numbered 2 leaves it at 4.
void AgentResultStore::keep_counter_ahead(std::uint64_t result_num) {
    // A number brought from outside the counter must never be handed out again.
    if (result_num >= next_result_num_) next_result_num_ = result_num + 1;
}

bool AgentResultStore::start(std::uint64_t result_num, std::string agent_name, std::string input,
                             Instant now) {
    auto taken = std::find_if(results_.begin(), results_.end(),
                              [&](const AgentResult& r) { return r.result_num == result_num; });
    if (taken != results_.end()) {
        zv::log::get("zorvinta_core::agent_results")
            .warn("AgentResultStore: result #{} is already taken by '{}', not replacing it",
                  result_num, taken->agent_name);
        return false;
    }
    keep_counter_ahead(result_num);
    results_.push_back(AgentResult{result_num, std::move(agent_name), std::move(input),
                                   std::nullopt, kAgentRunning, now, 0});
    return true;
}

void AgentResultStore::complete(std::uint64_t result_num, std::string agent_name,
                                std::string output, bool success, Instant now) {
    const char* status = success ? kAgentCompleted : kAgentError;
    auto it = std::find_if(results_.begin(), results_.end(),
                           [&](const AgentResult& r) { return r.result_num == result_num; });
    if (it != results_.end()) {
        // An existing record keeps its name, input, creation time and reference count; a second
        // completion overwrites the output and status of the first.
        it->output = std::move(output);
        it->status = status;
    } else {
        keep_counter_ahead(result_num);
        results_.push_back(AgentResult{result_num, std::move(agent_name), std::string{},
                                       std::move(output), status, now, 0});
    }
    // Comes after the record is changed, so a woken task that then takes the lock finds the
    // finished result.
    completion_notify_->notify_waiters();
}

std::vector<AgentResult> AgentResultStore::list(bool query_available, bool query_unused,
                                                bool query_new) const {
    std::vector<AgentResult> out;
    for (const auto& r : results_) {
        if (query_available && r.status == kAgentRunning) continue;
        if (query_unused && r.reference_count != 0) continue;
        // Before the first touch() every record counts as new; afterwards only those created
        // strictly later do. Listing does not move that mark itself.
        if (query_new && last_query_at_ && !(r.created_at > *last_query_at_)) continue;
        out.push_back(r);
    }
    // Insertion order can differ from number order: a run that drew 2 may be started before the
    // one that drew 1.
    std::stable_sort(out.begin(), out.end(), [](const AgentResult& a, const AgentResult& b) {
        return a.result_num < b.result_num;
    });
    return out;
}

std::optional<AgentResult> AgentResultStore::get(std::uint64_t result_num) const {
    for (const auto& r : results_) {
        if (r.result_num == result_num) return r;
    }
    return std::nullopt;
}

// Nothing here lowers the count, so a single reference keeps a record out of prune() and out of
// the unused filter from then on.
bool AgentResultStore::add_reference(std::uint64_t result_num) {
    for (auto& r : results_) {
        if (r.result_num == result_num) {
            ++r.reference_count;
            return true;
        }
    }
    return false;
}

void AgentResultStore::touch(Instant now) {
    last_query_at_ = now;
}

std::size_t AgentResultStore::prune(std::chrono::steady_clock::duration max_age, Instant now) {
    // A running record stays: pruned, an agent working past the hour vanished from the list and
    // came back on completion without its task.
    return std::erase_if(results_, [&](const AgentResult& r) {
        if (r.reference_count != 0 || r.status == kAgentRunning) return false;
        // Age runs from creation, not completion, and a creation time later than `now` counts as
        // zero instead of negative. With a max_age of 60 minutes, a finished record created
        // exactly 60 minutes ago goes and one of 59 stays.
        auto age = now > r.created_at ? now - r.created_at : std::chrono::steady_clock::duration{};
        return age >= max_age;
    });
}

}  // namespace zv::types
