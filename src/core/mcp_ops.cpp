// The engine's MCP server operations: the registration run that starts the configured servers
// missing from the pool and offers their tools as proxies, and the /mcp commands (list, tools,
// register, remove, update, governance visibility), which keep config.toml in step.
#include <fmt/format.h>

#include <algorithm>

#include "config/mcp_config.hpp"
#include "core/engine.hpp"
#include "core/engine_log.hpp"
#include "mcp/tool_proxy.hpp"
#include "runtime/log.hpp"

namespace zv::core {
namespace {

const config::McpServerConfig* first_entry(const std::vector<config::McpServerConfig>& list,
                                           const std::string& name) {
    for (const auto& e : list)
        if (e.name == name) return &e;
    return nullptr;
}

}  // namespace

std::vector<mcp::McpToolDef> Engine::offerable_mcp_tools(const std::string& server,
                                                         std::vector<mcp::McpToolDef> tools) const {
    std::erase_if(tools, [&](const mcp::McpToolDef& t) {
        if (!mcp::is_offerable_tool_name(t.name)) {
            lg().warn(
                "MCP tool '{}' of server '{}' not registered: the name is not one the model "
                "services accept",
                t.name, server);
            return true;
        }
        // A server may not stand in for a built-in tool: its answers would pass for ours.
        if (!mcp_tool_owner.count(t.name) && tool_registry.get_ref(t.name)) {
            lg().warn("MCP tool '{}' of server '{}' not registered: a built-in tool has that name",
                      t.name, server);
            return true;
        }
        return false;
    });
    return tools;
}

void Engine::register_mcp_tools(const std::string& server,
                                const std::vector<mcp::McpToolDef>& tools) {
    std::uint64_t limit = mcp::MCP_DEFAULT_MAX_RESULT_SIZE;
    if (auto* e = first_entry(mcp_servers, server); e && e->max_result_size)
        limit = *e->max_result_size;
    bool daily_disabled = std::any_of(mcp_servers.begin(), mcp_servers.end(), [&](const auto& e) {
        return e.name == server && e.daily_disabled;
    });
    std::unique_lock<std::mutex> agents_lock;
    if (agent_tools) agents_lock = std::unique_lock(agent_tools->mu);
    std::size_t for_agents = 0;
    for (const auto& t : tools) {
        const bool was_proxy = mcp_tool_owner.count(t.name) > 0;
        auto proxy = std::make_shared<mcp::McpToolProxy>(
            server, t.name, t.description, t.input_schema, mcp_pool, limit, daily_disabled);
        tool_registry.register_tool(proxy);
        // The agents get this same proxy, so the server's result limit and governance-only flag
        // hold for them too, and a server added or removed later reaches them as well.
        if (agent_tools && (was_proxy || !agent_tools->registry.get_ref(t.name))) {
            agent_tools->registry.register_tool(proxy);
            ++for_agents;
        }
        mcp_tool_owner[t.name] = server;
    }
    if (for_agents > 0) lg().info("Registering {} MCP tool(s) for background agents", for_agents);
    refresh_known_tool_names();
}

void Engine::unregister_mcp_tools(const std::string& server) {
    std::unique_lock<std::mutex> agents_lock;
    if (agent_tools) agents_lock = std::unique_lock(agent_tools->mu);
    for (auto it = mcp_tool_owner.begin(); it != mcp_tool_owner.end();) {
        if (it->second != server) {
            ++it;
            continue;
        }
        tool_registry.unregister(it->first);
        if (agent_tools) agent_tools->registry.unregister(it->first);
        it = mcp_tool_owner.erase(it);
    }
    refresh_known_tool_names();
}

void Engine::register_mcp_servers() {
    if (!mcp_pool) return;
    // Only servers that are not running (or starting) yet are started: one process per server.
    for (const auto& e : mcp_servers) {
        if (mcp_pool->knows(e.name)) continue;
        if (auto r = mcp_pool->add_server(e.name, e.command, e.args); !r)
            lg().warn("Failed to register MCP server '{}' on startup: {}", e.name,
                      r.error().display());
    }
    auto tools = mcp_pool->list_all_tools();
    if (tools.empty()) {
        lg().debug("Engine: no MCP tools found");
        return;
    }
    std::vector<std::pair<std::string, std::vector<mcp::McpToolDef>>> by_server;
    for (auto& t : tools) {
        if (by_server.empty() || by_server.back().first != t.server_name)
            by_server.emplace_back(t.server_name, std::vector<mcp::McpToolDef>{});
        by_server.back().second.push_back(std::move(t.def));
    }
    // The count said is that of the proxies about to be registered, the refused left out.
    std::size_t count = 0;
    for (auto& [server, defs] : by_server) {
        defs = offerable_mcp_tools(server, std::move(defs));
        count += defs.size();
    }
    lg().info("Engine: registering {} MCP tool(s)", count);
    for (const auto& [server, defs] : by_server) register_mcp_tools(server, defs);
}

void Engine::handle_mcp_ready(const mcp::McpServerReady& ready) {
    // Removed or replaced meanwhile: what it listed then no longer stands.
    if (!mcp_pool || !mcp_pool->knows(ready.name)) return;
    if (ready.tools.empty()) {
        lg().debug("Engine: no MCP tools found");
        return;
    }
    auto offered = offerable_mcp_tools(ready.name, ready.tools);
    lg().info("Engine: registering {} MCP tool(s)", offered.size());
    register_mcp_tools(ready.name, offered);
}

void Engine::handle_mcp_list() {
    if (!mcp_pool) {
        emit(types::ev::McpError{"MCP pool not initialized"});
        return;
    }
    // Every configured server in the file's order, whatever became of it, then any running
    // server the configuration does not name.
    std::vector<std::string> names;
    for (const auto& e : mcp_servers)
        if (std::find(names.begin(), names.end(), e.name) == names.end()) names.push_back(e.name);
    for (auto& name : mcp_pool->server_names())
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    types::ev::McpListResult result;
    for (const auto& name : names) {
        types::McpServerInfo row;
        row.name = name;
        if (auto* e = first_entry(mcp_servers, name)) {
            row.command = e->command;
            row.args = e->args;
            row.daily_disabled = e->daily_disabled;
        }
        row.connected = mcp_pool->is_connected(name);
        // The tools offered to the model: one refused for its name is not counted.
        row.tool_count = static_cast<std::uint64_t>(
            std::count_if(mcp_tool_owner.begin(), mcp_tool_owner.end(),
                          [&](const auto& owner) { return owner.second == name; }));
        if (row.connected)
            row.state = "connected";
        else if (mcp_pool->is_starting(name))
            row.state = "starting";
        else if (auto why = mcp_pool->failure(name))
            row.state = "failed: " + *why;
        else if (!mcp_pool->knows(name))
            row.state = "not started";
        else
            row.state = "disconnected";
        result.servers.push_back(std::move(row));
    }
    emit(std::move(result));
}

void Engine::handle_mcp_list_tools(const std::string& name) {
    if (!mcp_pool) {
        emit(types::ev::McpError{"MCP pool not initialized"});
        return;
    }
    types::ev::McpToolsResult result;
    result.server_name = name;
    if (auto tools = mcp_pool->list_tools(name)) {
        for (const auto& t : *tools) result.tools.push_back({t.name, t.description});
    } else if (tools.error().kind != mcp::McpClientError::Kind::ServerNotFound) {
        lg().warn("MCP: failed to list tools for '{}': {}", name, tools.error().display());
    }
    emit(std::move(result));
}

namespace {

// Edits of config.toml are skipped where no file is kept (tests, test isolation).
template <class Edit>
void edit_config(const std::optional<std::filesystem::path>& path, const std::string& name,
                 const char* failure, Edit&& edit) {
    if (!path) {
        lg().info("MCP: config.toml is not edited here (test isolation); '{}' not written", name);
        return;
    }
    if (auto r = edit(*path); !r.ok()) lg().warn("{}: {}", failure, r.error().text());
}

}  // namespace

void Engine::handle_mcp_register(const std::string& name, const std::string& command,
                                 const std::vector<std::string>& args) {
    if (!mcp_pool) {
        emit(types::ev::McpError{"MCP pool not initialized"});
        return;
    }
    if (mcp_pool->knows(name) || first_entry(mcp_servers, name)) {
        emit(types::ev::McpError{fmt::format(
            "Failed to register MCP server '{}': already registered (use /mcp update)", name)});
        return;
    }
    if (auto r = mcp_pool->add_server(name, command, args); !r) {
        emit(types::ev::McpError{
            fmt::format("Failed to register MCP server '{}': {}", name, r.error().display())});
        return;
    }
    config::McpServerConfig entry{name, command, args, std::nullopt, false};
    mcp_servers.push_back(entry);
    register_mcp_servers();
    edit_config(config_path, name, "Failed to persist MCP server to config",
                [&](const auto& p) { return config::save_mcp_server_to_config(p, entry); });
    emit(types::ev::McpRegistered{name});
    handle_mcp_list();
}

void Engine::handle_mcp_remove(const std::string& name) {
    if (!mcp_pool) {
        emit(types::ev::McpError{"MCP pool not initialized"});
        return;
    }
    mcp_pool->remove_server(name);
    edit_config(config_path, name, "Failed to persist MCP server removal to config",
                [&](const auto& p) { return config::remove_mcp_server_from_config(p, name); });
    std::erase_if(mcp_servers, [&](const auto& e) { return e.name == name; });
    unregister_mcp_tools(name);
    // Tools of other servers that this one's had shadowed come back.
    register_mcp_servers();
    emit(types::ev::McpRemoved{name});
    handle_mcp_list();
}

void Engine::handle_mcp_update(const std::string& name, const std::string& command,
                               const std::vector<std::string>& args) {
    if (!mcp_pool) {
        emit(types::ev::McpError{"MCP pool not initialized"});
        return;
    }
    // The new process first: only once it has answered the handshake does it replace the old
    // one, so a command that fails leaves the running server and the file as they were (and says
    // only that it failed: nothing was removed).
    if (auto r = mcp_pool->add_server(name, command, args); !r) {
        emit(types::ev::McpError{
            fmt::format("Failed to register MCP server '{}': {}", name, r.error().display())});
        return;
    }
    bool known = false;
    for (auto& e : mcp_servers)
        if (e.name == name && !known) {
            e.command = command;
            e.args = args;
            known = true;
        }
    if (!known) mcp_servers.push_back({name, command, args, std::nullopt, false});
    unregister_mcp_tools(name);
    register_mcp_servers();
    edit_config(config_path, name, "Failed to persist MCP server to config", [&](const auto& p) {
        auto r = config::update_mcp_server_in_config(p, name, command, args);
        if (!r.ok() && r.error().kind == config::McpConfigError::Kind::NotFound)
            return config::save_mcp_server_to_config(p, {name, command, args, std::nullopt, false});
        return r;
    });
    // One list, after both: the server never stopped, so no list may show it missing.
    emit(types::ev::McpRemoved{name});
    emit(types::ev::McpRegistered{name});
    handle_mcp_list();
}

}  // namespace zv::core
