// What the model is told about one tool: the provider records' tool definition (name,
// description, argument schema).
#pragma once

#include "llm/chat.hpp"

namespace zv::tools {

using llm::ToolDefinition;

}  // namespace zv::tools
