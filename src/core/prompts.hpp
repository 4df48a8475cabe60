// The system texts of a turn: the base prompt (identity, profile, language, tools, mode rules),
// the project context (memories, project rules, plan, skills), the perception-scope prompt with
// its delegation advice, and the governance agent's prompt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/chat.hpp"
#include "skills/persona.hpp"
#include "types/records.hpp"

namespace zv::core {

inline constexpr std::string_view SECTION_SEPARATOR = "\n\n---\n\n";

// `young_rounds` is the number of recent rounds the history keeps whole, told to the model.
std::string build_base_prompt(const std::vector<llm::ToolDefinition>& tools,
                              types::InteractionMode mode,
                              const std::optional<std::string>& user_profile, bool chinese,
                              const std::optional<std::string>& extra,
                              const types::PersonaDef* persona, std::uint64_t young_rounds = 2);

// The project context: the memory block, ".zorvinta/rules.md" under `project_dir`, the active
// plan (or the planning advice outside governance), and the skills list.
std::optional<std::string> build_project_context_prompt(std::string_view memory_text,
                                                        types::InteractionMode memory_mode,
                                                        const std::optional<types::PlanData>& plan,
                                                        std::string_view skills_index,
                                                        const std::filesystem::path& project_dir);

// Whether the turn's reasoning should be in Chinese: the profile's language when it names one,
// else whether the message holds a CJK ideograph.
bool prefers_chinese(const std::optional<std::string>& user_profile, std::string_view message);

std::string build_delegation_prompt(types::InteractionMode mode,
                                    const std::vector<std::filesystem::path>& scope_folders,
                                    const std::vector<std::filesystem::path>& whitelisted_dirs);

// `agent_tools` are the definitions of the registered sub-agent proxies ("agent-…").
std::string build_governance_system_prompt(const std::vector<llm::ToolDefinition>& agent_tools);

// The governance agent text with its "{AGENT_LIST}" placeholder.
extern const std::string_view GOVERNANCE_AGENT_TEXT;

}  // namespace zv::core
