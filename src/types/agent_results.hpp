// The numbered results of sub-agent runs, kept in memory for the application's life, and the
// lock-guarded handle through which the engine, agent tasks, tools and pruner share them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/notify.hpp"

namespace zv::types {

using Instant = std::chrono::steady_clock::time_point;

struct AgentResult {
    std::uint64_t result_num = 0;
    std::string agent_name;
    std::string input;
    std::optional<std::string> output;
    std::string status;  // "running", "completed" or "error"
    Instant created_at{};
    std::uint64_t reference_count = 0;
    bool operator==(const AgentResult&) const = default;
};

inline constexpr const char* kAgentRunning = "running";
inline constexpr const char* kAgentCompleted = "completed";
inline constexpr const char* kAgentError = "error";

// Not thread-safe by itself: every call is made by a holder of the lock of SharedAgentResults.
class AgentResultStore {
  public:
    AgentResultStore();

    // Draws the next run number. Every number should come from here so that no two runs share one.
    std::uint64_t take_number();
    std::uint64_t next_result_num() const { return next_result_num_; }

    // Records a running result. Refuses (false, with a warning in the log) when a record already
    // carries this number, so an earlier result is never destroyed.
    bool start(std::uint64_t result_num, std::string agent_name, std::string input,
               Instant now = std::chrono::steady_clock::now());
    // Sets output and status of the first record with this number, or appends a new record with
    // an empty input; then wakes every task waiting on the completion notifier.
    void complete(std::uint64_t result_num, std::string agent_name, std::string output,
                  bool success, Instant now = std::chrono::steady_clock::now());

    // Copies of the records passing every filter whose flag is set, by number ascending.
    std::vector<AgentResult> list(bool query_available, bool query_unused, bool query_new) const;
    std::optional<AgentResult> get(std::uint64_t result_num) const;
    bool add_reference(std::uint64_t result_num);
    void touch(Instant now = std::chrono::steady_clock::now());
    std::optional<Instant> last_query_at() const { return last_query_at_; }
    // Removes unreferenced, finished records at least max_age old; a running one always stays.
    std::size_t prune(std::chrono::steady_clock::duration max_age,
                      Instant now = std::chrono::steady_clock::now());

    const std::vector<AgentResult>& results() const { return results_; }
    const std::shared_ptr<Notify>& completion_notify() const { return completion_notify_; }

  private:
    void keep_counter_ahead(std::uint64_t result_num);

    std::vector<AgentResult> results_;  // insertion order
    std::optional<Instant> last_query_at_;
    std::shared_ptr<Notify> completion_notify_;
    std::uint64_t next_result_num_ = 1;
};

// The application's one store behind one lock. Hold the lock for one store call or one tool's
// lookup and answer, never across a model call; wait on the notifier without the lock.
class SharedAgentResults {
  public:
    SharedAgentResults() : notify_(store_.completion_notify()) {}

    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lk(mu_);
        return std::forward<F>(f)(store_);
    }
    std::shared_ptr<Notify> completion_notify() const { return notify_; }

  private:
    std::mutex mu_;  // guards store_
    AgentResultStore store_;
    std::shared_ptr<Notify> notify_;  // the same notifier as the store's, readable without mu_
};

// The note an agent run ends its output with when it did not end as asked ("[2 tool call(s) of
// this run were refused]", a cancellation, the turn limit), or nothing: it says why the run
// failed, so every screen and notice that shows a part of the output shows this note too.
inline std::string_view closing_note(std::string_view out) {
    auto end = out.find_last_not_of(" \n");
    if (end == std::string_view::npos || out[end] != ']') return {};
    auto start = out.rfind("\n[", end);
    if (start != std::string_view::npos)
        ++start;
    else if (out.front() == '[')
        start = 0;
    else
        return {};
    return out.substr(start, end - start + 1);
}

}  // namespace zv::types
