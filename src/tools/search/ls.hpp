// ls: one folder's entries with a permissions column, size, modification time and name.
#pragma once

#include <cstdint>
#include <string>

#include "tools/tool.hpp"

namespace zv::tools {

class LsTool final : public Tool {
  public:
    std::string name() const override { return "ls"; }
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolCategory category() const override { return ToolCategory::ReadOnly; }
    Effect effect(const nlohmann::json& args) const override;
    bool daily_disabled() const override { return false; }
    ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override;
    // A file too large to read (read_file), a path that does not exist (glob, ls).
    bool answers_failure(std::string_view text) const override {
        return text.starts_with("Error: ");
    }
};

// "YYYY-MM-DD HH:MM" in UTC for whole seconds since 1970.
std::string format_mtime(std::uint64_t seconds);

// Directory lines (ending in "/") first, then byte order.
bool ls_line_order(const std::string& a, const std::string& b);

}  // namespace zv::tools
