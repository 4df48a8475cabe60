// The one route rule of every request the program makes, decided where the connection is made:
// this machine directly, the hosts the user's no-proxy lists name directly, everything else
// through the user's proxy (the configured one, else the environment's) when there is one. A
// proxy that cannot be used refuses what it would carry; nothing falls back to going direct.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::platform {

// The user's proxy settings as configured (`proxy_url`, `no_proxy`). The environment's proxy
// variables name the proxy when the configuration does not, and its NO_PROXY (no_proxy) names
// direct hosts as the configured list does.
struct ProxySettings {
    std::optional<std::string> proxy;
    std::optional<std::string> no_proxy;
};

// How one request goes: directly (no `proxy`), through `proxy` (the address as the user wrote
// it, normalised to carry a scheme; it may hold a login), or not at all (`problem` says why: the
// proxy that would carry it cannot be used).
struct ProxyRoute {
    std::optional<std::string> proxy;
    std::string problem;
    bool direct() const { return !proxy && problem.empty(); }
};

// True for every way of writing this machine as the HTTP library reads a host (lower case, an
// IPv6 address in brackets or bare): "localhost" and the names under it, the 127.0.0.0/8
// addresses, 0.0.0.0, ::1, :: and their IPv4-mapped forms ([::ffff:127.0.0.1]); a name's
// trailing dot ("localhost.", "127.0.0.1.") changes nothing.
bool is_this_machine(std::string_view host);

// True when `host` is an IPv4 or IPv6 address written as such (no brackets), not a name.
bool is_address_literal(std::string_view host);

// The route of a request to `scheme`://`host`:`port` (host as the HTTP library reads it). The
// environment's proxy for a scheme is read as the HTTP library reads it: https_proxy, then
// HTTPS_PROXY for https, http_proxy for http, then all_proxy and ALL_PROXY.
ProxyRoute route_for(const ProxySettings& settings, std::string_view scheme, std::string_view host,
                     std::uint16_t port);
// The same for an http(s) address read by read_http_url. An address it refuses names no host to
// judge: with a proxy configured or in the environment it is not sent (`problem`).
ProxyRoute route_for_url(const ProxySettings& settings, std::string_view url);

// The user's configured proxy settings, for the roads that are built without the configuration
// in hand (the sign-in): set once it is loaded; none until then.
void use_configured_proxy(ProxySettings settings);
ProxySettings configured_proxy();

// True when `host` and `port` match the `no_proxy` list, a comma-separated list of: "*" (all); a
// name, which matches itself and the names below it ("example.com", ".example.com" and
// "*.example.com" all match "a.example.com"); an address or an address range ("10.0.0.0/8",
// "fe80::/10"), which matches an address written as such, never a name; each of them may end in a
// port (":8080", "[::1]:8080") and then matches only that port. A trailing dot of a name is
// ignored on both sides.
bool host_skips_proxy(std::string_view host, std::uint16_t port, std::string_view no_proxy);

}  // namespace zv::platform
