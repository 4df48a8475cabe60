// The start a call was judged on, handed to the tool that carries it out: the engine marks it for
// the call running on this thread, and a tool that starts a run (run_background's start_agent)
// sends that definition on instead of reading it again.
#pragma once

#include <optional>
#include <vector>

#include "types/commands.hpp"

namespace zv::tools {

// The start judged for the call running on this thread, if the call starts one.
const std::optional<types::op::JudgedStart>& judged_start();

// The workers a dispatch running on this thread was judged to start, one per agent; empty for
// any other call.
const std::vector<types::op::JudgedStart>& judged_workers();

// Marks the judged start (and a dispatch's judged workers) for as long as it lives, then
// restores the previous marks.
class JudgedStartScope {
  public:
    explicit JudgedStartScope(std::optional<types::op::JudgedStart> start,
                              std::vector<types::op::JudgedStart> workers = {});
    ~JudgedStartScope();
    JudgedStartScope(const JudgedStartScope&) = delete;
    JudgedStartScope& operator=(const JudgedStartScope&) = delete;

  private:
    std::optional<types::op::JudgedStart> previous_;
    std::vector<types::op::JudgedStart> previous_workers_;
};

}  // namespace zv::tools
