// The connected MCP servers of one assistant under their configured names. The pool's lock only
// guards the table; a request then goes to its server's client alone, so a hung server holds up
// nobody but its own callers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mcp/client.hpp"

namespace zv::mcp {

// One listed tool and the server it belongs to.
struct McpToolEntry {
    std::string server_name;
    std::string tool_name;
    McpToolDef def;
};

// A server that came up in the background, with the tools it listed then.
struct McpServerReady {
    std::string name;
    std::vector<McpToolDef> tools;
};

struct PoolOptions {
    std::chrono::milliseconds request_timeout = MCP_REQUEST_TIMEOUT;
    // How long a removed or replaced server gets to answer "shutdown".
    std::chrono::milliseconds shutdown_grace = std::chrono::seconds(2);
};

class McpPool {
  public:
    explicit McpPool(PoolOptions options = {});
    // Ends every server (see close).
    ~McpPool();
    McpPool(const McpPool&) = delete;
    McpPool& operator=(const McpPool&) = delete;

    // Starts the server and its handshake without holding the table, then puts it under the
    // name; a server it replaces is shut down. On failure nothing changes. The latest word on a
    // name wins: a start that a removal or a later start of the same name overtook ends its
    // server and fails as cancelled, so a removed server never comes back when its start ends.
    Status<McpClientError> add_server(const std::string& name, const std::string& command,
                                      const std::vector<std::string>& args);
    // Takes the server out at once, then shuts it down ("shutdown", then its process group is
    // killed and reaped) on a thread of the pool's, so that a server that does not answer holds
    // up nobody; close() waits for those ends. An unknown name is no error.
    void remove_server(const std::string& name);

    // The names, in the order the servers joined.
    std::vector<std::string> server_names() const;
    // In the table, or being started by add_server right now.
    bool knows(const std::string& name) const;
    // In the table with its output still open.
    bool is_connected(const std::string& name) const;
    // Being started by add_server right now.
    bool is_starting(const std::string& name) const;
    // Why the latest start under this name failed; cleared by a start that succeeds and by
    // remove_server.
    std::optional<std::string> failure(const std::string& name) const;

    // The tools of every server (or of those named in `only`), asked in parallel; a server
    // whose listing fails is logged and left out.
    std::vector<McpToolEntry> list_all_tools(const std::vector<std::string>& only = {});
    Result<McpCallOutput, McpClientError> call_tool(const std::string& server,
                                                    const std::string& tool, const Json& args,
                                                    const CancelFlag* cancel = nullptr);

    // The end of the program: no more starts, every server's input is closed, they get `grace`
    // together to end, then every group is killed and reaped.
    void close(std::chrono::milliseconds grace = std::chrono::milliseconds(500));

    const PoolOptions& options() const { return options_; }

  private:
    std::shared_ptr<McpClient> find(const std::string& name) const;
    // Ends a server that left the table on a thread of the pool's; mu_ is held.
    void stop_later(std::shared_ptr<McpClient> gone, const std::string& name, bool removed);

    PoolOptions options_;
    CancelFlag closing_;     // raised by close(): starts in progress give up
    mutable std::mutex mu_;  // guards servers_, starting_, start_flags_, failures_ and stopping_
    std::vector<std::pair<std::string, std::shared_ptr<McpClient>>> servers_;
    // The names being started, each with the generation of its latest start.
    std::map<std::string, std::uint64_t> starting_;
    // The flag that abandons the latest start of each name being started.
    std::map<std::string, CancelFlag> start_flags_;
    std::map<std::string, std::string> failures_;
    // Raised by each start and removal of a name; a start places its server only if the count
    // is still the one it began with.
    std::map<std::string, std::uint64_t> generation_;
    // Shut-downs of removed servers under way; close() joins them.
    std::vector<std::thread> stopping_;
};

}  // namespace zv::mcp
