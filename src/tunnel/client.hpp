// The tunnel's handle and the relay's connect address: the token and this machine's identity go
// as query values, so the address is built here and never shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/result.hpp"
#include "tunnel/session.hpp"

namespace zv::tunnel {

// Percent-encodes everything but ASCII letters, digits and "-._~" (UTF-8 bytes, upper-case hex).
std::string encode_query_value(std::string_view text);

// The relay address without its trailing slashes, then "?token=…&machine_id=…".
std::string build_relay_url(const TunnelSettings& settings);

// The token travels in the connect address, so the relay must be reached over TLS ("wss://"), or
// over "ws://" only to this machine. The error names the rule, not the address.
Status<std::string> check_relay_address(std::string_view relay_url);

// The web address of the relay a tunnel connects to: "https://" (or "http://" for a ws:// relay)
// and its host with the port it names, no login, no path. Empty for an address that does not
// read.
std::string relay_web_address(std::string_view relay_url);

// Owns the relay session's thread: the session ends on a message on the shutdown channel, and
// the handle waits for it when released.
class TunnelClient {
  public:
    TunnelSettings settings;
    SessionOptions options;
    std::optional<ShutdownChannel> shutdown_tx;

    TunnelClient() = default;
    TunnelClient(TunnelSettings s, SessionOptions o = {})
        : settings(std::move(s)), options(std::move(o)) {}
    TunnelClient(const TunnelClient&) = delete;
    TunnelClient& operator=(const TunnelClient&) = delete;
    // Closes the shutdown channel and waits for the session.
    ~TunnelClient();

    // Starts the session in the background and returns a sender of its shutdown channel. Never
    // waits for the relay. A second start first ends the running session.
    ShutdownChannel start();

    // Waits until the session has ended (after a stop was sent).
    void join();

  private:
    std::jthread session_;
};

}  // namespace zv::tunnel
