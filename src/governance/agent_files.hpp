// Agent definition files as the governance tools see them: the folder's definitions, and a new
// definition saved without ever replacing one that a user wrote.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace zv::governance {

struct AgentFile {
    std::string name;
    std::string description;
    std::string system_prompt;
    std::optional<std::string> model;
    std::optional<std::vector<std::string>> tools;
    bool daily_disabled = false;
};

// The definitions of the folder's ".toml" files in listing order; files that do not parse are
// left out (logged). A folder that does not exist lists nothing; one that cannot be read is an
// error ("Failed to read agent directory: …").
Result<std::vector<AgentFile>> list_agent_files(const std::filesystem::path& dir);
// Whether `name` (already trimmed) is a valid file name for an agent: letters and digits of any
// alphabet, '-' and '_'.
bool valid_agent_name(std::string_view name);
// Writes `<dir>/<name>.toml` (name trimmed by the caller). A file there is replaced only when it
// holds a governance agent (daily_disabled true); anything else is refused.
Status<> save_governance_agent(const std::filesystem::path& dir, const AgentFile& def);
std::string agent_file_to_toml(const AgentFile& def);
Result<AgentFile> agent_file_from_toml(std::string_view text);

}  // namespace zv::governance
