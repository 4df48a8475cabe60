// The tool registry and the shared error texts.
#include "tools/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace zv::tools;
using nlohmann::json;

namespace {

// Gives the registry a tool whose name, description and governance flag each test picks, since
// those three are what the tests tell tools apart by. Schema, category and result are the same for
// all fakes, so no check here can depend on them.
struct FakeTool : Tool {
    std::string n;
    // Returned by daily_disabled(): a tool built with true is left out of daily_definitions() and
    // shows up in governance_only_definitions().
    bool governance = false;
    std::string desc = "fake";
    FakeTool(std::string name, bool gov = false, std::string d = "fake")
        : n(std::move(name)), governance(gov), desc(std::move(d)) {}
    std::string name() const override { return n; }
    std::string description() const override { return desc; }
    json input_schema() const override { return {{"type", "object"}}; }
    ToolCategory category() const override { return ToolCategory::ReadOnly; }
    bool daily_disabled() const override { return governance; }
    ToolResult execute(json, const zv::CancelFlag&) const override { return std::string("ok"); }
};

// Sorting lets a test compare the names without relying on the registry's own order. Duplicates
// stay in, so a tool listed twice still shows.
std::vector<std::string> names(const std::vector<ToolDefinition>& defs) {
    std::vector<std::string> out;
    for (const auto& d : defs) out.push_back(d.name);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(ToolError, DisplayTextsCarryTheKindPrefix) {
    EXPECT_EQ(ToolError::invalid_input("missing 'title' field").display(),
              "Invalid input: missing 'title' field");
    EXPECT_EQ(ToolError::execution("x").display(), "Execution error: x");
    EXPECT_EQ(ToolError::permission_denied("y").display(), "Permission denied: y");
}

TEST(ToolRegistry, ReplacesByNameAndKeepsHandedOutToolsAlive) {
    ToolRegistry r;
    // Collects the stamp of the empty registry first, then one after each change.
    auto stamps = std::vector{r.stamp()};
    r.register_tool(std::make_unique<FakeTool>("grep", false, "old"));
    stamps.push_back(r.stamp());
    // Taken before the second registration, so the handle must outlive the registry's own hold on
    // the old tool.
    auto held = r.get("grep");
    r.register_tool(std::make_unique<FakeTool>("grep", false, "new"));
    stamps.push_back(r.stamp());
    EXPECT_EQ(r.size(), 1u);
    auto defs = r.daily_definitions();
    ASSERT_EQ(defs.size(), 1u);
    EXPECT_EQ(defs[0].description, "new");
    EXPECT_EQ(held->description(), "old");  // the running call keeps its tool
    // Lookup is case-sensitive, and an unknown name gives null rather than an error.
    EXPECT_EQ(r.get("GREP"), nullptr);
    EXPECT_EQ(r.get_ref("nothing"), nullptr);
    EXPECT_FALSE(r.unregister("nothing"));
    EXPECT_EQ(r.stamp(), stamps.back());  // nothing changed
    EXPECT_TRUE(r.unregister("grep"));
    stamps.push_back(r.stamp());
    EXPECT_EQ(r.size(), 0u);
    // Every change took a stamp no other state of any registry has.
    stamps.push_back(ToolRegistry().stamp());
    // Sorting puts equal stamps side by side, so finding no equal neighbours proves all five
    // differ: empty, registered, replaced, removed and a second, fresh registry.
    std::sort(stamps.begin(), stamps.end());
    EXPECT_EQ(std::adjacent_find(stamps.begin(), stamps.end()), stamps.end());
}

TEST(ToolRegistry, DefinitionListsSplitByAgentPrefixAndGovernanceFlag) {
    ToolRegistry r;
    // The names probe the edge of the "agent-" prefix: the bare prefix counts as an agent, while
    // "agent_results" and "agents-x" do not.
    for (auto n : {"agent-explore", "agent-", "agent_results", "agents-x"})
        r.register_tool(std::make_unique<FakeTool>(n));
    r.register_tool(std::make_unique<FakeTool>("govern_plan", true));
    using V = std::vector<std::string>;
    EXPECT_EQ(names(r.definitions()),
              (V{"agent-", "agent-explore", "agent_results", "agents-x", "govern_plan"}));
    EXPECT_EQ(names(r.daily_definitions()),
              (V{"agent-", "agent-explore", "agent_results", "agents-x"}));
    EXPECT_EQ(names(r.governance_only_definitions()), (V{"govern_plan"}));
    EXPECT_EQ(names(r.definitions_without_agents()),
              (V{"agent_results", "agents-x", "govern_plan"}));
    // The daily and governance-only lists partition the registry.
    auto both = r.daily_definitions();
    // names() keeps duplicates, so a tool in both lists would add an entry and one in neither
    // would leave a gap.
    for (auto& d : r.governance_only_definitions()) both.push_back(d);
    EXPECT_EQ(names(both), names(r.definitions()));
    // An unchanged registry yields its definitions in one order.
    auto order = [](const std::vector<ToolDefinition>& defs) {
        V out;
        for (const auto& d : defs) out.push_back(d.name);
        return out;
    };
    // Compares the names unsorted, because names() would hide a change of order.
    EXPECT_EQ(order(r.definitions()), order(r.definitions()));
}
