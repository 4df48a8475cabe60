// The one name rule of agent files, shared by the interface's forms and the agent folders: a
// name that passes it never leads outside the folder it is looked up in.
#pragma once

#include <string_view>

namespace zv::types {

// Non-empty; every character a letter or digit of any script, "-" or "_". Nothing is trimmed.
bool is_valid_agent_name(std::string_view name);

}  // namespace zv::types
