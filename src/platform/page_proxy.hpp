// The one way out of a browser the program starts: an HTTP proxy of our own on the loopback
// interface, through which the browser sends every connection (loopback included), with its
// WebRTC kept off any UDP the proxy does not carry (it carries none). The proxy forwards only
// what it can vouch for: a plain HTTP request it has read whole and found free of this program's
// secrets, and a CONNECT tunnel whose first record is a TLS ClientHello offering an HTTP
// protocol (the browser's HTTPS, each request of which the DevTools guard pauses and checks).
// Anything else — a tunnel that starts with other bytes (TURN or STUN over TCP), TLS that offers
// no HTTP protocol (TURN over TLS), an Upgrade, any other method — is refused before a
// connection to its target is made. It serves the browser it was started for and nothing else:
// a connection is carried only when the socket at its other end is this account's and is held by
// that browser or a process the browser started (read in /proc); any other is closed unread, so
// no other program or account on the machine reaches the network, or the user's own proxy and its
// credentials, through it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proxy_route.hpp"
#include "runtime/result.hpp"

namespace zv::platform {

struct PageProxyOptions {
    // The user's own proxy (http://, https://, socks4://, socks4a://, socks5:// or socks5h://,
    // each with an optional user and password; SOCKS4 takes a user id only; an https proxy's
    // certificate is checked; without one, the environment's), which every forwarded connection
    // goes through as route_for decides: this machine and the hosts `no_proxy` (or the
    // environment's NO_PROXY) names are reached directly. A proxy that cannot be used fails the
    // start, unless `no_proxy` names hosts: those are reached all the same, and the others
    // refused with why. A plain request carrying the login below never goes to a proxy.
    std::optional<std::string> upstream;
    std::optional<std::string> no_proxy;
    // How long a client may take, in all, to send what is checked before anything is forwarded:
    // its request head and body, or its tunnel's TLS ClientHello.
    std::chrono::milliseconds client_deadline{30000};
    // The user's own login for one server (its credentials are among this program's secrets): a
    // plain HTTP request to exactly that host and port, as this proxy reads the request's target
    // to connect, may carry exactly this Authorization value (basic_authorization); that header
    // line alone is left out of the secret check. Anywhere else, and to any other server, the
    // credentials are refused like every secret.
    struct Login {
        std::string host;  // as an address's host is written: lower case, IPv6 in brackets
        std::uint16_t port = 0;
        std::string authorization;
    };
    std::optional<Login> login;
};

// The Authorization value of HTTP Basic authentication with this user name and password.
std::string basic_authorization(std::string_view user, std::string_view password);

class PageProxy {
  public:
    // Listens on 127.0.0.1 at a port of the system's choosing, on a thread of its own.
    static Result<std::unique_ptr<PageProxy>, std::string> start(PageProxyOptions options = {});
    // Stops listening and ends every connection it carries.
    ~PageProxy();
    PageProxy(const PageProxy&) = delete;
    PageProxy& operator=(const PageProxy&) = delete;

    std::uint16_t port() const;
    // Names the browser this proxy serves: the process `browser` and the processes below it. A
    // connection that comes before any is named waits for one, within the client's deadline.
    void serve_only(pid_t browser);
    // The switches that send all of a browser's traffic through this proxy and keep its WebRTC
    // off UDP (the profile setting of the same name is written at launch).
    std::vector<std::string> browser_switches() const;
    // How many connections it refused so far.
    std::uint64_t refused() const;
    // How many connections the browser asked for could not be made along their route (the
    // user's proxy turned one down or could not be reached, a host did not answer), and why the
    // last could not: the browser itself only sees the connection closed.
    std::uint64_t route_failures() const;
    std::string last_route_failure() const;

    struct Impl;

  private:
    explicit PageProxy(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The first TLS handshake message in `bytes`, when it is a ClientHello: the protocols its ALPN
// extension offers (empty when it has none). Nothing when the bytes are not a whole ClientHello.
std::optional<std::vector<std::string>> client_hello_alpn(std::string_view bytes);

namespace test_hooks {
// Called on the lookup's own thread before each name is looked up (nothing: no call), so a test
// can hold a lookup as a slow name server would.
void set_before_name_lookup(std::function<void()> hook);
}  // namespace test_hooks

}  // namespace zv::platform
