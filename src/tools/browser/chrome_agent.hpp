// chrome_agent: one browser that the model drives across calls over the DevTools protocol. Each
// call performs one action on the session's page while holding the session's lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/tool.hpp"

namespace zv::tools {

inline constexpr std::chrono::seconds CHROME_IDLE_TIMEOUT{300};

struct BrowserSession;

// Why the browser may not be sent to `url`: the browser's own pages (chrome:, devtools:,
// view-source: and every scheme but http, https, about, data and file) and files outside
// `project` or closed to reading. Nothing when it may go there.
std::optional<std::string> navigation_refusal(std::string_view url,
                                              const std::filesystem::path& project);

// The real path of a file a page may be given: a regular file inside `project` that the read
// guard leaves open; the error says why not.
Result<std::filesystem::path, ToolError> upload_target(std::string_view path,
                                                       const std::filesystem::path& project);

class ChromeAgent final : public Tool {
  public:
    ChromeAgent(std::optional<std::string> browser_path,
                std::optional<std::filesystem::path> user_data_dir,
                std::optional<std::uint16_t> debug_port, bool headed);
    ~ChromeAgent() override;

    std::string name() const override { return "chrome_agent"; }
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolCategory category() const override { return ToolCategory::ReadOnly; }
    Effect effect(const nlohmann::json& args) const override;
    bool daily_disabled() const override { return false; }
    ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override;

    bool headed() const { return headed_->load(); }
    const std::optional<std::string>& browser_path() const { return browser_path_; }
    std::optional<std::uint16_t> debug_port() const { return debug_port_; }

    // For tests: the ports probed for a running browser (by default the debug port, 9222, 9223),
    // the idle time-out, and the launched browser's process id (nothing without one).
    void set_probe_ports(std::vector<std::uint16_t> ports);
    // The user's proxy, through which a launched browser's connections are forwarded.
    void set_upstream_proxy(std::optional<std::string> proxy_url,
                            std::optional<std::string> no_proxy);
    void set_idle_timeout(std::chrono::milliseconds t);
    std::optional<pid_t> browser_pid() const;
    bool has_session() const;

    struct State;

  private:
    ToolResult dispatch(const nlohmann::json& args, const CancelFlag& cancel) const;

    std::optional<std::string> browser_path_;
    std::optional<std::filesystem::path> user_data_dir_;
    std::optional<std::uint16_t> debug_port_;
    std::shared_ptr<std::atomic<bool>> headed_;
    std::shared_ptr<State> state_;
};

}  // namespace zv::tools
