// govern_create_agent: a new governance-only agent definition, announced to the engine so that
// its agent tool is registered at once.
#include <fmt/format.h>

#include "agent/agent_def.hpp"
#include "governance/tool_base.hpp"
#include "runtime/utf8.hpp"

namespace zv::governance {
namespace {

class GovernCreateAgent : public GovTool {
  public:
    using GovTool::GovTool;
    std::string name() const override { return "govern_create_agent"; }
    // An agent definition is one of the assistant's own files: later runs follow it. The file
    // is named as the tool will write it, so its card and the scope see it.
    tools::Effect effect(const nlohmann::json& args) const override {
        tools::Effect e;
        e.governance = true;
        e.own_files = true;
        const auto name = std::string(trim_unicode(text_or_empty(args, "name")));
        std::filesystem::path dir;
        {
            auto g = state_->lock();
            dir = g->agents_dir;
        }
        if (!dir.empty() && agent::is_valid_agent_name(name))
            e.writes.push_back((dir / (name + ".toml")).string());
        return e;
    }
    std::string description() const override {
        return "Create a new agent definition file. The agent is saved as a TOML file in the "
               "agent directory. Use this when existing agents cannot cover a task.";
    }
    nlohmann::json input_schema() const override {
        return {{"type", "object"},
                {"properties",
                 {{"name", string_prop("Agent name (alphanumeric, hyphens, underscores)")},
                  {"description", string_prop("What this agent does")},
                  {"system_prompt", string_prop("Agent's system prompt")},
                  {"tools",
                   {{"type", "array"},
                    {"items", {{"type", "string"}}},
                    {"description", "Tool names the agent can use"}}},
                  {"model", string_prop("Optional model override")}}},
                {"required", {"name", "description", "system_prompt", "tools"}}};
    }
    tools::ToolResult execute(nlohmann::json args, const CancelFlag&) const override {
        auto given = text_or_empty(args, "name");
        agent::AgentDef def;
        // Trimmed once; the file, the stored name, the engine's notice and the reply all use it.
        // The stored name becomes the tool name "agent-<name>", and the model services refuse a
        // request whose tool names hold blanks.
        def.name = std::string(trim_unicode(given));
        def.description = text_or_empty(args, "description");
        def.system_prompt = text_or_empty(args, "system_prompt");
        def.model = text_arg(args, "model");
        auto tools = text_list_arg(args, "tools");
        if (!tools.empty()) def.tools = std::move(tools);
        def.daily_disabled = true;
        std::filesystem::path dir;
        std::optional<RequestQueue> requests;
        {
            auto g = state_->lock();
            dir = g->agents_dir;
            requests = g->requests;
        }
        auto fail = [](const std::string& why) {
            return err(tools::ToolError::execution("Failed to create agent: " + why));
        };
        if (!agent::is_valid_agent_name(def.name))
            return fail(
                agent::AgentDefError{agent::AgentDefError::Kind::InvalidName, given, {}}.display());
        if (dir.empty()) return fail(agent::AgentDefError::io("no agents folder").display());
        if (auto saved = agent::AgentManager(dir).create(def); !saved)
            return fail(saved.error().display());
        if (requests) requests->try_send(types::op::AgentGovernanceCreated{def.name});
        return fmt::format(
            "Agent '{}' created successfully (governance-only, daily_disabled=true).", def.name);
    }
};

}  // namespace

std::shared_ptr<tools::Tool> make_govern_create_agent(std::shared_ptr<SharedGovernanceState> s) {
    return std::make_shared<GovernCreateAgent>(std::move(s));
}

}  // namespace zv::governance
