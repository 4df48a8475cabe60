// The thirteen govern_* tools over one shared state, in the order the engine registers them.
#pragma once

#include <memory>
#include <vector>

#include "governance/state.hpp"
#include "tools/tool.hpp"

namespace zv::governance {

std::vector<std::shared_ptr<tools::Tool>> make_governance_tools(
    const std::shared_ptr<SharedGovernanceState>& state);

// The text a task's status shows in replies ("InProgress").
std::string_view status_display(types::GovTaskStatus s);

}  // namespace zv::governance
