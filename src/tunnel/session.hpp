// The relay session: one thread running an Asio loop that keeps a WebSocket to the relay,
// reconnects with growing waits, answers relay requests from the local dashboard one at a time, and
// passes the dashboard's events on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/proxy_route.hpp"
#include "runtime/channel.hpp"
#include "runtime/result.hpp"
#include "tunnel/listener.hpp"
#include "tunnel/reconnect.hpp"

namespace zv::tunnel {

// The four texts a tunnel runs with, and the user's proxy settings its relay connection follows.
struct TunnelSettings {
    std::string relay_url;
    std::string local_url;
    std::string machine_id;
    std::string access_token;  // a credential: never logged
    platform::ProxySettings proxies;
};

// What a session tells its owner about the connection: it was made (or made again), an attempt
// failed and the next comes after `retry_in`, or an established connection was lost.
struct ConnectionNews {
    enum class Kind { Connected, Failed, Lost };
    Kind kind = Kind::Connected;
    std::string reason;    // Failed, Lost: never holds the connect address
    std::string retry_in;  // Failed: the wait before the next attempt, as text
};

// Every wait and limit of a session; tests shorten them.
struct SessionOptions {
    Millis backoff_first{1'000};
    Millis backoff_max{60'000};
    // A connection that lasted this long is retried at once with the waits back at the first
    // step; one lost sooner counts as a failed attempt.
    Millis stable_after{60'000};
    Millis attempt_timeout{30'000};  // resolve, connect, TLS and handshake together
    Millis forward_limit{60'000};
    Millis close_wait{500};  // for the close frame at shutdown
    std::size_t event_capacity = 4096;
    ListenerOptions listener;
    std::optional<std::uint64_t> jitter_seed;
    // Called on the session's thread for each piece of news; it must return promptly.
    std::function<void(const ConnectionNews&)> on_news;
};

// The shutdown channel: one message, or its closing, ends the session.
using ShutdownChannel = Channel<Unit>;

// Runs until the stop; returns when everything it started has ended.
void run_relay_session(const TunnelSettings& settings, const ShutdownChannel& shutdown,
                       const SessionOptions& options = {});

}  // namespace zv::tunnel
