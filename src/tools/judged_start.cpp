// The judged start of the call running on this thread.
#include "tools/judged_start.hpp"

#include <utility>

namespace zv::tools {
namespace {

// Keeps the marks per thread, so a scope made on one thread is not seen by another. A scope swaps
// its marks in and its destructor puts the earlier ones back, so nested scopes must end in reverse
// order, on the thread that made them.
thread_local std::optional<types::op::JudgedStart> t_judged;
thread_local std::vector<types::op::JudgedStart> t_judged_workers;

}  // namespace

const std::optional<types::op::JudgedStart>& judged_start() {
    return t_judged;
}

const std::vector<types::op::JudgedStart>& judged_workers() {
    return t_judged_workers;
}

JudgedStartScope::JudgedStartScope(std::optional<types::op::JudgedStart> start,
                                   std::vector<types::op::JudgedStart> workers)
    : previous_(std::exchange(t_judged, std::move(start))),
      previous_workers_(std::exchange(t_judged_workers, std::move(workers))) {}

JudgedStartScope::~JudgedStartScope() {
    t_judged = std::move(previous_);
    t_judged_workers = std::move(previous_workers_);
}

}  // namespace zv::tools
