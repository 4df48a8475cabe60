// Start-up of the configured MCP servers in the background, all at once, after the first frame:
// each one that comes up is announced to the engine, which registers its tools between turns.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "mcp/pool.hpp"
#include "runtime/channel.hpp"

namespace zv::app {

// The start-up's registration run: starts every server on a thread of its own and sends each one
// that connects, with the tools it lists, on `ready`, where the engine offers them as proxies.
// Unlike a run that waits for every server before registering any tool, a server slow to answer
// holds up no other. The returned thread ends when all starts have ended (a closed pool ends the
// starts in progress).
std::jthread register_mcp_servers(std::shared_ptr<mcp::McpPool> pool,
                                  std::vector<config::McpServerConfig> servers,
                                  Channel<mcp::McpServerReady> ready);

}  // namespace zv::app
