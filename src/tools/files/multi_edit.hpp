// MultiEdit: several exact replacements in one file, all checked before any is made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "tools/tool.hpp"

namespace zv::tools {

inline constexpr std::uint64_t MAX_EDIT_FILE_SIZE = 10485760;

class MultiEditTool final : public Tool {
  public:
    std::string name() const override { return "MultiEdit"; }
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolCategory category() const override { return ToolCategory::FileWrite; }
    Effect effect(const nlohmann::json& args) const override;
    bool daily_disabled() const override { return false; }
    ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override;
};

}  // namespace zv::tools
