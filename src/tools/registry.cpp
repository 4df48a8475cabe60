// The tool registry: one map from name to shared tool handle.
#include "tools/registry.hpp"

#include <atomic>

#include "tools/argument_schema.hpp"

namespace zv::tools {

// Keeps tools in one map by name and hands out handles, names and offered definitions from it.
// register_tool and unregister take a new stamp once they have changed the map, from one counter
// shared by the whole process, so changes in two registries never draw the same number. The
// definition lists all run through collect and differ only in the filter they pass; definition_of
// builds each entry.
std::uint64_t ToolRegistry::next_stamp() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

ToolDefinition definition_of(const Tool& tool) {
    // The schema says what the gate refuses: a key it does not name, where the gate reads it.
    auto schema = tool.input_schema();
    if (tool.reads_by_its_schema()) schema = offered_schema(std::move(schema));
    return ToolDefinition{tool.name(), tool.description(), std::move(schema)};
}

void ToolRegistry::register_tool(std::shared_ptr<Tool> tool) {
    if (!tool) return;
    // The name is read first, because the handle is moved away in the next statement.
    auto name = tool->name();
    tools_.insert_or_assign(std::move(name), std::move(tool));
    stamp_ = next_stamp();
}

std::shared_ptr<Tool> ToolRegistry::get(std::string_view name) const {
    auto it = tools_.find(std::string(name));
    return it == tools_.end() ? nullptr : it->second;
}

const Tool* ToolRegistry::get_ref(std::string_view name) const {
    auto it = tools_.find(std::string(name));
    return it == tools_.end() ? nullptr : it->second.get();
}

bool ToolRegistry::unregister(std::string_view name) {
    // Removing an unknown name changes nothing, so the stamp stays as it was.
    if (tools_.erase(std::string(name)) == 0) return false;
    stamp_ = next_stamp();
    return true;
}

std::vector<std::string> ToolRegistry::names() const {
    std::vector<std::string> out;
    for (const auto& [name, _] : tools_) out.push_back(name);
    return out;
}

template <class Keep>
std::vector<ToolDefinition> ToolRegistry::collect(Keep keep) const {
    std::vector<ToolDefinition> out;
    // No handle here is null, since register_tool turns null away. A definition is built only for
    // a tool the filter keeps.
    for (const auto& [name, tool] : tools_)
        if (keep(name, *tool)) out.push_back(definition_of(*tool));
    return out;
}

std::vector<ToolDefinition> ToolRegistry::definitions() const {
    return collect([](const std::string&, const Tool&) { return true; });
}

std::vector<ToolDefinition> ToolRegistry::daily_definitions() const {
    return collect([](const std::string&, const Tool& t) { return !t.daily_disabled(); });
}

std::vector<ToolDefinition> ToolRegistry::definitions_without_agents() const {
    return collect(
        [](const std::string& name, const Tool&) { return !name.starts_with("agent-"); });
}

// The exact complement of daily_definitions: together the two lists hold each stored tool once.
std::vector<ToolDefinition> ToolRegistry::governance_only_definitions() const {
    return collect([](const std::string&, const Tool& t) { return t.daily_disabled(); });
}

}  // namespace zv::tools
