// The one way out of a browser the program starts: an HTTP proxy of our own on the loopback
// interface, through which the browser sends every connection (loopback included), with its
// WebRTC kept off any UDP the proxy does not carry (it carries none). The proxy forwards only
// what it can vouch for: a plain HTTP request it has read whole and found free of this program's
// secrets, and a CONNECT tunnel whose first record is a TLS ClientHello offering an HTTP
// protocol (the browser's HTTPS, each request of which the DevTools guard pauses and checks).
// Anything else — a tunnel that starts with other bytes (TURN or STUN over TCP), TLS that offers
// no HTTP protocol (TURN over TLS), an Upgrade, any other method — is refused before a
// connection to its target is made.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace zv::platform {

struct PageProxyOptions {
    // The user's own proxy (http://, socks5:// or socks5h://), which every forwarded connection
    // goes through, except to the hosts `no_proxy` names (a comma-separated list, "*" for all).
    std::optional<std::string> upstream;
    std::optional<std::string> no_proxy;
};

class PageProxy {
  public:
    // Listens on 127.0.0.1 at a port of the system's choosing, on a thread of its own.
    static Result<std::unique_ptr<PageProxy>, std::string> start(PageProxyOptions options = {});
    // Stops listening and ends every connection it carries.
    ~PageProxy();
    PageProxy(const PageProxy&) = delete;
    PageProxy& operator=(const PageProxy&) = delete;

    std::uint16_t port() const;
    // The switches that send all of a browser's traffic through this proxy and keep its WebRTC
    // off UDP (the profile setting of the same name is written at launch).
    std::vector<std::string> browser_switches() const;
    // How many connections it refused so far.
    std::uint64_t refused() const;

    struct Impl;

  private:
    explicit PageProxy(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The first TLS handshake message in `bytes`, when it is a ClientHello: the protocols its ALPN
// extension offers (empty when it has none). Nothing when the bytes are not a whole ClientHello.
std::optional<std::vector<std::string>> client_hello_alpn(std::string_view bytes);

// True when `host` matches the `no_proxy` list (curl's reading: "*", a name or a domain suffix).
bool host_skips_proxy(std::string_view host, std::string_view no_proxy);

}  // namespace zv::platform
