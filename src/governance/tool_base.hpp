// What every govern_* tool shares: the handle to the state, the category and the reading of
// arguments (a key counts only when it holds a JSON string).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "governance/state.hpp"
#include "governance/tools.hpp"
#include "tools/tool.hpp"

namespace zv::governance {

class GovTool : public tools::Tool {
  public:
    explicit GovTool(std::shared_ptr<SharedGovernanceState> state) : state_(std::move(state)) {}
    tools::ToolCategory category() const override { return tools::ToolCategory::Governance; }
    // Governance's plan and task state; a tool that does more says so.
    tools::Effect effect(const nlohmann::json&) const override {
        tools::Effect e;
        e.governance = true;
        return e;
    }
    bool daily_disabled() const override { return false; }

  protected:
    std::shared_ptr<SharedGovernanceState> state_;
};

// The argument when the object holds a JSON string under `key`.
std::optional<std::string> text_arg(const nlohmann::json& args, const char* key);
// The argument, or the empty text.
std::string text_or_empty(const nlohmann::json& args, const char* key);
// The string elements of an array argument, in order; anything else gives none.
std::vector<std::string> text_list_arg(const nlohmann::json& args, const char* key);
// "core" or "supporting" exactly; anything else gives none.
std::optional<types::GoalType> goal_type_arg(const nlohmann::json& args);
// A schema property {"type": "string"} with an optional description.
nlohmann::json string_prop(const char* description = nullptr);

tools::ToolResult plan_not_found();

std::shared_ptr<tools::Tool> make_govern_init(std::shared_ptr<SharedGovernanceState> s);
std::shared_ptr<tools::Tool> make_govern_init_workspace(std::shared_ptr<SharedGovernanceState> s);
std::shared_ptr<tools::Tool> make_govern_decompose(std::shared_ptr<SharedGovernanceState> s);
std::shared_ptr<tools::Tool> make_govern_scan_agents(std::shared_ptr<SharedGovernanceState> s);
std::shared_ptr<tools::Tool> make_govern_create_agent(std::shared_ptr<SharedGovernanceState> s);
std::shared_ptr<tools::Tool> make_govern_assign(std::shared_ptr<SharedGovernanceState> s);
std::shared_ptr<tools::Tool> make_govern_elaborate(std::shared_ptr<SharedGovernanceState> s);
std::shared_ptr<tools::Tool> make_govern_dispatch(std::shared_ptr<SharedGovernanceState> s);
std::shared_ptr<tools::Tool> make_govern_verify(std::shared_ptr<SharedGovernanceState> s);
std::shared_ptr<tools::Tool> make_govern_remediate(std::shared_ptr<SharedGovernanceState> s);
std::shared_ptr<tools::Tool> make_govern_status(std::shared_ptr<SharedGovernanceState> s);
std::shared_ptr<tools::Tool> make_govern_add_task(std::shared_ptr<SharedGovernanceState> s);
std::shared_ptr<tools::Tool> make_govern_update_task(std::shared_ptr<SharedGovernanceState> s);

}  // namespace zv::governance

namespace zv::governance {

// The first task with this id in pre-order and how many levels below `root` it stands.
struct FoundTask {
    types::GovTask* task = nullptr;
    int depth = 0;
};
FoundTask find_with_depth(types::GovTask& root, std::string_view id);
// A child's level: the parent's plus one, held at 255.
std::uint8_t child_level(const types::GovTask& parent);
// The refusal of a task that would stand deeper than a saved plan can be read back.
tools::ToolResult too_deep();

}  // namespace zv::governance
