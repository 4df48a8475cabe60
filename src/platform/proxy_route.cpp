// The route rule every connection of the program follows, and the no-proxy lists it reads.
#include "platform/proxy_route.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/http_client.hpp"
#include "platform/url_server.hpp"

namespace zv::platform {
namespace {

std::string route_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string route_trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// An address written as such (no name): its family and 16 bytes (IPv4 in the first four).
struct RouteAddress {
    int family = 0;
    unsigned char bytes[16]{};
};

std::optional<RouteAddress> route_address(const std::string& text) {
    RouteAddress a;
    if (::inet_pton(AF_INET, text.c_str(), a.bytes) == 1) {
        a.family = AF_INET;
        return a;
    }
    if (::inet_pton(AF_INET6, text.c_str(), a.bytes) == 1) {
        a.family = AF_INET6;
        return a;
    }
    return std::nullopt;
}

bool in_route_range(const RouteAddress& a, const RouteAddress& net, unsigned bits) {
    if (a.family != net.family) return false;
    for (unsigned i = 0; bits > 0; ++i) {
        unsigned take = bits >= 8 ? 8 : bits;
        unsigned mask = (0xffu << (8 - take)) & 0xffu;
        if ((a.bytes[i] & mask) != (net.bytes[i] & mask)) return false;
        bits -= take;
    }
    return true;
}

// One entry of a no_proxy list matched against a host (lowercase, no brackets, no trailing dot)
// and port.
bool no_proxy_entry_matches(std::string item, const std::string& host, std::uint16_t port) {
    // A port at its end: ":8080" after a name or an IPv4 address, "[v6]:8080" after an IPv6 one.
    std::optional<std::uint16_t> wanted_port;
    auto take_port = [&](std::size_t colon) {
        std::string digits = item.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        unsigned long p = std::stoul(digits);
        if (p == 0 || p > 65535) return false;
        wanted_port = static_cast<std::uint16_t>(p);
        item.erase(colon);
        return true;
    };
    if (item.front() == '[') {
        auto close = item.find(']');
        if (close == std::string::npos) return false;
        if (close + 1 < item.size() && (item[close + 1] != ':' || !take_port(close + 1)))
            return false;
        item = item.substr(1, close - 1);
    } else if (auto colon = item.rfind(':');
               colon != std::string::npos && item.find(':') == colon) {
        if (!take_port(colon)) return false;
    }
    if (wanted_port && *wanted_port != port) return false;
    if (item.empty()) return false;
    if (item == "*") return true;
    // An address or a range matches an address written as such, never a name.
    auto slash = item.find('/');
    if (auto net = route_address(item.substr(0, slash))) {
        auto a = route_address(host);
        if (!a) return false;
        unsigned max_bits = net->family == AF_INET ? 32 : 128;
        unsigned bits = max_bits;
        if (slash != std::string::npos) {
            std::string b = item.substr(slash + 1);
            if (b.empty() || b.size() > 3 || b.find_first_not_of("0123456789") != std::string::npos)
                return false;
            bits = static_cast<unsigned>(std::stoul(b));
            if (bits > max_bits) return false;
        }
        return in_route_range(*a, *net, bits);
    }
    if (item.starts_with("*.")) item.erase(0, 1);
    if (item.front() == '.') item.erase(0, 1);
    if (!item.empty() && item.back() == '.') item.pop_back();
    if (item.empty()) return false;
    if (host == item) return true;
    return host.size() > item.size() && host.ends_with(item) &&
           host[host.size() - item.size() - 1] == '.';
}

// A variable of the environment, blank taken as unset.
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string t = route_trim(v);
    if (t.empty()) return std::nullopt;
    return t;
}

std::string bare_host(std::string_view host) {
    std::string h = route_lower(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    // An IPv6 zone ("fe80::1%25eth0") names an interface of this machine's, not another host.
    if (auto zone = h.find('%'); zone != std::string::npos && h.find(':') != std::string::npos)
        h.erase(zone);
    if (!h.empty() && h.back() == '.') h.pop_back();
    return h;
}

}  // namespace

bool is_address_literal(std::string_view host) {
    return route_address(std::string(host)).has_value();
}

bool is_this_machine(std::string_view host) {
    const std::string h = bare_host(host);
    if (h.empty()) return false;
    if (h == "localhost" || h.ends_with(".localhost")) return true;
    // An IPv4 address in any form a resolver takes for one ("127.1", "0x7f.1", "2130706433").
    if (in_addr v4{}; h.find(':') == std::string::npos && ::inet_aton(h.c_str(), &v4) != 0) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&v4.s_addr);
        return bytes[0] == 127 || v4.s_addr == 0;
    }
    auto a = route_address(h);
    if (!a) return false;
    if (a->family == AF_INET)
        return a->bytes[0] == 127 || std::memcmp(a->bytes, "\0\0\0\0", 4) == 0;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static const unsigned char kZero[16] = {};
    if (std::memcmp(a->bytes, kMapped, 12) == 0)
        return a->bytes[12] == 127 || std::memcmp(a->bytes + 12, kZero, 4) == 0;
    // :: and ::1
    return std::memcmp(a->bytes, kZero, 15) == 0 && (a->bytes[15] == 0 || a->bytes[15] == 1);
}

bool host_skips_proxy(std::string_view host, std::uint16_t port, std::string_view no_proxy) {
    const std::string h = bare_host(host);
    std::size_t start = 0;
    while (start <= no_proxy.size()) {
        auto comma = no_proxy.find(',', start);
        std::string item = route_lower(route_trim(no_proxy.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
        start = comma == std::string_view::npos ? no_proxy.size() + 1 : comma + 1;
        if (!item.empty() && no_proxy_entry_matches(std::move(item), h, port)) return true;
    }
    return false;
}

ProxyRoute route_for(const ProxySettings& settings, std::string_view scheme, std::string_view host,
                     std::uint16_t port) {
    ProxyRoute r;
    // What is on this machine is reached here; a proxy would reach its own machine instead.
    if (is_this_machine(host)) return r;
    if (settings.no_proxy && host_skips_proxy(host, port, *settings.no_proxy)) return r;
    for (const char* name : {"NO_PROXY", "no_proxy"})
        if (auto list = env_value(name); list && host_skips_proxy(host, port, *list)) return r;
    std::optional<std::string> proxy;
    std::string source = "proxy_url";
    if (settings.proxy) proxy = route_trim(*settings.proxy);
    if (proxy && proxy->empty()) proxy.reset();
    if (!proxy) {
        // The names the HTTP library reads: plain http has no upper-case variable, since a web
        // server sets HTTP_PROXY from a request's "Proxy:" header for the programs it runs.
        const bool https = route_lower(scheme) == "https";
        const char* https_names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
        const char* http_names[] = {"http_proxy", "all_proxy", "ALL_PROXY"};
        auto try_names = [&](auto& names) {
            for (const char* name : names)
                if (auto v = env_value(name)) {
                    proxy = std::move(*v);
                    source = name;
                    return;
                }
        };
        if (https)
            try_names(https_names);
        else
            try_names(http_names);
    }
    if (!proxy) return r;
    auto normal = normalize_proxy_url(*proxy);
    if (!normal) {
        r.problem = "the proxy " + redact_url(*proxy) + " (" + source +
                    ") cannot be used: " + normal.error().message + "; nothing is sent around it";
        return r;
    }
    r.proxy = std::move(*normal);
    return r;
}

namespace {

std::mutex& configured_mu = *new std::mutex;  // guards configured()
ProxySettings& configured() {
    static auto* settings = new ProxySettings;
    return *settings;
}

}  // namespace

void use_configured_proxy(ProxySettings settings) {
    std::lock_guard lk(configured_mu);
    configured() = std::move(settings);
}

ProxySettings configured_proxy() {
    std::lock_guard lk(configured_mu);
    return configured();
}

ProxyRoute route_for_url(const ProxySettings& settings, std::string_view url) {
    auto read = read_http_url(url);
    if (!read) {
        // Which host it reaches is not known, so neither is its route: with a proxy about, it
        // is not sent (without one, there is no route to choose, and the library says why).
        ProxyRoute r;
        bool proxy_about = settings.proxy && !route_trim(*settings.proxy).empty();
        for (const char* name :
             {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"})
            proxy_about = proxy_about || env_value(name).has_value();
        if (proxy_about) r.problem = "its address cannot be read: " + read.error();
        return r;
    }
    unsigned long port = 0;
    try {
        port = std::stoul(read->port);
    } catch (...) {
    }
    return route_for(settings, read->scheme, read->host,
                     static_cast<std::uint16_t>(port > 65535 ? 0 : port));
}

}  // namespace zv::platform
