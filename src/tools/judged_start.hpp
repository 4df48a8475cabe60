// The start a call was judged on, handed to the tool that carries it out: the engine marks it for
// the call running on this thread, and a tool that starts a run (run_background's start_agent)
// sends that definition on instead of reading it again.
#pragma once

#include <optional>

#include "types/commands.hpp"

namespace zv::tools {

// The start judged for the call running on this thread, if the call starts one.
const std::optional<types::op::JudgedStart>& judged_start();

// Marks the judged start for as long as it lives, then restores the previous mark.
class JudgedStartScope {
  public:
    explicit JudgedStartScope(std::optional<types::op::JudgedStart> start);
    ~JudgedStartScope();
    JudgedStartScope(const JudgedStartScope&) = delete;
    JudgedStartScope& operator=(const JudgedStartScope&) = delete;

  private:
    std::optional<types::op::JudgedStart> previous_;
};

}  // namespace zv::tools
