// The listener on the local dashboard's event stream: each "data:kind|json" line becomes an
// engine-event message for the relay session, over a bounded channel that holds the stream back
// when it is full.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/proxy_route.hpp"
#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "tunnel/message.hpp"
#include "tunnel/reconnect.hpp"

namespace zv::tunnel {

struct ListenerOptions {
    Millis connect_retry{5'000};      // after a failed request or a status outside 2xx
    Millis reconnect_wait{3'000};     // after the end of a stream
    std::size_t max_line = 8u << 20;  // longer lines are dropped
    // The user's proxy settings: the stream's address follows the route rule as every request
    // does (this machine and the no-proxy hosts directly, any other through the proxy).
    platform::ProxySettings proxies;
};

// The engine event a stream line carries; nullopt for every other line.
std::optional<EngineEvent> parse_event_line(std::string_view line);

// Reads `local_url` + "/api/v1/stream" until `stop` is raised or `tx` is closed, reconnecting by
// itself. Sending waits while the channel is full.
void run_sse_listener(const std::string& local_url, const Channel<TunnelMessage>& tx,
                      const CancelFlag& stop, const ListenerOptions& options = {});

}  // namespace zv::tunnel
