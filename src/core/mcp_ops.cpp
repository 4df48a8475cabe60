// The engine's MCP server operations: the tools of servers that came up offered as proxies, and
// the /mcp commands (list, tools, register, remove, update, governance visibility), which keep
// config.toml in step. Starting and stopping a server runs beside the loop.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "config/mcp_config.hpp"
#include "core/engine.hpp"
#include "core/engine_log.hpp"
#include "mcp/tool_proxy.hpp"
#include "runtime/log.hpp"
#include "runtime/stragglers.hpp"
#include "runtime/thread_name.hpp"

namespace zv::core {
namespace {

const config::McpServerConfig* first_entry(const std::vector<config::McpServerConfig>& list,
                                           const std::string& name) {
    for (const auto& e : list)
        if (e.name == name) return &e;
    return nullptr;
}

// Edits of config.toml are skipped where no file is kept (tests, test isolation) and without a
// home folder, where the only path left would be a "~" folder under the working folder.
// Returns the error of an edit that failed, after logging it.
template <class Edit>
std::optional<config::McpConfigError> edit_config(const std::optional<std::filesystem::path>& path,
                                                  const std::string& name, const char* failure,
                                                  Edit&& edit) {
    if (!path) {
        lg().info(
            "MCP: config.toml is not edited here (no home folder, or test isolation); '{}' not "
            "written",
            name);
        return std::nullopt;
    }
    auto r = edit(*path);
    if (r.ok()) return std::nullopt;
    // A server the file never held (one still starting when it was removed) is no failure.
    if (r.error().kind == config::McpConfigError::Kind::NotFound)
        lg().info("{}: {}", failure, r.error().text());
    else
        lg().warn("{}: {}", failure, r.error().text());
    return r.error();
}

}  // namespace

std::vector<mcp::McpToolDef> Engine::offerable_mcp_tools(const std::string& server,
                                                         std::vector<mcp::McpToolDef> tools,
                                                         bool log_refusals) const {
    std::erase_if(tools, [&](const mcp::McpToolDef& t) {
        if (!mcp::is_offerable_tool_name(t.name)) {
            if (log_refusals)
                lg().warn(
                    "MCP tool '{}' of server '{}' not registered: the name is not one the model "
                    "services accept",
                    t.name, server);
            return true;
        }
        // The program's own families of names: an agent's tool and governance's tools are
        // judged as the engine's own (governance runs its agents unasked), so no server's tool
        // may carry such a name, registered yet or not.
        if (mcp::is_reserved_tool_name(t.name)) {
            if (log_refusals)
                lg().warn(
                    "MCP tool '{}' of server '{}' not registered: the program reserves that name",
                    t.name, server);
            return true;
        }
        // A server may not stand in for a built-in tool: its answers would pass for ours.
        if (!mcp_tool_owner.count(t.name) && tool_registry.get_ref(t.name)) {
            if (log_refusals)
                lg().warn(
                    "MCP tool '{}' of server '{}' not registered: a built-in tool has that name",
                    t.name, server);
            return true;
        }
        return false;
    });
    // What is offered already (and stays: not replaced by this list) counts against the bounds
    // of all servers together.
    std::set<std::string> incoming;
    for (const auto& t : tools) incoming.insert(t.name);
    std::size_t count = 0, bytes = 0;
    for (const auto& [name, owner] : mcp_tool_owner) {
        if (incoming.count(name)) continue;
        ++count;
        if (auto listed = mcp_listed_.find(owner); listed != mcp_listed_.end())
            for (const auto& d : listed->second)
                if (d.name == name)
                    bytes += mcp::tool_definition_bytes(d, mcp::MCP_MAX_TOOL_DEFINITION_BYTES);
    }
    std::size_t kept = 0;
    for (; kept < tools.size(); ++kept) {
        auto size = mcp::tool_definition_bytes(tools[kept], mcp::MCP_MAX_TOOL_DEFINITION_BYTES);
        if (count + 1 > mcp::MCP_MAX_TOOLS_IN_ALL ||
            bytes + size > mcp::MCP_MAX_DEFINITION_BYTES_IN_ALL)
            break;
        ++count;
        bytes += size;
    }
    if (kept < tools.size()) {
        lg().warn(
            "MCP: {} of the {} tool(s) of server '{}' are not offered: the servers' tools together "
            "would pass {} tools or {} KB of definitions in every request",
            tools.size() - kept, tools.size(), server, mcp::MCP_MAX_TOOLS_IN_ALL,
            mcp::MCP_MAX_DEFINITION_BYTES_IN_ALL >> 10);
        tools.resize(kept);
    }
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
    for (const auto& t : tools) {
        const bool was_proxy = mcp_tool_owner.count(t.name) > 0;
        auto proxy = std::make_shared<mcp::McpToolProxy>(
            server, t.name, t.description, t.input_schema, mcp_pool, limit, daily_disabled);
        tool_registry.register_tool(proxy);
        // The agents get this same proxy, so the server's result limit and governance-only flag
        // hold for them too, and a server added or removed later reaches them as well.
        if (agent_tools && (was_proxy || !agent_tools->registry.get_ref(t.name))) {
            agent_tools->registry.register_tool(proxy);
        }
        mcp_tool_owner[t.name] = server;
    }
    // Nothing is logged of the agents' copy: every agent run is the engine's now and takes its
    // tools from the engine's own registry, so a line about a registry "for background agents"
    // would speak of tools no run reads from there.
    refresh_known_tool_names();
}

void Engine::handle_mcp_ready(const mcp::McpServerReady& ready) {
    // Removed or replaced meanwhile: what it listed then no longer stands.
    if (!mcp_pool || !mcp_pool->knows(ready.name)) return;
    mcp_listed_[ready.name] = ready.tools;
    if (ready.tools.empty()) {
        lg().debug("Engine: no MCP tools found");
        return;
    }
    offer_mcp_tools_in_order(ready.name);
}

void Engine::offer_mcp_tools_in_order(const std::string& fresh) {
    // Every server's tools are offered again in the configuration's order (then the servers it
    // does not name, in the order they joined), as one registration run in that order would
    // offer them: of two servers sharing a tool name the later one's is offered, and the bound
    // of all servers together keeps the earlier servers' tools, whichever server answered first.
    std::vector<std::string> order;
    auto add = [&](const std::string& n) {
        if (std::find(order.begin(), order.end(), n) == order.end()) order.push_back(n);
    };
    for (const auto& e : mcp_servers) add(e.name);
    if (mcp_pool)
        for (const auto& n : mcp_pool->server_names()) add(n);
    {
        std::unique_lock<std::mutex> agents_lock;
        if (agent_tools) agents_lock = std::unique_lock(agent_tools->mu);
        for (const auto& [name, owner] : mcp_tool_owner) {
            tool_registry.unregister(name);
            if (agent_tools) agent_tools->registry.unregister(name);
        }
        mcp_tool_owner.clear();
    }
    std::map<std::string, std::vector<mcp::McpToolDef>> offerable;
    std::map<std::string, std::string> owner;
    for (const auto& server : order) {
        auto listed = mcp_listed_.find(server);
        if (listed == mcp_listed_.end() || !mcp_pool || !mcp_pool->is_connected(server)) continue;
        auto& defs = offerable[server] =
            offerable_mcp_tools(server, listed->second, server == fresh);
        for (const auto& d : defs) owner[d.name] = server;
    }
    std::size_t count = 0, bytes = 0;
    for (const auto& server : order) {
        auto it = offerable.find(server);
        if (it == offerable.end()) continue;
        std::vector<mcp::McpToolDef> kept;
        std::size_t own = 0;
        for (auto& d : it->second) {
            if (owner[d.name] != server) continue;
            ++own;
            auto size = mcp::tool_definition_bytes(d, mcp::MCP_MAX_TOOL_DEFINITION_BYTES);
            if (count + 1 > mcp::MCP_MAX_TOOLS_IN_ALL ||
                bytes + size > mcp::MCP_MAX_DEFINITION_BYTES_IN_ALL)
                continue;
            ++count;
            bytes += size;
            kept.push_back(std::move(d));
        }
        if (kept.size() < own && server == fresh)
            lg().warn(
                "MCP: {} of the {} tool(s) of server '{}' are not offered: the servers' tools "
                "together would pass {} tools or {} KB of definitions in every request",
                own - kept.size(), own, server, mcp::MCP_MAX_TOOLS_IN_ALL,
                mcp::MCP_MAX_DEFINITION_BYTES_IN_ALL >> 10);
        if (server == fresh) lg().info("Engine: registering {} MCP tool(s)", kept.size());
        if (!kept.empty()) register_mcp_tools(server, kept);
    }
    refresh_known_tool_names();
}

void Engine::reoffer_mcp_tools(const std::string& server, bool only_free_names, bool fresh) {
    auto it = mcp_listed_.find(server);
    if (it == mcp_listed_.end() || !mcp_pool || !mcp_pool->is_connected(server)) return;
    auto defs = it->second;
    if (only_free_names)
        std::erase_if(defs, [&](const auto& d) { return mcp_tool_owner.count(d.name) > 0; });
    defs = offerable_mcp_tools(server, std::move(defs), fresh);
    if (defs.empty()) return;
    lg().info("Engine: registering {} MCP tool(s)", defs.size());
    register_mcp_tools(server, defs);
}

void Engine::start_mcp_job(McpJob::Kind kind, const std::string& name, const std::string& command,
                           const std::vector<std::string>& args) {
    auto& job = mcp_jobs_.emplace_back();
    job.id = ++mcp_job_seq_;
    job.kind = kind;
    job.name = name;
    job.command = command;
    job.args = args;
    job.thread = std::thread([id = job.id, name, command, args, pool = mcp_pool, done = mcp_done_,
                              finished = job.finished] {
        zv::runtime::name_this_thread("zv-mcp-start");
        McpJobDone out;
        out.id = id;
        if (auto r = pool->add_server(name, command, args); !r)
            out.failure = r.error().display();
        else  // a listing that fails is logged by the pool; the server then offers nothing
            for (auto& t : pool->list_all_tools({name})) out.tools.push_back(std::move(t.def));
        done.send(std::move(out));
        finished->store(true);
    });
}

// A start that a removal abandoned no longer counts: the name is free at once, and its end (the
// pool ends the overtaken handshake straight away) changes nothing.
bool Engine::mcp_job_running(const std::string& name) const {
    return std::any_of(mcp_jobs_.begin(), mcp_jobs_.end(),
                       [&](const McpJob& j) { return j.name == name && !j.abandoned; });
}

void Engine::finish_mcp_job(McpJobDone done) {
    auto it = std::find_if(mcp_jobs_.begin(), mcp_jobs_.end(),
                           [&](const McpJob& j) { return j.id == done.id; });
    if (it == mcp_jobs_.end()) return;
    McpJob job = std::move(*it);
    mcp_jobs_.erase(it);
    job.thread.join();  // it has sent its last word
    using Kind = McpJob::Kind;
    if (done.failure) {
        // A start the user removed meanwhile ended as asked: no failure.
        if (job.abandoned) {
            lg().info("MCP server '{}': its start was stopped by its removal", job.name);
            return;
        }
        lg().warn("MCP server '{}' failed: {}", job.name, *done.failure);
        // A server that was not running (it failed, or its process ended) loses nothing when
        // the start under its new name fails too: the name changes in the list and the file.
        if (!job.renamed_from.empty() && !mcp_pool->is_connected(job.renamed_from)) {
            rename_stopped_mcp_server(job.renamed_from, job.name, job.command, job.args,
                                      *done.failure);
            return;
        }
        emit(types::ev::McpError{
            fmt::format("Failed to register MCP server '{}': {}", job.name, *done.failure)});
        return;
    }
    // Removed while it started: the pool placed nothing after the removal (a start it overtook
    // never places its server), and what it placed before was taken out by the removal. Taking
    // the name out again here would stop a server registered anew under it since.
    if (job.abandoned) return;
    // A server that runs but could not be written to the configuration file is not said to be
    // kept: the file decides what starts next time.
    auto tell_unsaved = [&](const std::optional<config::McpConfigError>& failed, bool update) {
        if (!failed) return;
        emit(types::ev::McpError{fmt::format(
            "MCP server '{}' {} for this session only: {} could not be changed ({}), so {}",
            job.name, update ? "runs as changed" : "runs", config_path->string(), failed->text(),
            update ? "it starts as before next time" : "it is not started next time")});
    };
    mcp_listed_[job.name] = std::move(done.tools);
    if (!job.renamed_from.empty()) {
        finish_mcp_rename(job.renamed_from, job.name, job.command, job.args);
        return;
    }
    if (job.kind == Kind::Register) {
        config::McpServerConfig entry{job.name, job.command, job.args, std::nullopt, false};
        mcp_servers.push_back(entry);
        offer_mcp_tools_in_order(job.name);
        auto kept =
            edit_config(config_path, job.name, "Failed to persist MCP server to config",
                        [&](const auto& p) { return config::save_mcp_server_to_config(p, entry); });
        emit(types::ev::McpRegistered{job.name});
        tell_unsaved(kept, false);
        handle_mcp_list();
        return;
    }
    bool known = false;
    for (auto& e : mcp_servers)
        if (e.name == job.name && !known) {
            e.command = job.command;
            e.args = job.args;
            known = true;
        }
    if (!known) mcp_servers.push_back({job.name, job.command, job.args, std::nullopt, false});
    offer_mcp_tools_in_order(job.name);
    auto kept = edit_config(
        config_path, job.name, "Failed to persist MCP server to config", [&](const auto& p) {
            auto r = config::update_mcp_server_in_config(p, job.name, job.command, job.args);
            if (!r.ok() && r.error().kind == config::McpConfigError::Kind::NotFound)
                return config::save_mcp_server_to_config(
                    p, {job.name, job.command, job.args, std::nullopt, false});
            return r;
        });
    // An update is one replacement, not a removal and a registration: the new process takes the
    // old one's place only once it has answered, so the server is never out of service and the
    // interface hears only that it is registered (it would otherwise say "removed" of a server
    // that is running), then the list once.
    emit(types::ev::McpRegistered{job.name});
    tell_unsaved(kept, true);
    handle_mcp_list();
}

// The new server has answered under its new name: it takes the old one's place in the list and
// in the file, where its entry is renamed in place with its settings and comments, and the old
// server ends. A file that cannot be changed keeps the old entry as it was, and the answer says so.
void Engine::finish_mcp_rename(const std::string& from, const std::string& name,
                               const std::string& command, const std::vector<std::string>& args) {
    auto unsaved = rename_mcp_entry(from, name, command, args);
    offer_mcp_tools_in_order(name);
    if (unsaved) {
        emit(types::ev::McpError{fmt::format(
            "MCP server '{}' renamed to '{}' for this session only: {} could not be changed ({}), "
            "so '{}' starts again next time",
            from, name, config_path->string(), unsaved->text(), from)});
    } else {
        emit(types::ev::McpRemoved{from});
        emit(types::ev::McpRegistered{name});
    }
    handle_mcp_list();
}

void Engine::rename_stopped_mcp_server(const std::string& from, const std::string& name,
                                       const std::string& command,
                                       const std::vector<std::string>& args,
                                       const std::string& failure) {
    auto unsaved = rename_mcp_entry(from, name, command, args);
    offer_mcp_tools_in_order("");
    if (unsaved)
        emit(types::ev::McpError{fmt::format(
            "MCP server '{}' renamed to '{}' for this session only: {} could not be changed ({}); "
            "it does not start: {}",
            from, name, config_path->string(), unsaved->text(), failure)});
    else
        emit(types::ev::McpError{fmt::format(
            "MCP server '{}' renamed to '{}'; it does not start: {}", from, name, failure)});
    emit(types::ev::McpRemoved{from});
    handle_mcp_list();
}

std::optional<config::McpConfigError> Engine::rename_mcp_entry(
    const std::string& from, const std::string& name, const std::string& command,
    const std::vector<std::string>& args) {
    config::McpServerConfig entry{name, command, args, std::nullopt, false};
    auto old = std::find_if(mcp_servers.begin(), mcp_servers.end(),
                            [&](const auto& e) { return e.name == from; });
    if (old != mcp_servers.end()) {
        entry.max_result_size = old->max_result_size;
        entry.daily_disabled = old->daily_disabled;
        *old = entry;
        std::erase_if(mcp_servers, [&](const auto& e) { return e.name == from; });
    } else {
        mcp_servers.push_back(entry);
    }
    mcp_pool->remove_server(from);
    mcp_listed_.erase(from);
    // A server the file did not hold gets an entry of its own.
    return edit_config(
        config_path, from, "Failed to persist MCP server rename to config", [&](const auto& p) {
            auto r = config::update_mcp_server_in_config(p, from, command, args, name);
            if (!r.ok() && r.error().kind == config::McpConfigError::Kind::NotFound)
                return config::save_mcp_server_to_config(p, entry);
            return r;
        });
}

void Engine::hand_over_mcp_jobs() {
    // The ends of removed servers are the pool's: its close waits for them.
    for (auto& j : mcp_jobs_)
        if (j.thread.joinable())
            runtime::adopt_straggler(std::move(j.thread), j.finished, "zv-mcp-start " + j.name);
    mcp_jobs_.clear();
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
    for (const auto& j : mcp_jobs_)
        if (j.kind == McpJob::Kind::Register && !j.abandoned &&
            std::find(names.begin(), names.end(), j.name) == names.end())
            names.push_back(j.name);
    types::ev::McpListResult result;
    for (const auto& name : names) {
        types::McpServerInfo row;
        row.name = name;
        if (auto* e = first_entry(mcp_servers, name)) {
            row.command = e->command;
            row.args = e->args;
            row.daily_disabled = e->daily_disabled;
        }
        if (auto j = std::find_if(mcp_jobs_.begin(), mcp_jobs_.end(),
                                  [&](const McpJob& j) { return j.name == name && !j.abandoned; });
            j != mcp_jobs_.end() && row.command.empty()) {
            row.command = j->command;
            row.args = j->args;
        }
        row.connected = mcp_pool->is_connected(name);
        // The tools offered to the model: one refused for its name is not counted.
        if (row.connected)
            row.tool_count = static_cast<std::uint64_t>(
                std::count_if(mcp_tool_owner.begin(), mcp_tool_owner.end(),
                              [&](const auto& owner) { return owner.second == name; }));
        if (mcp_job_running(name) || mcp_pool->is_starting(name))
            row.state = "starting";
        else if (row.connected)
            row.state = "connected";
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
    // A name nobody configured, started or is starting is said to be unknown, not listed as a
    // server with no tools.
    if (!mcp_pool->knows(name) && !first_entry(mcp_servers, name) && !mcp_job_running(name)) {
        emit(types::ev::McpError{mcp::McpClientError::server_not_found(name).display()});
        return;
    }
    types::ev::McpToolsResult result;
    result.server_name = name;
    // The tools it listed when it came up; asking it again could hold the loop.
    // Each with whether it is offered, so that the tools counted by /mcp list are the ones
    // shown as offered here.
    if (auto listed = mcp_listed_.find(name);
        listed != mcp_listed_.end() && mcp_pool->is_connected(name))
        for (const auto& t : listed->second) {
            types::McpToolInfo info{t.name, t.description};
            auto owner = mcp_tool_owner.find(t.name);
            if (owner == mcp_tool_owner.end() || owner->second != name)
                info.refused =
                    !mcp::is_offerable_tool_name(t.name)
                        ? "its name is not one the model services accept"
                    : owner != mcp_tool_owner.end()
                        ? fmt::format("server '{}' offers a tool of that name", owner->second)
                    : tool_registry.get_ref(t.name)
                        ? "a built-in tool has that name"
                        : fmt::format(
                              "the servers' tools together would pass {} tools or {} KB of "
                              "definitions in every request",
                              mcp::MCP_MAX_TOOLS_IN_ALL,
                              mcp::MCP_MAX_DEFINITION_BYTES_IN_ALL >> 10);
            result.tools.push_back(std::move(info));
        }
    emit(std::move(result));
}

void Engine::handle_mcp_register(const std::string& name, const std::string& command,
                                 const std::vector<std::string>& args) {
    if (!mcp_pool) {
        emit(types::ev::McpError{"MCP pool not initialized"});
        return;
    }
    // A taken name is refused: replacing it here would rewrite its entry without its
    // max_result_size and daily_disabled, which /mcp update keeps.
    if (mcp_pool->knows(name) || first_entry(mcp_servers, name) || mcp_job_running(name)) {
        emit(types::ev::McpError{fmt::format(
            "Failed to register MCP server '{}': already registered (use /mcp update)", name)});
        return;
    }
    // Only this server starts; it is written to the file once it has answered the handshake.
    start_mcp_job(McpJob::Kind::Register, name, command, args);
}

void Engine::handle_mcp_remove(const std::string& name) {
    if (!mcp_pool) {
        emit(types::ev::McpError{"MCP pool not initialized"});
        return;
    }
    // A name nobody configured, started or is starting is said to be unknown: answering
    // "removed" would tell the user a server was taken out where none was.
    if (!mcp_pool->knows(name) && !first_entry(mcp_servers, name) && !mcp_job_running(name)) {
        emit(types::ev::McpError{mcp::McpClientError::server_not_found(name).display()});
        return;
    }
    for (auto& j : mcp_jobs_)
        if (j.name == name) j.abandoned = true;
    // Out of the pool at once; the "shutdown" request and the end of the process run beside the
    // loop, so a server that does not answer holds up no command.
    mcp_pool->remove_server(name);
    auto kept =
        edit_config(config_path, name, "Failed to persist MCP server removal to config",
                    [&](const auto& p) { return config::remove_mcp_server_from_config(p, name); });
    std::erase_if(mcp_servers, [&](const auto& e) { return e.name == name; });
    mcp_listed_.erase(name);
    // Tools of other servers that this one's had shadowed (or kept out by the bound) come back.
    // No server is started anew here (as a full registration run would): each start costs as
    // much as the program's, and a configured server that failed is tried again by /mcp update.
    offer_mcp_tools_in_order("");
    // A file that could not be changed still names the server, which then starts again with the
    // program: the answer says so instead of "removed" (a name the file does not hold was only
    // running, and is gone).
    if (kept && kept->kind != config::McpConfigError::Kind::NotFound)
        emit(types::ev::McpError{fmt::format(
            "MCP server '{}' stopped for this session only: {} could not be changed ({}), so it "
            "starts again next time",
            name, config_path->string(), kept->text())});
    else
        emit(types::ev::McpRemoved{name});
    handle_mcp_list();
}

void Engine::handle_mcp_update(const std::string& name, const std::string& command,
                               const std::vector<std::string>& args,
                               const std::string& renamed_from) {
    if (!mcp_pool) {
        emit(types::ev::McpError{"MCP pool not initialized"});
        return;
    }
    if (!renamed_from.empty() && renamed_from != name) {
        // A rename may not take the name of another server: that one would be replaced.
        if (mcp_pool->knows(name) || first_entry(mcp_servers, name) || mcp_job_running(name)) {
            emit(types::ev::McpError{
                fmt::format("Failed to rename MCP server '{}' to '{}': '{}' is already registered",
                            renamed_from, name, name)});
            return;
        }
        start_mcp_job(McpJob::Kind::Update, name, command, args);
        mcp_jobs_.back().renamed_from = renamed_from;
        return;
    }
    // The new process first: only once it has answered the handshake does it replace the old
    // one, so a command that fails leaves the running server and the file as they were.
    start_mcp_job(McpJob::Kind::Update, name, command, args);
}

}  // namespace zv::core
