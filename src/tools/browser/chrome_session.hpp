// The browser agent's one live browser: attached to a debuggable browser on this machine, or
// launched in a process group of its own with a private profile; the page every action
// addresses, the capture buffers, the element list and the snapshot references.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/devtools.hpp"
#include "platform/page_proxy.hpp"
#include "tools/browser/browser_capture.hpp"
#include "tools/browser/chrome_page.hpp"
#include "tools/tool.hpp"

namespace zv::tools {

using SessionClock = std::chrono::steady_clock;

// The files a page was handed by upload, by file name, with their checked bytes; bounded in all.
class ChosenFiles {
  public:
    static constexpr std::size_t kLimit = std::size_t(128) << 20;
    // Keeps `bytes` under `name`; a name given twice with other bytes is kept by neither (a part
    // naming it cannot be told apart). Older files go first once the bound is passed.
    void add(const std::string& name, std::string bytes);
    std::optional<std::string> find(const std::string& name) const;

  private:
    mutable std::mutex mu_;
    struct Entry {
        std::string name;
        std::optional<std::string> bytes;  // nothing: two files of this name
    };
    std::vector<Entry> entries_;  // oldest first
};

struct BrowserSession {
    std::shared_ptr<platform::DevToolsConnection> browser;
    // The one way out of a launched browser; ends after the browser.
    std::unique_ptr<platform::PageProxy> proxy;
    std::unique_ptr<platform::BrowserProcess> process;  // a launched browser
    std::optional<std::filesystem::path> temp_profile;  // removed when the session ends
    // The copies of files handed to a page's file input, read through the checked descriptor:
    // the browser opens them by name, so it is given these, never the project's path. Removed
    // when the session ends (a page reads its chosen files only when it sends them).
    std::optional<std::filesystem::path> upload_copies;
    platform::DevToolsPage page;
    bool launched = false;
    SessionClock::time_point created_at;
    SessionClock::time_point last_used;
    std::vector<std::uint64_t> tasks;  // the capture listeners on the connection
    // Requests of the page refused (a secret of this program, a body not shown whole), counted
    // as they come; `refusals_told` is how many of them a call has already told, so that one
    // refused between two calls is told by the next.
    std::shared_ptr<platform::devtools::RefusedRequests> refused_requests =
        std::make_shared<platform::devtools::RefusedRequests>();
    platform::devtools::RefusalCounts refusals_told;
    // The files handed to the page by upload, by name, with the bytes checked then: a form part
    // that names one is sent with these bytes (the browser hands the guard none of a file's).
    std::shared_ptr<ChosenFiles> chosen_files = std::make_shared<ChosenFiles>();
    // The redirects of a navigation the model asked for, held to the origin it named.
    std::shared_ptr<platform::devtools::RedirectHold> redirects =
        std::make_shared<platform::devtools::RedirectHold>();
    std::shared_ptr<NetworkBuffer> network_requests = std::make_shared<NetworkBuffer>();
    std::shared_ptr<ConsoleBuffer> console_logs = std::make_shared<ConsoleBuffer>();
    bool network_enabled = false;
    bool runtime_enabled = false;
    std::vector<ElementInfo> elements;
    SnapshotRefs refs;

    BrowserSession() = default;
    BrowserSession(const BrowserSession&) = delete;
    BrowserSession& operator=(const BrowserSession&) = delete;
    // Listeners removed, the connection closed, a launched browser's group killed and reaped.
    ~BrowserSession();

    // Nothing while the browser and its connection live; else what ended them.
    std::optional<std::string> gone_reason();
};

struct SessionSettings {
    std::optional<std::string> browser_path;
    std::optional<std::filesystem::path> user_data_dir;
    bool headed = false;
    std::vector<std::uint16_t> probe_ports;  // in probing order
    std::chrono::milliseconds launch_timeout{30000};
    // Which file: addresses the page may load (itself, frames, images, scripts, fetches); every
    // other file: request fails. None given: no file is loaded.
    std::function<bool(const std::string& url)> allow_file;
    // The user's proxy, which the launched browser's own proxy forwards through.
    std::optional<std::string> proxy_url;
    std::optional<std::string> no_proxy;
};

// Attaches to a debuggable browser found on `probe_ports`, else launches one.
Result<std::unique_ptr<BrowserSession>, ToolError> create_session(const SessionSettings& s,
                                                                  const CancelFlag* cancel);

// The DevTools WebSocket address announced on one loopback port, taken only when it points back
// at that port on the loopback interface.
std::optional<std::string> probe_debug_port(
    std::uint16_t port, std::chrono::milliseconds connect_limit = std::chrono::milliseconds(500),
    std::chrono::milliseconds read_limit = std::chrono::milliseconds(500));
std::optional<std::string> find_existing_browser(const std::vector<std::uint16_t>& ports);

// The switches of a launched browser (profile, headless mode, sandbox as the account allows).
std::vector<std::string> launch_switches(const std::filesystem::path& profile, bool headed);

// The per-user profile folder, made private (0700, ours, not a link); a fresh private folder
// when a running browser holds it (`temporary` true).
struct ProfileFolder {
    std::filesystem::path path;
    bool temporary = false;
};
Result<ProfileFolder, std::string> prepare_profile(
    const std::optional<std::filesystem::path>& configured);

Status<ToolError> enable_network_capture(BrowserSession& s, const CancelFlag* cancel);
Status<ToolError> enable_runtime_capture(BrowserSession& s, const CancelFlag* cancel);

// Applies the viewport a launched browser's pages have: 1280×720 at scale 1, no touch.
Status<std::string> apply_launch_viewport(const platform::DevToolsPage& page,
                                          const CancelFlag* cancel);

}  // namespace zv::tools
