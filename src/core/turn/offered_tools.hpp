// The tools a turn offers, from the rules: a tool is offered where some call of it would not be
// refused there, judged on what the tool declares for sample calls made from its own schema (each
// value of an enumerated argument, a documentation file under each path key, a web address).
// Nothing offered is always refused, and nothing the rules allow is withheld.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zv::tools {
class Tool;
struct Effect;
}  // namespace zv::tools

namespace zv::core {

// Whether Plan mode allows some call of `tool` (or cannot tell, and would ask).
bool offered_in_plan(const tools::Tool& tool, const std::filesystem::path& base);

// Whether governance's lead may make some call of `tool`: reads, hosts, questions, governance's
// own state and tools, writes inside its workspace and plans, page scripts (asked); never a
// command, an MCP server, the stash, saved versions, the work tree, another own file, nor a start
// of its own (it dispatches).
bool offered_to_lead(const tools::Tool& tool, const std::filesystem::path& base);

// The refusal of a call of the lead's whose declared effect is none of those (with `base` the
// project folder), saying which effect it is.
std::optional<std::string> lead_refusal(const std::string& tool, const tools::Effect& effect,
                                        const std::filesystem::path& base);

}  // namespace zv::core
