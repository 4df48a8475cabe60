// The print-and-exit commands: `agent list|show|delete`, `mcp list` and `skill list|show|delete`,
// over the files of the profile folder (and the current folder's project skills). Each writes its
// result to `out`, its errors to `err`, and gives the exit status.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>

#include "cli/cli_args.hpp"

namespace zv::cli {

int run_agent_command(const AgentCommand& cmd, const std::optional<std::filesystem::path>& profile,
                      std::FILE* out, std::FILE* err);
int run_mcp_command(const McpCommand& cmd, const std::optional<std::filesystem::path>& profile,
                    std::FILE* out, std::FILE* err);
int run_skill_command(const SkillCommand& cmd, const std::optional<std::filesystem::path>& profile,
                      std::FILE* out, std::FILE* err);

}  // namespace zv::cli
