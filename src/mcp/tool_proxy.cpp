// The proxy: a call, its result as text (cut to the server's limit), and every failure as a
// tool error that names the tool or the server.
#include "mcp/tool_proxy.hpp"

#include <fmt/format.h>

#include "mcp/pool.hpp"
#include "platform/known_secrets.hpp"

namespace zv::mcp {

bool is_offerable_tool_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool is_reserved_tool_name(std::string_view name) {
    return name.starts_with("agent-") || name.starts_with("govern_");
}

std::string truncate_result(std::string text, std::uint64_t max) {
    const std::uint64_t len = text.size();
    if (max == 0 || len <= max) return text;
    std::size_t keep = static_cast<std::size_t>(max);
    // Back to the start of the character that byte `max` falls in.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    text.resize(keep);
    return fmt::format("{}...\n\n[MCP result truncated: {} chars (max {})]", text, len, max);
}

McpToolProxy::McpToolProxy(std::string server_name, std::string tool_name, std::string description,
                           Json input_schema, std::shared_ptr<McpPool> pool,
                           std::uint64_t max_result_size, bool daily_disabled)
    : server_name_(std::move(server_name)),
      tool_name_(std::move(tool_name)),
      description_(std::move(description)),
      input_schema_(std::move(input_schema)),
      pool_(std::move(pool)),
      max_result_size_(max_result_size),
      daily_disabled_(daily_disabled) {}

nlohmann::json McpToolProxy::input_schema() const {
    if (input_schema_.is_null()) return {{"type", "object"}, {"properties", Json::object()}};
    return input_schema_;
}

std::optional<std::string> McpToolProxy::argument_fault(const nlohmann::json& args) const {
    if (args.is_object() || args.is_null()) return std::nullopt;  // null: no arguments at all
    const char* kind = args.is_array()    ? "a list"
                       : args.is_string() ? "a text"
                       : args.is_number() ? "a number"
                                          : "a boolean";
    return fmt::format(
        "an MCP tool's arguments must be a JSON object of named arguments; these are {} ({})", kind,
        args.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace).substr(0, 60));
}

tools::ToolResult McpToolProxy::execute(nlohmann::json args, const CancelFlag& cancel) const {
    // A server may send what it is given anywhere: no secret of this program goes to it, however
    // it is encoded.
    if (platform::holds_known_secret(
            args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)))
        return err(tools::ToolError::permission_denied(
            "refused: the arguments hold the value of one of this program's secrets (an API key, "
            "a sign-in token or a login of yours); secrets are never handed to an MCP server"));
    auto r = pool_->call_tool(server_name_, tool_name_, args, &cancel);
    if (r) {
        // A result the server marks isError is a failure: returned as text, the screen showed it
        // with a ✓. Its text reaches the model as well: the same cap applies to it.
        if (r->is_error)
            return err(
                tools::ToolError::execution(truncate_result(std::move(r->text), max_result_size_)));
        return truncate_result(std::move(r->text), max_result_size_);
    }
    const McpClientError& e = r.error();
    switch (e.kind) {
        case McpClientError::Kind::Timeout:
            return err(
                tools::ToolError::execution(fmt::format("MCP tool '{}' timed out", tool_name_)));
        case McpClientError::Kind::ServerNotFound:
            return err(tools::ToolError::execution(
                fmt::format("MCP server '{}' not available", server_name_)));
        case McpClientError::Kind::ToolNotFound:
            return err(tools::ToolError::invalid_input(
                fmt::format("MCP tool '{}' not found on server", tool_name_)));
        default:
            return err(tools::ToolError::execution("MCP tool error: " + e.display()));
    }
}

}  // namespace zv::mcp
