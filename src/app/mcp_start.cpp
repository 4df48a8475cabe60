// The background start of the configured MCP servers, with the start-up's log lines.
#include "app/mcp_start.hpp"

#include <atomic>

#include "app/app_log.hpp"
#include "runtime/log.hpp"
#include "runtime/thread_name.hpp"

namespace zv::app {

std::jthread register_mcp_servers(std::shared_ptr<mcp::McpPool> pool,
                                  std::vector<config::McpServerConfig> servers,
                                  Channel<mcp::McpServerReady> ready) {
    return std::jthread(
        [pool = std::move(pool), servers = std::move(servers), ready = std::move(ready)] {
            zv::runtime::name_this_thread("zv-mcp-start");
            if (servers.empty()) return;
            std::atomic<int> connected{0};
            std::vector<std::jthread> starts;
            for (const auto& s : servers) {
                starts.emplace_back([&, s] {
                    if (pool->knows(s.name)) return;  // already started by a /mcp command
                    // One start serves the engine and the agents alike, so one failure line;
                    // "on startup" tells it from a failed /mcp register ("MCP server '{}' failed").
                    if (auto r = pool->add_server(s.name, s.command, s.args); !r) {
                        if (r.error().kind == mcp::McpClientError::Kind::Cancelled) {
                            lg().info("MCP server '{}' not registered: removed, replaced or closed while it started",
                                      s.name);
                            return;
                        }
                        lg().warn("Failed to register MCP server '{}' on startup: {}", s.name,
                                  r.error().display());
                        return;
                    }
                    lg().info("MCP server '{}' connected", s.name);
                    ++connected;
                    // A listing that fails is logged by the pool; the server then offers nothing.
                    mcp::McpServerReady up{s.name, {}};
                    for (auto& t : pool->list_all_tools({s.name}))
                        up.tools.push_back(std::move(t.def));
                    ready.send(std::move(up));
                });
            }
            starts.clear();  // joins them
            if (connected == 0) lg().warn("MCP: no servers registered");
        });
}

}  // namespace zv::app
