// ask_user as the registry sees it. The engine intercepts calls by this name and asks the user
// itself; this execute only checks the arguments and says the interception did not happen.
#pragma once

#include "tools/tool.hpp"

namespace zv::tools {

class AskUserTool final : public Tool {
  public:
    std::string name() const override { return "ask_user"; }
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolCategory category() const override { return ToolCategory::UserInteraction; }
    Effect effect(const nlohmann::json&) const override {
        Effect e;
        e.asks_user = true;
        return e;
    }
    bool daily_disabled() const override { return false; }
    ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override;
};

// The text an un-intercepted call returns.
inline constexpr const char* ASK_USER_NOT_INTERCEPTED =
    "ask_user tool was called. Waiting for engine interception. If you see this message, the "
    "engine failed to intercept the tool correctly.";

}  // namespace zv::tools
