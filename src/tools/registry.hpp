// The engine's table of tools by name, and the tool-definition lists offered to the model.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/tool.hpp"
#include "tools/tool_definition.hpp"

namespace zv::config {
struct Config;
}

namespace zv::tools {

class ToolRegistry {
  public:
    // An empty registry; `with_builtin_tools` gives one holding the built-in set.
    ToolRegistry() = default;

    // The built-in tools, configured from `config` when given.
    static ToolRegistry with_builtin_tools(const config::Config* config = nullptr);

    // Stores the tool under its name; a tool already stored under that name is replaced.
    // (A std::unique_ptr converts; the registry keeps a shared handle.)
    void register_tool(std::shared_ptr<Tool> tool);
    // A handle that keeps the tool alive even if it is replaced or removed meanwhile.
    std::shared_ptr<Tool> get(std::string_view name) const;
    // Valid while the registry is unchanged.
    const Tool* get_ref(std::string_view name) const;
    bool unregister(std::string_view name);
    std::size_t size() const { return tools_.size(); }
    std::vector<std::string> names() const;
    // Changes whenever a tool is stored or removed, and is unique in the process: a registry
    // whose stamp is unchanged holds the same tools under the same names.
    std::uint64_t stamp() const { return stamp_; }

    // The lists come in map order, which is not defined: nothing may rely on it.
    // Every stored tool.
    std::vector<ToolDefinition> definitions() const;
    // The tools of every mode but governance (daily_disabled() false).
    std::vector<ToolDefinition> daily_definitions() const;
    // Every tool but the agent proxies ("agent-…"): what a sub-agent may be offered.
    std::vector<ToolDefinition> definitions_without_agents() const;
    // The tools hidden from the daily list (daily_disabled() true), added in governance.
    std::vector<ToolDefinition> governance_only_definitions() const;

  private:
    template <class Keep>
    std::vector<ToolDefinition> collect(Keep keep) const;

    std::unordered_map<std::string, std::shared_ptr<Tool>> tools_;
    std::uint64_t stamp_ = next_stamp();

    static std::uint64_t next_stamp();
};

ToolDefinition definition_of(const Tool& tool);

// A registry that more than one thread uses (the tools of agents run from the interface): the
// lock guards `registry`; a reader takes handles with get() and lets the lock go before calling.
struct SharedToolRegistry {
    std::mutex mu;
    ToolRegistry registry;
};

}  // namespace zv::tools
