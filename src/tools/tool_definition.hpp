// What the model is told about one tool: its name, description and argument schema.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zv::tools {

struct ToolDefinition {
    std::string name;
    std::string description;
    nlohmann::json input_schema;
};

}  // namespace zv::tools
