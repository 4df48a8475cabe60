// One tool of one MCP server offered to the model like a built-in tool: a call goes through the
// pool to the server's client as "tools/call".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mcp/messages.hpp"
#include "tools/effect_args.hpp"
#include "tools/tool.hpp"

namespace zv::mcp {

class McpPool;

// Result texts are cut at this many bytes unless the server's entry says otherwise (0: no cut).
inline constexpr std::uint64_t MCP_DEFAULT_MAX_RESULT_SIZE = 50000;

// Whether the model services accept a tool of this name: 1 to 64 of [A-Za-z0-9_-].
bool is_offerable_tool_name(std::string_view name);

// Names the program keeps for its own tools ("agent-…", "govern_…"): no server may offer one.
bool is_reserved_tool_name(std::string_view name);

// The first `max` bytes of `text` (never half a character) and a note of the cut; `text` as it
// is when it fits or `max` is 0.
std::string truncate_result(std::string text, std::uint64_t max);

class McpToolProxy final : public tools::Tool {
  public:
    McpToolProxy(std::string server_name, std::string tool_name, std::string description,
                 Json input_schema, std::shared_ptr<McpPool> pool,
                 std::uint64_t max_result_size = MCP_DEFAULT_MAX_RESULT_SIZE,
                 bool daily_disabled = false);

    std::string name() const override { return tool_name_; }
    std::string description() const override { return description_; }
    // A server that gave no schema gets an empty object schema: the services want one.
    nlohmann::json input_schema() const override;
    tools::ToolCategory category() const override { return tools::ToolCategory::SideEffect; }
    // The server reads the arguments by its own schema: they go to it as the card shows them.
    bool reads_by_its_schema() const override { return false; }
    // The protocol hands a tool its arguments as one object: a list, a text or a number would
    // reach the server as something no card row can show as sent.
    std::optional<std::string> argument_fault(const nlohmann::json& args) const override;
    // A call of the server, which can touch any file its arguments name: one naming the
    // assistant's own files is judged as writing them.
    tools::Effect effect(const nlohmann::json& args) const override {
        tools::Effect e;
        e.server = server_name_;
        tools::declare_named_own_files(args, e);
        return e;
    }
    bool daily_disabled() const override { return daily_disabled_; }
    tools::ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override;

    const std::string& server_name() const { return server_name_; }
    std::uint64_t max_result_size() const { return max_result_size_; }

  private:
    std::string server_name_;
    std::string tool_name_;
    std::string description_;
    Json input_schema_;
    std::shared_ptr<McpPool> pool_;
    std::uint64_t max_result_size_;
    bool daily_disabled_;
};

}  // namespace zv::mcp
