// The model's two skill tools: run_skill fetches a playbook, install_skill saves a new one.
#pragma once

#include "skills/store.hpp"
#include "tools/tool.hpp"

namespace zv::tools {
class ToolRegistry;
}

namespace zv::skills {

class RunSkillTool final : public tools::Tool {
  public:
    explicit RunSkillTool(SkillStore store) : store_(std::move(store)) {}
    std::string name() const override { return "run_skill"; }
    std::string description() const override;
    nlohmann::json input_schema() const override;
    tools::ToolCategory category() const override { return tools::ToolCategory::ReadOnly; }
    tools::Effect effect(const nlohmann::json& args) const override;
    bool daily_disabled() const override { return false; }
    tools::ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override;
    // The store the tool finds skills in (the approval rule reads a skill's tool list).
    const SkillStore& store() const { return store_; }

  private:
    SkillStore store_;
};

class InstallSkillTool final : public tools::Tool {
  public:
    explicit InstallSkillTool(SkillStore store) : store_(std::move(store)) {}
    std::string name() const override { return "install_skill"; }
    std::string description() const override;
    nlohmann::json input_schema() const override;
    tools::ToolCategory category() const override { return tools::ToolCategory::FileWrite; }
    tools::Effect effect(const nlohmann::json& args) const override;
    bool daily_disabled() const override { return false; }
    tools::ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override;

  private:
    SkillStore store_;
};

// The text an inline skill hands to the model.
std::string inline_skill_text(const Skill& skill);

// The file text install_skill writes.
std::string install_file_text(std::string_view name, std::string_view description,
                              std::string_view run_as, std::string_view content);

// Registers run_skill then install_skill, each with a copy of the store.
void register_skill_tools(tools::ToolRegistry& registry, const SkillStore& store);

}  // namespace zv::skills
