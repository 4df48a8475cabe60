// The JSON-RPC 2.0 messages spoken with an MCP server: one compact JSON text per line. Encoding of
// what the client writes, and the classification of every line the server writes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace zv::mcp {

using Json = nlohmann::json;

struct JsonRpcErrorValue {
    std::int64_t code = 0;
    std::string message;
    bool operator==(const JsonRpcErrorValue&) const = default;
};

// A reply to one of our requests: its id and either the result or the error.
struct JsonRpcResponse {
    std::uint64_t id = 0;
    std::variant<Json, JsonRpcErrorValue> body;
    bool is_success() const { return body.index() == 0; }
};

namespace line {
struct Reply {
    JsonRpcResponse response;
};
// A message with an id that is not a usable reply; the text says why.
struct RejectedReply {
    std::string error;
};
struct Notification {
    std::string method;
};
// A request the server makes of us (id and method, no result or error): it must be answered.
struct ServerRequest {
    Json id;
    std::string method;
};
struct NotJson {
    std::string error;
};
// A blank line, or a JSON value that is neither a reply nor a notification.
struct Ignored {
    bool blank = false;
};
}  // namespace line

using ReceivedLine = std::variant<line::Reply, line::RejectedReply, line::Notification,
                                  line::ServerRequest, line::NotJson, line::Ignored>;

// {"jsonrpc":"2.0","id":N,"method":M[,"params":P]}: members in this order, params only when given.
std::string encode_request(std::uint64_t id, std::string_view method, const Json* params);
// {"jsonrpc":"2.0","method":M[,"params":P]}.
std::string encode_notification(std::string_view method, const Json* params);
// Our answers to a server's request.
std::string encode_result_reply(const Json& id, const Json& result);
std::string encode_error_reply(const Json& id, std::int64_t code, std::string_view message);

// Classifies one line of the server's output (without its line feed). The text must be UTF-8;
// leading and trailing white space is ignored.
ReceivedLine classify_line(std::string_view text);

// Text with Unicode white space taken off both ends.
std::string_view strip_white_space(std::string_view text);

}  // namespace zv::mcp
