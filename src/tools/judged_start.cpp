// The judged start of the call running on this thread.
#include "tools/judged_start.hpp"

#include <utility>

namespace zv::tools {
namespace {

thread_local std::optional<types::op::JudgedStart> t_judged;

}  // namespace

const std::optional<types::op::JudgedStart>& judged_start() {
    return t_judged;
}

JudgedStartScope::JudgedStartScope(std::optional<types::op::JudgedStart> start)
    : previous_(std::exchange(t_judged, std::move(start))) {}

JudgedStartScope::~JudgedStartScope() {
    t_judged = std::move(previous_);
}

}  // namespace zv::tools
