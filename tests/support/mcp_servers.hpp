// Where the MCP servers that tests start are: our misbehaving fake, and the real servers the
// project installs from the npm registry (node_modules), started with node.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/threads.hpp"  // thread_count, which the MCP tests use too

namespace zv::test {

// The fake server's executable (tests/support/fake_mcp_server).
std::string fake_mcp_server();
// node, and the script of @modelcontextprotocol/server-everything / server-filesystem; empty
// when node or the package is missing.
std::string node_program();
std::string everything_server_script();
std::string filesystem_server_script();
// {script, "stdio"} and {script, root}: the arguments that start each with node.
std::vector<std::string> everything_server_args();
std::vector<std::string> filesystem_server_args(const std::filesystem::path& root);
// The configuration file's [[mcp_servers]] entry that starts server-everything under `name`.
std::string everything_server_toml(const std::string& name);

// The processes whose parent is this process (for checks that no child is left).
std::vector<int> child_pids();

}  // namespace zv::test
