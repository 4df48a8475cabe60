// The browser's loopback proxy: one listening thread, one thread for each connection it carries
// (the browser opens a few dozen at most), all woken by one descriptor when the proxy ends.
// Sockets are non-blocking and every wait is a poll bounded by a time-out and the stop descriptor;
// a name lookup, which cannot be interrupted, runs on a thread of its own that the connection
// leaves behind when the proxy ends.
#include "platform/page_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "platform/http_client.hpp"
#include "platform/known_secrets.hpp"
#include "platform/openssl_library.hpp"
#include "platform/proxy_route.hpp"
#include "platform/socket_owner.hpp"
#include "platform/wake_fd.hpp"
#include "runtime/log.hpp"
#include "runtime/stragglers.hpp"
#include "runtime/thread_name.hpp"

namespace zv::platform {

namespace {

spdlog::logger& proxy_log() {
    return log::get("zorvinta_platform::page_proxy");
}

using Clock = std::chrono::steady_clock;

constexpr int kConnectWaitMs = 15000;
constexpr int kIdleMs = 300000;  // a tunnel or a response with nothing moving for this long ends
constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr std::size_t kBodyLimit = 32u << 20;
constexpr std::size_t kMaxConnections = 128;

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return std::string(s);
}

std::string base64(std::string_view in) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v =
            (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
    }
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
    }
    return out;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit((unsigned char)s[i + 1]) &&
            std::isxdigit((unsigned char)s[i + 2])) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// "host:port", "[v6]:port" or "host" (with `default_port`).
bool split_authority(std::string_view a, std::uint16_t default_port, std::string& host,
                     std::uint16_t& port) {
    std::string_view port_text;
    if (!a.empty() && a.front() == '[') {
        auto close = a.find(']');
        if (close == std::string_view::npos) return false;
        host = std::string(a.substr(1, close - 1));
        if (close + 1 < a.size()) {
            if (a[close + 1] != ':') return false;
            port_text = a.substr(close + 2);
        }
    } else {
        auto colon = a.rfind(':');
        host = std::string(a.substr(0, colon));
        if (colon != std::string_view::npos) port_text = a.substr(colon + 1);
    }
    if (host.empty()) return false;
    if (port_text.empty()) {
        port = default_port;
        return port != 0;
    }
    if (port_text.size() > 5) return false;
    unsigned long p = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return false;
        p = p * 10 + static_cast<unsigned long>(c - '0');
    }
    if (p == 0 || p > 65535) return false;
    port = static_cast<std::uint16_t>(p);
    return true;
}

struct Upstream {
    enum Kind { Direct, Http, Socks4, Socks5 } kind = Direct;
    bool remote_dns = false;  // socks5h, socks4a
    bool tls = false;         // an https:// proxy: spoken to over TLS, its certificate checked
    std::string host;
    std::uint16_t port = 0;
    std::string authorization;  // "Basic …" for an HTTP proxy with a user
    // A SOCKS proxy's user and password, offered by its username/password method.
    std::optional<std::pair<std::string, std::string>> socks_login;
};

Result<Upstream, std::string> parse_upstream(const std::string& url) {
    Upstream u;
    auto sep = url.find("://");
    std::string scheme = sep == std::string::npos ? "http" : lower_ascii(url.substr(0, sep));
    std::string rest = sep == std::string::npos ? url : url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    std::string user;
    bool has_user = false;
    if (auto at = rest.rfind('@'); at != std::string::npos) {
        user = rest.substr(0, at);
        rest = rest.substr(at + 1);
        has_user = true;
    }
    std::uint16_t default_port = 1080;
    if (scheme == "http" || scheme == "https") {
        u.kind = Upstream::Http;
        u.tls = scheme == "https";
        default_port = u.tls ? 443 : 80;
    } else if (scheme == "socks5" || scheme == "socks5h") {
        u.kind = Upstream::Socks5;
        u.remote_dns = scheme == "socks5h";
    } else if (scheme == "socks4" || scheme == "socks4a") {
        u.kind = Upstream::Socks4;
        u.remote_dns = scheme == "socks4a";
    } else {
        return err("the browser's proxy cannot use a " + scheme +
                   ":// proxy (http, https, socks4, socks4a, socks5 and socks5h can)");
    }
    if (!split_authority(rest, default_port, u.host, u.port))
        return err(std::string("the proxy address has no host"));
    if (!user.empty() && u.kind == Upstream::Http)
        u.authorization = "Basic " + base64(percent_decode(user));
    // SOCKS4 carries a user id and no password.
    if (has_user && u.kind == Upstream::Socks4) {
        std::string name = percent_decode(user.substr(0, user.find(':')));
        if (name.find('\0') != std::string::npos || name.size() > 255)
            return err(std::string("the SOCKS4 proxy's user id must be at most 255 bytes"));
        u.socks_login = std::pair{std::move(name), std::string()};
    }
    if (has_user && u.kind == Upstream::Socks5) {
        auto colon = user.find(':');
        std::string name = percent_decode(user.substr(0, colon));
        std::string password =
            colon == std::string::npos ? std::string() : percent_decode(user.substr(colon + 1));
        // The method carries each in one length byte.
        if (name.empty() || name.size() > 255 || password.size() > 255)
            return err(std::string(
                "the SOCKS proxy's user name must be 1 to 255 bytes and its password at most 255"));
        u.socks_login = std::pair{std::move(name), std::move(password)};
    }
    return u;
}

}  // namespace

std::optional<std::vector<std::string>> client_hello_alpn(std::string_view b) {
    // A handshake message: type 1 (ClientHello) and a 24-bit length.
    if (b.size() < 4 || static_cast<unsigned char>(b[0]) != 1) return std::nullopt;
    std::size_t len = (std::size_t)(unsigned char)b[1] << 16 |
                      (std::size_t)(unsigned char)b[2] << 8 | (unsigned char)b[3];
    if (b.size() < 4 + len) return std::nullopt;
    std::string_view m = b.substr(4, len);
    std::size_t at = 2 + 32;  // version, random
    auto u8 = [&](std::size_t i) { return static_cast<std::size_t>((unsigned char)m[i]); };
    auto u16 = [&](std::size_t i) { return u8(i) << 8 | u8(i + 1); };
    if (m.size() < at + 1) return std::nullopt;
    at += 1 + u8(at);  // session id
    if (m.size() < at + 2) return std::nullopt;
    at += 2 + u16(at);  // cipher suites
    if (m.size() < at + 1) return std::nullopt;
    at += 1 + u8(at);  // compression methods
    std::vector<std::string> protocols;
    if (m.size() == at) return protocols;  // no extensions
    if (m.size() < at + 2) return std::nullopt;
    std::size_t end = at + 2 + u16(at);
    if (end > m.size()) return std::nullopt;
    at += 2;
    while (at + 4 <= end) {
        std::size_t type = u16(at), size = u16(at + 2);
        at += 4;
        if (at + size > end) return std::nullopt;
        if (type == 16 && size >= 2) {  // application_layer_protocol_negotiation
            std::size_t list_end = at + 2 + u16(at);
            if (list_end > at + size) return std::nullopt;
            for (std::size_t p = at + 2; p < list_end;) {
                std::size_t n = u8(p);
                if (p + 1 + n > list_end) return std::nullopt;
                protocols.emplace_back(m.substr(p + 1, n));
                p += 1 + n;
            }
        }
        at += size;
    }
    return protocols;
}

namespace {

std::mutex lookup_hook_mu;  // guards before_lookup
std::function<void()> before_lookup;

// A name looked up on a thread of its own: getaddrinfo cannot be interrupted, so a connection
// that must end (the proxy stops, its time is up) leaves the lookup to finish by itself. What
// the lookup writes is held here, shared with that thread, never in the connection's frame.
struct Lookup {
    std::mutex mu;  // guards addresses
    std::vector<sockaddr_storage> addresses;
    std::shared_ptr<WakeFd> done = WakeFd::create();
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

struct PageProxy::Impl {
    int listen_fd = -1;
    std::uint16_t port = 0;
    // The user's proxy and no-proxy list; the route of each connection is decided from them
    // (route_for) as every other request of the program decides it.
    ProxySettings settings;
    std::chrono::milliseconds client_deadline{30000};
    std::optional<PageProxyOptions::Login> login;
    std::shared_ptr<WakeFd> stop;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> refused{0};
    std::thread acceptor;

    // Why the last connection the browser asked for could not be made (the user's proxy turned
    // it down, or its host could not be reached), and how many such there have been: the
    // browser itself only sees the connection closed.
    mutable std::mutex failure_mu;
    std::string last_failure;
    std::atomic<std::uint64_t> failures{0};
    void note_failure(const std::string& why) {
        {
            std::lock_guard lk(failure_mu);
            last_failure = why;
        }
        failures.fetch_add(1);
    }

    std::mutex browser_mu;  // guards browsers and owner_hint
    std::condition_variable browser_named;
    std::vector<pid_t> browsers;
    pid_t owner_hint = 0;

    struct Conn {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::mutex mu;  // guards conns
    std::list<Conn> conns;

    ~Impl() {
        {
            std::lock_guard lk(browser_mu);
            stopping = true;
        }
        browser_named.notify_all();
        if (stop) stop->wake();
        // The last holder may be one of the proxy's own threads: it cannot join itself, and it
        // ends right after this.
        auto finish = [](std::thread& t) {
            if (!t.joinable()) return;
            if (t.get_id() == std::this_thread::get_id())
                t.detach();
            else
                t.join();
        };
        finish(acceptor);
        // Every wait of a connection ends on the stop descriptor (a lookup is left behind), so
        // these joins are short.
        std::lock_guard lk(mu);
        for (auto& c : conns) finish(c.thread);
        if (listen_fd >= 0) ::close(listen_fd);
    }

    static int ms_until(Clock::time_point until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }

    // Waits until `fd` is ready for `events`; false on the time-out or when the proxy ends.
    bool wait(int fd, short events, int ms) {
        for (;;) {
            pollfd p[2] = {{fd, events, 0}, {stop->fd(), POLLIN, 0}};
            int rc = ::poll(p, 2, ms);
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0 || (p[1].revents & POLLIN)) return false;
            return true;
        }
    }

    bool send_all(int fd, std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n > 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait(fd, POLLOUT, kIdleMs))
                continue;
            return false;
        }
        return true;
    }

    // Reads until `buf` holds at least `want` bytes; false on an end, an error or `until`.
    bool read_at_least(int fd, std::string& buf, std::size_t want, Clock::time_point until) {
        char chunk[16384];
        while (buf.size() < want) {
            int left = ms_until(until);
            if (left == 0 || !wait(fd, POLLIN, left)) return false;
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return false;
            buf.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads a message head ("…\r\n\r\n") into `head`, with whatever came after it in `rest`.
    bool read_head(int fd, std::string& head, std::string& rest, Clock::time_point until) {
        std::string buf;
        char chunk[8192];
        for (;;) {
            if (auto end = buf.find("\r\n\r\n"); end != std::string::npos) {
                head = buf.substr(0, end + 4);
                rest = buf.substr(end + 4);
                return true;
            }
            if (buf.size() > kHeadLimit) return false;
            int left = ms_until(until);
            if (left == 0 || !wait(fd, POLLIN, left)) return false;
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return false;
            buf.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The addresses of `host` (`family` AF_UNSPEC or AF_INET), looked up without holding up the
    // proxy's end: empty when there are none, the time is up or the proxy ends.
    std::vector<sockaddr_storage> resolve(const std::string& host, std::uint16_t port, int family,
                                          Clock::time_point until) {
        addrinfo hints{};
        hints.ai_family = family;
        hints.ai_socktype = SOCK_STREAM;
        const std::string service = std::to_string(port);
        auto copy = [](addrinfo* found, std::vector<sockaddr_storage>& out) {
            for (addrinfo* a = found; a; a = a->ai_next) {
                sockaddr_storage s{};
                std::memcpy(&s, a->ai_addr, std::min<std::size_t>(a->ai_addrlen, sizeof s));
                out.push_back(s);
            }
        };
        std::vector<sockaddr_storage> out;
        // An address needs no lookup.
        addrinfo numeric = hints;
        numeric.ai_flags = AI_NUMERICHOST;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &found) == 0) {
            copy(found, out);
            ::freeaddrinfo(found);
            return out;
        }
        auto lookup = std::make_shared<Lookup>();
        if (!lookup->done) return out;
        std::function<void()> hook;
        {
            std::lock_guard lk(lookup_hook_mu);
            hook = before_lookup;
        }
        std::thread t([lookup, host, service, hints, copy, hook] {
            zv::runtime::name_this_thread("zv-page-dns");
            if (hook) hook();
            addrinfo* got = nullptr;
            if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &got) == 0) {
                std::lock_guard lk(lookup->mu);
                copy(got, lookup->addresses);
                ::freeaddrinfo(got);
            }
            lookup->done->wake();
            lookup->finished->store(true);
        });
        if (wait(lookup->done->fd(), POLLIN, ms_until(until))) {
            t.join();
            return std::move(lookup->addresses);
        }
        runtime::adopt_straggler(std::move(t), lookup->finished, "zv-page-dns " + host);
        return out;
    }

    int connect_to(const std::string& host, std::uint16_t port) {
        const auto until = Clock::now() + std::chrono::milliseconds(kConnectWaitMs);
        int fd = -1;
        for (const auto& a : resolve(host, port, AF_UNSPEC, until)) {
            if (stopping) break;
            fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) continue;
            socklen_t len = a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), len);
            if (rc != 0 && errno == EINPROGRESS && wait(fd, POLLOUT, ms_until(until))) {
                int e = 0;
                socklen_t el = sizeof e;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &el);
                rc = e == 0 ? 0 : -1;
            }
            if (rc == 0) return fd;
            ::close(fd);
            fd = -1;
        }
        return -1;
    }

    // The SOCKS greeting and, when the proxy picks it, the username/password method. False with
    // the reason logged when the proxy turns the connection down.
    bool socks_greet(const Upstream& u, int fd, Clock::time_point until) {
        std::string buf;
        std::string hello =
            u.socks_login ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
        if (!send_all(fd, hello) || !read_at_least(fd, buf, 2, until) || buf[0] != 5) return false;
        if (buf[1] == 0) return true;
        if (buf[1] != 2 || !u.socks_login) {
            proxy_log().warn(
                "page proxy: the SOCKS proxy {}:{} accepts none of the ways offered to sign in{}",
                u.host, u.port, u.socks_login ? "" : " (it may want a user and password)");
            return false;
        }
        const auto& [name, password] = *u.socks_login;
        std::string login = "\x01";
        login += static_cast<char>(name.size());
        login += name;
        login += static_cast<char>(password.size());
        login += password;
        buf.clear();
        if (!send_all(fd, login) || !read_at_least(fd, buf, 2, until)) return false;
        if (buf[1] != 0) {
            proxy_log().warn("page proxy: the SOCKS proxy {}:{} refused the user and password",
                             u.host, u.port);
            return false;
        }
        return true;
    }

    // The proxy a connection to host:port goes through (none: directly), as the route rule
    // decides; `why` says why it goes nowhere.
    std::optional<Upstream> upstream_for(const std::string& host, std::uint16_t port, bool tunnel,
                                         std::string& why) const {
        auto route = route_for(settings, tunnel ? "https" : "http", host, port);
        if (!route.problem.empty()) {
            why = route.problem;
            return std::nullopt;
        }
        if (!route.proxy) return std::nullopt;
        auto u = parse_upstream(*route.proxy);
        if (!u) {
            why = "the proxy " + redact_url(*route.proxy) + " cannot be used: " + u.error();
            return std::nullopt;
        }
        return *u;
    }

    // A connection to host:port along its route. `via_http_proxy` says the connection goes to an
    // HTTP proxy as is (for a plain request, which is then sent to it whole); else it is a
    // tunnel to the host itself. -1 when it cannot be made: `why` says so when the route or the
    // proxy is the reason (never a reason to go around the proxy).
    int open_route(const std::string& host, std::uint16_t port, bool tunnel,
                   const std::optional<Upstream>& upstream, bool& via_http_proxy,
                   std::string& why) {
        via_http_proxy = false;
        if (!upstream) {
            const int fd = connect_to(host, port);
            if (fd < 0 && !stopping)
                note_failure(host + ":" + std::to_string(port) +
                             " could not be reached directly (its name did not resolve, or "
                             "nothing answered)");
            return fd;
        }
        const Upstream& u = *upstream;
        const std::string named = "the proxy " + u.host + ":" + std::to_string(u.port);
        int fd = connect_to(u.host, u.port);
        if (fd < 0) {
            why = named + " cannot be reached";
            proxy_log().warn("page proxy: {} is not reached: {}", host, why);
            note_failure(why);
            return -1;
        }
        const auto until = Clock::now() + std::chrono::milliseconds(kConnectWaitMs);
        if (u.tls && (fd = tls_to_proxy(fd, u.host)) < 0) {
            why = named + " cannot be spoken to over TLS";
            note_failure(why);
            return -1;
        }
        // The proxy's own answer line, when it gave one, as printable text.
        std::string answer;
        auto fail = [&] {
            ::close(fd);
            why = named + " did not open the way to " + host + ":" + std::to_string(port);
            if (!answer.empty()) why += " (it answered \"" + answer + "\")";
            proxy_log().warn("page proxy: {}", why);
            note_failure(why);
            return -1;
        };
        std::string authority = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        authority += ":" + std::to_string(port);
        if (u.kind == Upstream::Http) {
            if (!tunnel) {
                via_http_proxy = true;
                return fd;
            }
            std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
            if (!u.authorization.empty()) req += "Proxy-Authorization: " + u.authorization + "\r\n";
            req += "\r\n";
            std::string head, rest;
            if (!send_all(fd, req) || !read_head(fd, head, rest, until)) return fail();
            if (!rest.empty() || head.find(" 200") != head.find(' ')) {
                answer = head.substr(0, std::min<std::size_t>(head.find("\r\n"), 80));
                for (auto& c : answer)
                    if (c < 0x20 || c > 0x7e) c = '?';
                return fail();
            }
            return fd;
        }
        if (u.kind == Upstream::Socks4) {
            // SOCKS4: an IPv4 address, resolved here; socks4a hands the proxy the name.
            std::string req("\x04\x01", 2);
            req += static_cast<char>(port >> 8);
            req += static_cast<char>(port & 0xff);
            in_addr v4{};
            std::string name_after;
            if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
                req.append(reinterpret_cast<const char*>(&v4), 4);
            } else if (host.find(':') != std::string::npos) {
                proxy_log().info("page proxy: a SOCKS4 proxy cannot reach the IPv6 address {}",
                                 host);
                return fail();
            } else if (u.remote_dns) {
                req.append("\0\0\0\x01", 4);
                name_after = host;
                name_after += '\0';
            } else {
                auto found = resolve(host, port, AF_INET, until);
                if (found.empty()) return fail();
                req.append(reinterpret_cast<const char*>(
                               &reinterpret_cast<const sockaddr_in&>(found.front()).sin_addr),
                           4);
            }
            if (u.socks_login) req += u.socks_login->first;
            req += '\0';
            req += name_after;
            std::string buf;
            if (!send_all(fd, req) || !read_at_least(fd, buf, 8, until) || buf.size() != 8 ||
                buf[0] != 0 || static_cast<unsigned char>(buf[1]) != 90)
                return fail();
            return fd;
        }
        // SOCKS5; the name resolved here unless socks5h.
        if (!socks_greet(u, fd, until)) return fail();
        std::string req("\x05\x01\x00", 3);
        in_addr v4{};
        in6_addr v6{};
        if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
            req += '\x01';
            req.append(reinterpret_cast<const char*>(&v4), 4);
        } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
            req += '\x04';
            req.append(reinterpret_cast<const char*>(&v6), 16);
        } else if (u.remote_dns && host.size() < 256) {
            req += '\x03';
            req += static_cast<char>(host.size());
            req += host;
        } else {
            auto found = resolve(host, port, AF_INET, until);
            if (found.empty()) return fail();
            req += '\x01';
            req.append(reinterpret_cast<const char*>(
                           &reinterpret_cast<const sockaddr_in&>(found.front()).sin_addr),
                       4);
        }
        req += static_cast<char>(port >> 8);
        req += static_cast<char>(port & 0xff);
        std::string buf;
        if (!send_all(fd, req) || !read_at_least(fd, buf, 5, until) || buf[1] != 0) return fail();
        std::size_t total = buf[3] == 1 ? 10 : buf[3] == 4 ? 22 : 7 + (unsigned char)buf[4];
        if (!read_at_least(fd, buf, total, until) || buf.size() != total) return fail();
        return fd;
    }

    // TLS to an https:// proxy over the connected socket `tcp`, its certificate checked against
    // the system's authorities and the proxy's name. What is spoken to the proxy then goes through
    // the other end of a socket pair, which a thread of its own carries over the TLS link, so that
    // everything after this reads and writes a plain socket. The socket pair's end, or -1 (both
    // closed) when the handshake fails.
    int tls_to_proxy(int tcp, const std::string& host) {
        auto fail = [&](const std::string& why) {
            proxy_log().warn("page proxy: the https proxy {} cannot be used: {}", host, why);
            ::close(tcp);
            return -1;
        };
        std::string problem;
        if (!open_openssl_library(problem)) return fail(problem);
        // The socket does not block: the handshake as a whole has a deadline and ends when the
        // proxy stops (a peer that sends a byte now and then would hold a wait bounded only by
        // the time between two reads), and a record that only carries TLS's own messages (a
        // session ticket) must not hold up what the browser sends meanwhile.
        ::fcntl(tcp, F_SETFL, ::fcntl(tcp, F_GETFL) | O_NONBLOCK);
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx) return fail("no TLS context");
        SSL_CTX_set_default_verify_paths(ctx);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL* ssl = SSL_new(ctx);
        auto drop = [&](const std::string& why) {
            if (ssl) SSL_free(ssl);
            SSL_CTX_free(ctx);
            return fail(why);
        };
        if (!ssl || SSL_set_fd(ssl, tcp) != 1 || SSL_set1_host(ssl, host.c_str()) != 1)
            return drop("the TLS link cannot be set up");
        // A name is offered to the proxy (SNI); an address is not (TLS has no place for one).
        if (!is_address_literal(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
        const auto until = Clock::now() + std::chrono::milliseconds(kConnectWaitMs);
        for (;;) {
            const int rc = SSL_connect(ssl);
            if (rc == 1) break;
            const int e = SSL_get_error(ssl, rc);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                return drop("its certificate or its TLS handshake failed");
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return drop("its TLS handshake did not finish in time");
            pollfd p[2] = {
                {tcp, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0},
                {stop->fd(), POLLIN, 0}};
            if (::poll(p, 2, static_cast<int>(left)) < 0 && errno != EINTR)
                return drop(std::strerror(errno));
            if (p[1].revents & POLLIN) return drop("the browser's proxy is stopping");
        }
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return drop(std::strerror(errno));
        ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
        auto finished = std::make_shared<std::atomic<bool>>(false);
        // The carrier ends with the proxy too: it waits on the stop descriptor as well.
        std::thread carrier([ctx, ssl, tcp, local = pair[1], finished, halt = stop] {
            zv::runtime::name_this_thread("zv-page-tls");
            // Waits for what TLS asked for after a call that could not go on; false when the
            // link ended or failed, or the proxy stops.
            auto retry = [&](int rc) {
                int e = SSL_get_error(ssl, rc);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
                pollfd w[2] = {
                    {tcp, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0},
                    {halt->fd(), POLLIN, 0}};
                return ::poll(w, 2, kIdleMs) > 0 && !(w[1].revents & POLLIN);
            };
            char chunk[16384];
            for (bool open = true; open;) {
                pollfd p[3] = {{local, POLLIN, 0}, {tcp, POLLIN, 0}, {halt->fd(), POLLIN, 0}};
                if (SSL_pending(ssl) == 0 && ::poll(p, 3, kIdleMs) <= 0) break;
                if (p[2].revents & POLLIN) break;
                if (SSL_pending(ssl) > 0 || (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                    int n = SSL_read(ssl, chunk, sizeof chunk);
                    if (n <= 0) {
                        int e = SSL_get_error(ssl, n);
                        open = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
                    }
                    for (int sent = 0; open && n > 0 && sent < n;) {
                        ssize_t w =
                            ::send(local, chunk + sent, std::size_t(n - sent), MSG_NOSIGNAL);
                        if (w < 0 && errno == EINTR) continue;
                        open = w > 0;
                        sent += w > 0 ? int(w) : 0;
                    }
                }
                if (open && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                    ssize_t n = ::recv(local, chunk, sizeof chunk, 0);
                    if (n < 0 && errno == EINTR) continue;
                    open = n > 0;
                    for (int sent = 0; open && sent < n;) {
                        int w = SSL_write(ssl, chunk + sent, int(n) - sent);
                        if (w > 0)
                            sent += w;
                        else
                            open = retry(w);
                    }
                }
            }
            SSL_free(ssl);
            SSL_CTX_free(ctx);
            ::close(tcp);
            ::close(local);
            finished->store(true);
        });
        runtime::adopt_straggler(std::move(carrier), finished, "zv-page-tls " + host);
        return pair[0];
    }

    // Copies both ways until either side ends or nothing moves for the idle time. With
    // `to_client_only`, what the client sends is read and dropped.
    void relay(int client, int server, bool to_client_only) {
        char chunk[32768];
        for (;;) {
            pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop->fd(), POLLIN, 0}};
            int rc = ::poll(p, 3, kIdleMs);
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0 || (p[2].revents & POLLIN)) return;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                int from = i == 0 ? client : server, to = i == 0 ? server : client;
                ssize_t n = ::recv(from, chunk, sizeof chunk, 0);
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (n <= 0) return;
                if (i == 0 && to_client_only) continue;
                if (!send_all(to, std::string_view(chunk, static_cast<std::size_t>(n)))) return;
            }
        }
    }

    void refuse(int client, const char* status, const std::string& why) {
        refused.fetch_add(1);
        proxy_log().info("page proxy: refused {}", why);
        std::string reply = std::string("HTTP/1.1 ") + status +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        send_all(client, reply);
    }

    // Whether the other end of `client` is the browser this proxy serves (or a process it
    // started), waiting within `until` for a browser to be named when none is yet. The socket's
    // account is ours and a process of the browser's family holds it; whatever cannot be read
    // in /proc is a no.
    bool from_our_browser(int client, Clock::time_point until, std::string& why) {
        std::vector<pid_t> family;
        pid_t hint = 0;
        {
            std::unique_lock lk(browser_mu);
            browser_named.wait_until(lk, until, [&] { return stopping || !browsers.empty(); });
            if (browsers.empty()) {
                why = "a connection that came before any browser was started";
                return false;
            }
            family = browsers;
            hint = owner_hint;
        }
        auto peer = loopback_peer(client);
        if (!peer) {
            why = "a connection whose other end is not found";
            return false;
        }
        if (peer->uid != ::geteuid()) {
            why = "a connection of another account (uid " + std::to_string(peer->uid) + ")";
            return false;
        }
        if (!socket_held_by_family(peer->inode, family, hint)) {
            why = "a connection of a program that is not the browser";
            return false;
        }
        std::lock_guard lk(browser_mu);
        owner_hint = hint;
        return true;
    }

    void serve(int client) {
        const auto until = Clock::now() + client_deadline;
        // Closed unread and unanswered: nothing of it reaches a target or the user's proxy.
        if (std::string why; !from_our_browser(client, until, why)) {
            refused.fetch_add(1);
            proxy_log().warn("page proxy: refused {}", why);
            return;
        }
        std::string head, rest;
        if (!read_head(client, head, rest, until)) return;
        auto line_end = head.find("\r\n");
        std::string line = head.substr(0, line_end);
        auto s1 = line.find(' '), s2 = line.rfind(' ');
        if (s1 == std::string::npos || s2 == s1)
            return refuse(client, "400 Bad Request", "a bad request line");
        std::string method = line.substr(0, s1), target = line.substr(s1 + 1, s2 - s1 - 1);
        std::vector<std::pair<std::string, std::string>> headers;
        // The user's login, where this request goes to its server: that one header line is the
        // request's own credential, and is not checked.
        const bool to_login_server = method != "CONNECT" && goes_to_login_server(target);
        std::size_t own_from = 0, own_to = 0;
        for (std::size_t at = line_end + 2; at < head.size();) {
            auto e = head.find("\r\n", at);
            if (e == at || e == std::string::npos) break;
            std::string h = head.substr(at, e - at);
            const std::size_t line_at = at;
            at = e + 2;
            auto colon = h.find(':');
            if (colon == std::string::npos) continue;
            headers.emplace_back(trim(h.substr(0, colon)), trim(h.substr(colon + 1)));
            if (to_login_server && own_to == 0 &&
                lower_ascii(headers.back().first) == "authorization" &&
                headers.back().second == login->authorization) {
                own_from = line_at;
                own_to = at;
            }
        }
        // Names and addresses carry data as well as bodies do.
        const std::string checked = head.substr(0, own_from) + head.substr(own_to);
        if (holds_known_secret(own_to ? checked : head))
            return refuse(client, "403 Forbidden", "a request holding a secret of this program");
        if (method == "CONNECT") return tunnel(client, target, rest, until);
        return forward(client, method, target, headers, rest, until, own_to != 0);
    }

    void tunnel(int client, const std::string& target, std::string first, Clock::time_point until) {
        std::string host;
        std::uint16_t port = 0;
        if (!split_authority(target, 0, host, port))
            return refuse(client, "400 Bad Request", "a tunnel to no host");
        if (!send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
        // The first record must be a TLS handshake, and its ClientHello must offer HTTP.
        if (!read_at_least(client, first, 5, until)) return;
        std::string handshake;
        std::size_t at = 0;
        std::optional<std::vector<std::string>> alpn;
        while (!alpn && handshake.size() < kHeadLimit) {
            if (!read_at_least(client, first, at + 5, until)) break;
            if (static_cast<unsigned char>(first[at]) != 0x16 || first[at + 1] != 3) break;
            std::size_t len =
                (std::size_t)(unsigned char)first[at + 3] << 8 | (unsigned char)first[at + 4];
            if (!read_at_least(client, first, at + 5 + len, until)) break;
            handshake += first.substr(at + 5, len);
            at += 5 + len;
            alpn = client_hello_alpn(handshake);
            if (!handshake.empty() && handshake[0] != 1) break;
        }
        bool http = false;
        if (alpn)
            for (const auto& p : *alpn) http |= p == "h2" || p == "http/1.1";
        if (!http) {
            refused.fetch_add(1);
            proxy_log().info("page proxy: refused a tunnel to {} that is not HTTPS", target);
            return;
        }
        std::string why;
        auto upstream = upstream_for(host, port, true, why);
        if (!why.empty()) {
            refused.fetch_add(1);
            proxy_log().warn("page proxy: {}:{} is not reached: {}", host, port, why);
            note_failure(why);
            return;
        }
        bool via_http = false;
        int server = open_route(host, port, true, upstream, via_http, why);
        if (server < 0) return;
        if (send_all(server, first)) relay(client, server, false);
        ::close(server);
    }

    // A plain HTTP request's target as this proxy connects for it: the host and port it opens a
    // connection to, and the path it asks there.
    struct Target {
        std::string host;
        std::uint16_t port = 0;
        std::string path;
    };
    static std::optional<Target> read_target(const std::string& target) {
        if (lower_ascii(target.substr(0, 7)) != "http://") return std::nullopt;
        std::string rest = target.substr(7);
        auto slash = rest.find_first_of("/?");
        Target t;
        t.path = slash == std::string::npos ? "/" : rest.substr(slash);
        if (t.path.front() == '?') t.path.insert(0, "/");
        if (!split_authority(rest.substr(0, slash), 80, t.host, t.port)) return std::nullopt;
        return t;
    }

    // Whether a plain HTTP request for `target` connects to the login's server.
    bool goes_to_login_server(const std::string& target) const {
        if (!login) return false;
        auto t = read_target(target);
        if (!t) return false;
        std::string host = lower_ascii(t->host);
        if (host.find(':') != std::string::npos) host = "[" + host + "]";
        return host == login->host && t->port == login->port;
    }

    // A plain request sent whole to the user's HTTP proxy: an answer that may be the proxy's own
    // (a refusal, its login asked for, a server error) or none at all is noted, as the browser
    // shows it as the site's. Only looked at (peeked), never taken from what the browser gets.
    void note_proxy_answer(int server, const Upstream& u, const std::string& host,
                           std::uint16_t port) {
        if (!wait(server, POLLIN, kIdleMs)) return;
        char first[96];
        const ssize_t n = ::recv(server, first, sizeof first, MSG_PEEK);
        const std::string named = "the proxy " + u.host + ":" + std::to_string(u.port);
        const std::string to = host + ":" + std::to_string(port);
        if (n == 0) {
            note_failure(named + " closed the connection to " + to + " without an answer");
            return;
        }
        if (n < 12) return;
        std::string line(first, static_cast<std::size_t>(n));
        line = line.substr(0, line.find("\r\n"));
        if (line.rfind("HTTP/1.", 0) != 0) return;
        const std::string code = line.substr(9, 3);
        if (code != "401" && code != "403" && code != "407" && code[0] != '5') return;
        for (auto& c : line)
            if (c < 0x20 || c > 0x7e) c = '?';
        note_failure("through " + named + " the answer for " + to + " was \"" + line +
                     "\" (it may be the proxy's own)");
    }

    void forward(int client, const std::string& method, const std::string& target,
                 const std::vector<std::pair<std::string, std::string>>& headers, std::string body,
                 Clock::time_point until, bool carries_login) {
        static const char* kMethods[] = {"GET",    "HEAD",    "POST", "PUT",
                                         "DELETE", "OPTIONS", "PATCH"};
        bool known = false;
        for (const char* m : kMethods) known |= method == m;
        if (!known) return refuse(client, "405 Method Not Allowed", "the method " + method);
        if (lower_ascii(target.substr(0, 7)) != "http://")
            return refuse(client, "400 Bad Request", "a request for no http:// address");
        auto read = read_target(target);
        if (!read) return refuse(client, "400 Bad Request", "a request to no host");
        const std::string& host = read->host;
        const std::uint16_t port = read->port;
        const std::string& path = read->path;
        std::size_t length = 0;
        for (const auto& [name, value] : headers) {
            std::string n = lower_ascii(name);
            if (n == "upgrade") return refuse(client, "403 Forbidden", "an upgrade");
            if (n == "transfer-encoding")
                return refuse(client, "411 Length Required", "a body of no stated length");
            if (n == "content-length") {
                if (value.empty() || value.size() > 10 ||
                    value.find_first_not_of("0123456789") != std::string::npos)
                    return refuse(client, "400 Bad Request", "a bad length");
                length = std::stoull(value);
                if (length > kBodyLimit)
                    return refuse(client, "413 Content Too Large", "a body over the bound");
            }
        }
        if (!read_at_least(client, body, length, until)) return;
        body.resize(length);
        if (holds_known_secret(body))
            return refuse(client, "403 Forbidden", "a body holding a secret of this program");
        std::string why;
        auto upstream = upstream_for(host, port, false, why);
        if (!why.empty()) {
            note_failure(why);
            return refuse(client, "502 Bad Gateway", why);
        }
        // The user's login for their server is that server's: a proxy on the way would read it.
        if (carries_login && upstream) {
            why = "the login for " + host + ":" + std::to_string(port) +
                  " would go through the proxy " + upstream->host + ":" +
                  std::to_string(upstream->port) +
                  ", which would read it (name the host in no_proxy to reach it directly, or "
                  "serve it over https)";
            note_failure(why);
            return refuse(client, "403 Forbidden", why);
        }
        bool via_http = false;
        int server = open_route(host, port, false, upstream, via_http, why);
        if (server < 0 && !why.empty()) return refuse(client, "502 Bad Gateway", why);
        // Closed unanswered: the browser then fails the request as it would without a proxy.
        if (server < 0) return;
        std::string out = method + " " + (via_http ? target : path) + " HTTP/1.1\r\n";
        for (const auto& [name, value] : headers) {
            std::string n = lower_ascii(name);
            if (n.starts_with("proxy-") || n == "connection" || n == "keep-alive") continue;
            out += name + ": " + value + "\r\n";
        }
        if (via_http && upstream && !upstream->authorization.empty())
            out += "Proxy-Authorization: " + upstream->authorization + "\r\n";
        out += "Connection: close\r\n\r\n";
        out += body;
        // One request a connection: what the client sends after it is not looked at, so not sent.
        if (send_all(server, out)) {
            if (via_http) note_proxy_answer(server, *upstream, host, port);
            relay(client, server, true);
        }
        ::close(server);
    }

    void accept_loop() {
        zv::runtime::name_this_thread("zv-page-proxy");
        // A refusal for want of descriptors or memory leaves the connection waiting, so the
        // socket stays readable: the loop then sleeps before it tries again, longer each time.
        int backoff_ms = 0;
        for (;;) {
            pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop->fd(), POLLIN, 0}};
            int rc = ::poll(p, 2, -1);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0 || (p[1].revents & POLLIN)) return;
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    if (backoff_ms == 0)
                        proxy_log().warn("page proxy: cannot take a connection: {}",
                                         std::strerror(errno));
                    backoff_ms = std::clamp(backoff_ms * 2, 50, 1000);
                    pollfd s{stop->fd(), POLLIN, 0};
                    if (::poll(&s, 1, backoff_ms) > 0) return;
                }
                continue;
            }
            backoff_ms = 0;
            std::lock_guard lk(mu);
            for (auto it = conns.begin(); it != conns.end();) {
                if (it->done) {
                    it->thread.join();
                    it = conns.erase(it);
                } else {
                    ++it;
                }
            }
            if (conns.size() >= kMaxConnections) {
                ::close(fd);
                continue;
            }
            Conn& c = conns.emplace_back();
            c.thread = std::thread([this, fd, &c] {
                zv::runtime::name_this_thread("zv-page-conn");
                serve(fd);
                ::close(fd);
                c.done = true;
            });
        }
    }
};

PageProxy::PageProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PageProxy::~PageProxy() = default;

Result<std::unique_ptr<PageProxy>, std::string> PageProxy::start(PageProxyOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->settings = {options.upstream, options.no_proxy};
    if (options.upstream && !trim(*options.upstream).empty()) {
        // A proxy that cannot be used does not keep the browser from this machine and the
        // hosts no_proxy names; with none named, the start says why.
        auto u = parse_upstream(trim(*options.upstream));
        if (!u && trim(options.no_proxy.value_or("")).empty()) return err(u.error());
    }
    impl->client_deadline = options.client_deadline;
    impl->login = std::move(options.login);
    impl->stop = WakeFd::create();
    if (!impl->stop) return err(std::string("no descriptor left for the browser's proxy"));
    impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (impl->listen_fd < 0)
        return err("cannot open the browser's proxy: " + std::string(std::strerror(errno)));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(impl->listen_fd, 64) != 0 ||
        ::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&a), &al) != 0)
        return err("cannot open the browser's proxy: " + std::string(std::strerror(errno)));
    impl->port = ntohs(a.sin_port);
    Impl* raw = impl.get();
    impl->acceptor = std::thread([raw] { raw->accept_loop(); });
    return std::unique_ptr<PageProxy>(new PageProxy(std::move(impl)));
}

std::string basic_authorization(std::string_view user, std::string_view password) {
    return "Basic " + base64(std::string(user) + ":" + std::string(password));
}

std::uint16_t PageProxy::port() const {
    return impl_->port;
}

void test_hooks::set_before_name_lookup(std::function<void()> hook) {
    std::lock_guard lk(lookup_hook_mu);
    before_lookup = std::move(hook);
}

void PageProxy::serve_only(pid_t browser) {
    {
        std::lock_guard lk(impl_->browser_mu);
        impl_->browsers.push_back(browser);
    }
    impl_->browser_named.notify_all();
}

std::uint64_t PageProxy::route_failures() const {
    return impl_->failures.load();
}

std::string PageProxy::last_route_failure() const {
    std::lock_guard lk(impl_->failure_mu);
    return impl_->last_failure;
}

std::uint64_t PageProxy::refused() const {
    return impl_->refused.load();
}

std::vector<std::string> PageProxy::browser_switches() const {
    return {"--proxy-server=http://127.0.0.1:" + std::to_string(impl_->port),
            // Without this the browser goes to loopback addresses directly.
            "--proxy-bypass-list=<-loopback>",
            "--force-webrtc-ip-handling-policy=disable_non_proxied_udp"};
}

}  // namespace zv::platform
