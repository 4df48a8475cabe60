// The relay connection's one message type and its JSON form: one message per WebSocket text frame,
// written compactly with "type" first and read strictly (no repeated fields, bounded nesting).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/result.hpp"

namespace zv::tunnel {

// Header entries in order; a name may repeat.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string id;
    std::string method;
    std::string path;
    std::optional<HeaderList> headers;
    std::optional<std::string> body;  // base64 of the body bytes
    bool operator==(const HttpRequest&) const = default;
};

struct HttpResponse {
    std::string id;
    std::uint16_t status = 0;
    std::optional<HeaderList> headers;
    std::optional<std::string> body;  // base64 of the body bytes
    bool operator==(const HttpResponse&) const = default;
};

struct EngineEvent {
    std::string event_type;
    nlohmann::json data;
    bool operator==(const EngineEvent&) const = default;
};

struct Ping {
    bool operator==(const Ping&) const = default;
};
struct Pong {
    bool operator==(const Pong&) const = default;
};
struct Disconnect {
    std::string reason;
    bool operator==(const Disconnect&) const = default;
};

struct TunnelMessage {
    std::variant<HttpRequest, HttpResponse, EngineEvent, Ping, Pong, Disconnect> v;
    bool operator==(const TunnelMessage&) const = default;
};

// Nesting deeper than this fails a read (the outermost object or array is level 1).
inline constexpr int kMaxJsonDepth = 127;

// The compact JSON text of a message. Never fails: texts that are not valid UTF-8 have their bad
// bytes replaced.
std::string encode_tunnel_message(const TunnelMessage& message);

// Reads the text of one frame; the error describes what is wrong, for the caller only.
Result<TunnelMessage, std::string> decode_tunnel_message(std::string_view text);

// One JSON value of any kind with the same nesting limit; nullopt when the text is not exactly one.
std::optional<nlohmann::json> parse_json_value(std::string_view text);

}  // namespace zv::tunnel
