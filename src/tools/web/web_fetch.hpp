// web_fetch: one GET of a web page, returned as Markdown, or saved to a private file when the
// answer is binary. Results are cached for 15 minutes. Requests go through the user's proxy
// (configured, else the environment's) but to this machine and the hosts no_proxy names.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tools/tool.hpp"

namespace zv::tools {

struct WebFetchLimits {
    std::size_t text_bytes = 10485760;
    std::size_t binary_bytes = 100 * 1024 * 1024;
    std::chrono::milliseconds request_timeout{30'000};
    // Where binary answers are saved; the private result folder when empty.
    std::filesystem::path download_dir;
    // Trusted certificate authorities in place of the system's (tests only).
    std::optional<std::string> ca_file;
};

// Binary downloads older than this are removed when the next one is saved.
inline constexpr std::chrono::hours WEB_FETCH_DOWNLOAD_AGE{24};

class WebFetchTool final : public Tool {
  public:
    explicit WebFetchTool(std::optional<std::string> proxy_url, WebFetchLimits limits = {},
                          std::optional<std::string> no_proxy = std::nullopt);
    ~WebFetchTool() override;

    std::string name() const override { return "web_fetch"; }
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolCategory category() const override { return ToolCategory::ReadOnly; }
    Effect effect(const nlohmann::json& args) const override;
    bool daily_disabled() const override { return false; }
    ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override;

  private:
    struct Cache;
    std::optional<std::string> proxy_url_;
    std::optional<std::string> no_proxy_;
    WebFetchLimits limits_;
    std::shared_ptr<Cache> cache_;
};

// The body's bytes as UTF-8: the declared charset (Content-Type parameter, else a <meta> in the
// page's head) converted with iconv; no charset, UTF-8 or one iconv does not know: lossy UTF-8.
std::string decode_web_text(std::string_view bytes, std::string_view content_type);

}  // namespace zv::tools
