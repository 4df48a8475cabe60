// browser_fetch: a page as a headless Chromium-based browser renders it, or a web search through
// one, returned as Markdown; it can wait for a text or selector and run a script in the page.
#pragma once

#include <optional>
#include <string>

#include "tools/tool.hpp"

namespace zv::tools {

struct BrowserFetchConfig {
    std::optional<std::string> browser_path;
    std::optional<std::string> proxy_url;
    std::optional<std::string> no_proxy;
    std::string search_provider = "duckduckgo";
    // Replaces the search page's scheme and host (from the user's settings, never a project's).
    std::optional<std::string> search_base_url;
};

class BrowserFetchTool final : public Tool {
  public:
    explicit BrowserFetchTool(BrowserFetchConfig config) : config_(std::move(config)) {}

    std::string name() const override { return "browser_fetch"; }
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolCategory category() const override { return ToolCategory::ReadOnly; }
    Effect effect(const nlohmann::json& args) const override;
    bool daily_disabled() const override { return false; }
    ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override;
    std::optional<std::string> argument_fault(const nlohmann::json& args) const override;

  private:
    BrowserFetchConfig config_;
};

// The search page's address for a query.
std::string build_search_url(const std::string& provider, const std::string& query,
                             const std::optional<std::string>& base_url = std::nullopt);

}  // namespace zv::tools
