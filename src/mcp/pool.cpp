// The pool: a table of clients behind one short-held lock. Starting, listing and shutting down
// happen outside it.
#include "mcp/pool.hpp"

#include <algorithm>
#include <future>

#include "runtime/log.hpp"
#include "runtime/thread_name.hpp"

namespace zv::mcp {
namespace {

// Keeps a table of named clients and starts, replaces, removes and queries them from several
// threads. Methods take the lock to read or change the table, copy out the shared pointers they
// need and release it before talking to a server. Each start or removal raises a per-name
// generation, and a start that returns from its unlocked handshake compares its own number with
// the current one before it may enter the table. Closing raises a pool-wide flag first and only
// then empties the table, so late starts find the flag up.
spdlog::logger& pool_log() {
    return zv::log::get("zorvinta_mcp::pool");
}

}  // namespace

McpPool::McpPool(PoolOptions options) : options_(std::move(options)) {}

McpPool::~McpPool() {
    close();
}

// The returned pointer is a copy, so a client stays alive for its caller even if it leaves the
// table meanwhile. It takes mu_ itself and must not be called with the lock held.
std::shared_ptr<McpClient> McpPool::find(const std::string& name) const {
    std::lock_guard lk(mu_);
    for (const auto& [n, c] : servers_)
        if (n == name) return c;
    return nullptr;
}

Status<McpClientError> McpPool::add_server(const std::string& name, const std::string& command,
                                           const std::vector<std::string>& args) {
    std::uint64_t generation = 0;
    // Raised by close(), by a removal of the name and by a later start of it: the handshake of a
    // start that was overtaken ends at once, with its process, rather than when the server
    // answers (up to a request's time-out later).
    CancelFlag abandon;
    {
        std::lock_guard lk(mu_);
        // If start A draws 1 and start B of the same name then draws 2, A finds 2 on its return
        // and gives up, whichever handshake ends first.
        generation = ++generation_[name];
        starting_[name] = generation;
        if (auto it = start_flags_.find(name); it != start_flags_.end()) it->second.cancel();
        // The map's flag and the local one share their state: cancelling the entry reaches the
        // handshake that was handed the local one.
        start_flags_.insert_or_assign(name, abandon);
        // close() raises closing_ before it locks. A start that locks earlier has its flag in the
        // map for close() to cancel; one that locks later sees closing_ here.
        if (closing_.is_cancelled()) abandon.cancel();
    }
    ClientOptions co;
    co.name = name;
    co.request_timeout = options_.request_timeout;
    auto started =
        abandon.is_cancelled()
            ? Result<std::shared_ptr<McpClient>, McpClientError>(err(McpClientError::cancelled()))
            : McpClient::spawn(command, args, std::move(co), &abandon);
    // Declared outside the locked block so that the old server can be shut down after the lock is
    // released.
    std::shared_ptr<McpClient> replaced;
    {
        std::lock_guard lk(mu_);
        // A later start may have put its own number here; that entry must survive the end of this
        // one.
        if (auto it = starting_.find(name); it != starting_.end() && it->second == generation)
            starting_.erase(it);
        if (auto it = start_flags_.find(name);
            it != start_flags_.end() && it->second.same_as(abandon))
            start_flags_.erase(it);
        // An overtaken start reports cancellation, whatever error its handshake ended with.
        if (!started && generation_[name] != generation) started = err(McpClientError::cancelled());
        // Must come before the branch that calls stop_later: once close() has taken stopping_, a
        // thread added there would miss its join.
        if (started && closing_.is_cancelled()) started = err(McpClientError::cancelled());
        if (started && generation_[name] != generation) {
            // Removed, or started again, while this one started: the later word stands.
            stop_later(std::move(*started), name, false);
            pool_log().info("MCP server '{}' was removed or replaced while it started", name);
            return err(McpClientError::cancelled());
        }
        if (started) {
            bool placed = false;
            for (auto& [n, c] : servers_)
                if (n == name) {
                    // The new client takes over the old one's slot, so the name keeps its place in
                    // the listing order.
                    replaced = std::exchange(c, *started);
                    placed = true;
                }
            if (!placed) servers_.emplace_back(name, *started);
            // Only the latest start may touch the failure text; an overtaken one would otherwise
            // overwrite the news of its successor or bring back what a removal erased.
            failures_.erase(name);
        } else if (!closing_.is_cancelled() && generation_[name] == generation) {
            failures_[name] = started.error().display();
        }
    }
    if (!started) return err(std::move(started.error()));
    pool_log().info("MCP server '{}' registered", name);
    // Ended here, not left to its last holder: a call still running on the old server would keep
    // its process alive until that call ends; like a removed one, it is asked to end first.
    if (replaced) replaced->shutdown(options_.shutdown_grace);
    return ok();
}

void McpPool::remove_server(const std::string& name) {
    std::lock_guard lk(mu_);
    failures_.erase(name);
    ++generation_[name];  // a start under way for this name will not place its server
    starting_.erase(name);
    if (auto it = start_flags_.find(name); it != start_flags_.end()) {
        it->second.cancel();
        start_flags_.erase(it);
    }
    auto it = std::find_if(servers_.begin(), servers_.end(),
                           [&](const auto& s) { return s.first == name; });
    // Nothing in the table is fine: the name was unknown, or only a start was under way, which has
    // been cancelled above.
    if (it == servers_.end()) return;
    auto gone = std::move(it->second);
    servers_.erase(it);
    stop_later(std::move(gone), name, true);
}

void McpPool::stop_later(std::shared_ptr<McpClient> gone, const std::string& name, bool removed) {
    // The thread owns copies of all it needs and never takes mu_, so it can be started under the
    // lock and joined without a deadlock. Its handle stays in stopping_ until close().
    stopping_.emplace_back(
        [gone = std::move(gone), name, removed, grace = options_.shutdown_grace] {
            zv::runtime::name_this_thread("zv-mcp-stop");
            gone->shutdown(grace);
            if (removed) pool_log().info("MCP server '{}' removed", name);
        });
}

std::vector<std::string> McpPool::server_names() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [n, c] : servers_) out.push_back(n);
    return out;
}

bool McpPool::knows(const std::string& name) const {
    std::lock_guard lk(mu_);
    if (starting_.count(name)) return true;
    for (const auto& [n, c] : servers_)
        if (n == name) return true;
    return false;
}

// While a replacement is starting, this still answers for the old client, which stays in the table
// until the new one is placed.
bool McpPool::is_connected(const std::string& name) const {
    auto c = find(name);
    return c && c->connected();
}

bool McpPool::is_starting(const std::string& name) const {
    std::lock_guard lk(mu_);
    return starting_.count(name) > 0;
}

std::optional<std::string> McpPool::failure(const std::string& name) const {
    std::lock_guard lk(mu_);
    auto it = failures_.find(name);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
}

std::vector<McpToolEntry> McpPool::list_all_tools(const std::vector<std::string>& only) {
    std::vector<std::pair<std::string, std::shared_ptr<McpClient>>> servers;
    {
        std::lock_guard lk(mu_);
        for (const auto& s : servers_)
            if (only.empty() || std::find(only.begin(), only.end(), s.first) != only.end())
                servers.push_back(s);
    }
    std::vector<std::future<Result<std::vector<McpToolDef>, McpClientError>>> lists;
    // Each task holds its own pointer to the client, so a removal can't destroy it mid-request.
    // The async policy forces real threads; a deferred task would run only at get(), one after
    // another.
    for (auto& [n, c] : servers)
        lists.push_back(std::async(std::launch::async, [c = c] { return c->list_tools(); }));
    std::vector<McpToolEntry> out;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        // Collected in table order, not in order of arrival, so the output order is stable.
        // Servers answering after 1, 3 and 2 seconds take about 3 in all.
        auto tools = lists[i].get();
        if (!tools) {
            pool_log().warn("MCP: failed to list tools for '{}': {}", servers[i].first,
                            tools.error().display());
            continue;
        }
        // Braced initializers are evaluated left to right, so the name is copied before the
        // definition is moved from.
        for (auto& d : *tools) out.push_back({servers[i].first, d.name, std::move(d)});
    }
    return out;
}

Result<McpCallOutput, McpClientError> McpPool::call_tool(const std::string& server,
                                                         const std::string& tool, const Json& args,
                                                         const CancelFlag* cancel) {
    auto c = find(server);
    if (!c) return err(McpClientError::server_not_found(server));
    return c->call_tool(tool, args, cancel);
}

void McpPool::close(std::chrono::milliseconds grace) {
    closing_.cancel();
    std::vector<std::pair<std::string, std::shared_ptr<McpClient>>> servers;
    std::vector<std::thread> stopping;
    {
        std::lock_guard lk(mu_);
        for (auto& [n, flag] : start_flags_) flag.cancel();
        // Swapping leaves the table empty, so a second call, such as the destructor's after an
        // explicit close, finds nothing left to stop.
        servers.swap(servers_);
        stopping.swap(stopping_);
    }
    // Each is bounded by the grace of a shutdown and then a kill.
    for (auto& t : stopping) t.join();
    if (servers.empty()) return;
    // All inputs are closed before any wait, so the servers wind down side by side.
    for (auto& [n, c] : servers) c->close_input();
    // One deadline for all: with 500 ms, if the first server takes 300, the next has 200 left.
    auto deadline = std::chrono::steady_clock::now() + grace;
    for (auto& [n, c] : servers) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Past the deadline the remainder is negative; it is raised to zero.
        c->wait_exited(std::max(left, std::chrono::milliseconds(0)));
    }
    for (auto& [n, c] : servers) c->terminate();
    pool_log().debug("MCP: {} server(s) stopped", servers.size());
}

}  // namespace zv::mcp
