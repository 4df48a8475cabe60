// The state the govern_* tools share: the plans they build, the folders they work in, and the
// queue on which they ask the engine to start agents and to register new ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/channel.hpp"
#include "types/agent_results.hpp"
#include "types/commands.hpp"
#include "types/governance.hpp"

namespace zv::governance {

// What the tools ask of the engine: SpawnAgent and AgentGovernanceCreated. The queue is unbounded
// (it cannot fill) and the engine drains it after every governance call.
using RequestQueue = Channel<types::EngineOp>;

struct GovernanceState {
    std::filesystem::path agents_dir;
    std::vector<std::filesystem::path> scope_paths;
    std::unordered_map<std::string, types::GovPlan> plan_map;
    // Absent: requests cannot be sent ("not spawned").
    std::optional<RequestQueue> requests;
    // The numbered results of agent runs; dispatch numbers skip any number it holds.
    std::shared_ptr<types::SharedAgentResults> results;
    std::uint64_t next_dispatch_result_num = 1000;
    // The plan the latest call looked up or changed, and a counter of such touches, so the
    // engine can tell whether a call touched a plan (and which) without comparing clock texts.
    std::optional<std::string> last_touched;
    std::uint64_t touches = 0;

    void set_scope_paths(std::vector<std::filesystem::path> paths) {
        scope_paths = std::move(paths);
    }
    // Looks a plan up by exact id and marks it touched.
    types::GovPlan* touch(std::string_view id);
    // The next dispatch number that neither this state nor the result store has used.
    std::uint64_t take_result_num();
};

// One state behind its lock, shared by the engine and the thirteen tools.
class SharedGovernanceState {
  public:
    SharedGovernanceState(std::filesystem::path agents_dir,
                          std::vector<std::filesystem::path> scope_paths,
                          std::optional<RequestQueue> requests,
                          std::shared_ptr<types::SharedAgentResults> results = nullptr);

    struct Locked {
        std::unique_lock<std::mutex> lock;
        GovernanceState& state;
        GovernanceState* operator->() { return &state; }
    };
    Locked lock() { return {std::unique_lock(mu_), state_}; }

  private:
    std::mutex mu_;
    GovernanceState state_;
};

// The UTC time of day with milliseconds ("09:05:07.042"), stamped on plans.
std::string plan_timestamp();

}  // namespace zv::governance
