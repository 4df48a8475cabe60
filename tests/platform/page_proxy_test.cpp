// The browser's loopback proxy over real sockets: what it refuses never reaches its target (not
// even a connection), what it carries arrives whole, over plain HTTP and through TLS tunnels, and
// through the user's own proxy where one is set.
#include "platform/page_proxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "platform/http_client.hpp"
#include "platform/known_secrets.hpp"
#include "platform/process.hpp"
#include "runtime/stragglers.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_socks_proxy.hpp"
#include "support/scoped_env.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"

namespace zv::platform {
namespace {

using zv::test::FakeHttpServer;
using zv::test::Reply;

constexpr const char* kKey = "sk-CANARY_PROXYKEY_9f8e7d6c5b4a";

// A TCP listener on loopback that counts the connections made to it and keeps their bytes.
class TcpRecorder {
  public:
    TcpRecorder() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t al = sizeof a;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &al);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                connections_++;
                char buf[4096];
                for (;;) {
                    pollfd q{c, POLLIN, 0};
                    if (stop_ || ::poll(&q, 1, 200) <= 0) break;
                    ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    std::lock_guard lk(mu_);
                    bytes_.append(buf, static_cast<std::size_t>(n));
                }
                ::close(c);
            }
        });
    }
    ~TcpRecorder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    int connections() const { return connections_; }
    std::string bytes() const {
        std::lock_guard lk(mu_);
        return bytes_;
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mu_;
    std::string bytes_;
    std::thread thread_;
};

// Sends `data` to the proxy and reads until it closes the connection (or `bound` passes).
std::string exchange(std::uint16_t port, const std::string& data,
                     std::chrono::seconds bound = std::chrono::seconds(20)) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    std::string got;
    auto end = std::chrono::steady_clock::now() + bound;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

std::string be16(std::size_t v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

// A TLS record holding a ClientHello that offers `alpn` (no extension when empty).
std::string client_hello(const std::vector<std::string>& alpn) {
    std::string body = "\x03\x03" + std::string(32, 'r') + std::string(1, '\0');
    body += be16(2) + std::string("\x13\x01", 2) + std::string("\x01\x00", 2);
    std::string ext;
    if (!alpn.empty()) {
        std::string list;
        for (const auto& p : alpn) list += static_cast<char>(p.size()) + p;
        std::string data = be16(list.size()) + list;
        ext += be16(16) + be16(data.size()) + data;
    }
    body += be16(ext.size()) + ext;
    std::string hs = std::string(1, '\x01') + '\0' + be16(body.size()) + body;
    return std::string("\x16\x03\x01", 3) + be16(hs.size()) + hs;
}

class PageProxyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        forget_secrets();
        remember_secret(kKey);
    }
    void TearDown() override { forget_secrets(); }
};

TEST(PageProxyParts, ClientHelloAlpnAndNoProxyList) {
    auto hello = client_hello({"h2", "http/1.1"});
    auto alpn = client_hello_alpn(hello.substr(5));
    ASSERT_TRUE(alpn);
    EXPECT_EQ(*alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_EQ(client_hello_alpn(client_hello({}).substr(5)), std::vector<std::string>{});
    EXPECT_FALSE(client_hello_alpn(hello.substr(5, 40)));  // cut short
    EXPECT_FALSE(client_hello_alpn(std::string("\x00\x01\x00\x08", 4) + std::string(8, 'x')));

    struct Row {
        const char* host;
        std::uint16_t port;
        const char* no_proxy;
        bool skips;
    };
    const Row rows[] = {
        {"a.example.com", 443, "other, example.com", true},
        {"example.com", 80, ".example.com", true},
        {"a.b.example.com", 80, "*.example.com", true},
        {"anything", 80, "*", true},
        {"badexample.com", 80, "example.com", false},
        {"example.com", 80, "", false},
        // Address ranges match addresses written as such, never a name.
        {"10.1.2.3", 80, "10.0.0.0/8", true},
        {"11.1.2.3", 80, "10.0.0.0/8", false},
        {"10.0.0.0.example", 80, "10.0.0.0/8", false},
        {"192.168.7.9", 80, "192.168.7.9", true},
        {"[fe80::1]", 443, "fe80::/10", true},
        {"[fec0::1]", 443, "fe80::/10", false},
        // An entry with a port matches that port alone.
        {"intranet", 8080, "intranet:8080", true},
        {"intranet", 80, "intranet:8080", false},
        {"10.0.0.5", 8443, "10.0.0.0/24:8443", true},
        {"[::1]", 8080, "[::1]:8080", true},
        {"[::1]", 80, "[::1]:8080", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(host_skips_proxy(r.host, r.port, r.no_proxy), r.skips)
            << r.host << ":" << r.port << " / " << r.no_proxy;
}

// A tunnel is carried only when its first record is a ClientHello offering HTTP; anything else
// ends before the target hears of it at all.
TEST_F(PageProxyTest, TunnelCarriesOnlyHttps) {
    auto proxy = PageProxy::start();
    ASSERT_TRUE(proxy) << proxy.error();
    (*proxy)->serve_only(::getpid());
    struct Case {
        const char* name;
        std::string first;
        bool carried;
    };
    const std::string stun_binding = std::string("\x00\x01\x00\x08\x21\x12\xa4\x42", 8) +
                                     std::string(12, 't') + std::string("\x00\x06\x00\x04", 4) +
                                     "user";
    const Case cases[] = {
        {"STUN over TCP", stun_binding, false},
        {"TLS without ALPN", client_hello({}), false},
        {"TLS offering another protocol", client_hello({"stun.turn"}), false},
        {"plain text", "hello there\r\n\r\n", false},
        {"TLS offering h2", client_hello({"h2"}), true},
        {"TLS offering http/1.1", client_hello({"x", "http/1.1"}), true},
    };
    for (const auto& c : cases) {
        TcpRecorder target;
        std::string req = "CONNECT 127.0.0.1:" + std::to_string(target.port()) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + c.first;
        auto before = (*proxy)->refused();
        auto got = exchange((*proxy)->port(), req, std::chrono::seconds(c.carried ? 2 : 20));
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << c.name << ": " << got;
        if (c.carried) {
            for (int i = 0; i < 400 && target.bytes().size() < c.first.size(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            EXPECT_EQ(target.bytes(), c.first) << c.name;
        } else {
            EXPECT_EQ(target.connections(), 0) << c.name;
            EXPECT_EQ((*proxy)->refused(), before + 1) << c.name;
        }
    }
}

TEST_F(PageProxyTest, PlainRequestsAreCheckedWhole) {
    auto proxy = PageProxy::start();
    ASSERT_TRUE(proxy) << proxy.error();
    (*proxy)->serve_only(::getpid());
    FakeHttpServer server;
    server.on_any(Reply(200, "fine", "text/plain"));
    const std::string origin = server.base_url();
    const std::string host = origin.substr(7);
    struct Case {
        const char* name;
        std::string request;
        const char* status;
    };
    const std::string split_key = std::string(kKey).substr(0, 10) + "%" + [] {
        char h[3];
        std::snprintf(h, sizeof h, "%02X", kKey[10]);
        return std::string(h);
    }() + std::string(kKey).substr(11);
    const Case cases[] = {
        {"harmless GET", "GET " + origin + "/page?x=1 HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
         "HTTP/1.1 200"},
        {"key in the address",
         "GET " + origin + "/p?k=" + split_key + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
         "HTTP/1.1 403"},
        {"key in a header",
         "GET " + origin + "/p HTTP/1.1\r\nHost: " + host + "\r\nX-A: " + kKey + "\r\n\r\n",
         "HTTP/1.1 403"},
        {"key in the body",
         "POST " + origin + "/p HTTP/1.1\r\nHost: " + host +
             "\r\nContent-Length: " + std::to_string(std::strlen(kKey)) + "\r\n\r\n" + kKey,
         "HTTP/1.1 403"},
        {"an upgrade",
         "GET " + origin + "/ws HTTP/1.1\r\nHost: " + host +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
         "HTTP/1.1 403"},
        {"a body of no length",
         "POST " + origin + "/p HTTP/1.1\r\nHost: " + host +
             "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "HTTP/1.1 411"},
        {"another method", "TRACE " + origin + "/p HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
         "HTTP/1.1 405"},
        {"key in a tunnel's name", "CONNECT " + std::string(kKey) + ".example:443 HTTP/1.1\r\n\r\n",
         "HTTP/1.1 403"},
    };
    for (const auto& c : cases) {
        auto before = server.request_count();
        auto got = exchange((*proxy)->port(), c.request);
        EXPECT_TRUE(got.starts_with(c.status)) << c.name << ": " << got;
        if (std::string(c.status) == "HTTP/1.1 200") {
            EXPECT_NE(got.find("fine"), std::string::npos) << c.name;
            EXPECT_EQ(server.request_count(), before + 1) << c.name;
            EXPECT_EQ(server.last_request().target, "/page?x=1");
        } else {
            EXPECT_EQ(server.request_count(), before) << c.name;
        }
    }
}

// The user's own login for one server passes to that server as its Authorization header alone:
// the same header to another port or another name of the host, a second copy of it, and the
// password anywhere else in the request are refused as any secret is.
TEST_F(PageProxyTest, ALoginGoesToItsServerAlone) {
    constexpr const char* kPassword = "pw-CANARY_LOGIN_77aa";
    remember_secret(kPassword);
    FakeHttpServer server, other;
    server.on_any(Reply(200, "fine", "text/plain"));
    other.on_any(Reply(200, "fine", "text/plain"));
    PageProxyOptions o;
    const auto auth = basic_authorization("user", kPassword);
    o.login = PageProxyOptions::Login{"127.0.0.1", static_cast<std::uint16_t>(server.port()), auth};
    auto proxy = PageProxy::start(o);
    ASSERT_TRUE(proxy) << proxy.error();
    (*proxy)->serve_only(::getpid());
    const std::string origin = server.base_url(), host = origin.substr(7);
    const std::string line = "Authorization: " + auth + "\r\n";
    auto get = [&](const std::string& at, const std::string& extra, const std::string& path = "/") {
        return "GET " + at + path + " HTTP/1.1\r\nHost: " + at.substr(7) + "\r\n" + extra + "\r\n";
    };
    struct Case {
        const char* name;
        std::string request;
        FakeHttpServer* reaches;  // nothing: refused
    } cases[] = {
        {"its header to its server", get(origin, line), &server},
        {"to another port", get(other.base_url(), line), nullptr},
        {"to another name of the host",
         get("http://localhost:" + std::to_string(server.port()), line), nullptr},
        {"twice", get(origin, line + line), nullptr},
        {"another user",
         get(origin, "Authorization: " + basic_authorization("root", kPassword) + "\r\n"), nullptr},
        {"in the address too", get(origin, line, std::string("/?p=") + kPassword), nullptr},
        {"in another header too", get(origin, line + "X-A: " + kPassword + "\r\n"), nullptr},
        {"as a proxy login", get(origin, "Proxy-" + line), nullptr},
        {"in the body too",
         "POST " + origin + "/ HTTP/1.1\r\nHost: " + host + "\r\n" + line +
             "Content-Length: " + std::to_string(std::strlen(kPassword)) + "\r\n\r\n" + kPassword,
         nullptr},
    };
    for (const auto& c : cases) {
        const auto before = server.request_count() + other.request_count();
        auto got = exchange((*proxy)->port(), c.request);
        EXPECT_TRUE(got.starts_with(c.reaches ? "HTTP/1.1 200" : "HTTP/1.1 403"))
            << c.name << ": " << got;
        EXPECT_EQ(server.request_count() + other.request_count(), before + (c.reaches ? 1 : 0))
            << c.name;
        if (c.reaches) EXPECT_EQ(c.reaches->last_request().header("authorization"), auth);
    }
}

// The user's login for their server never goes to a proxy: on this machine the server is reached
// directly whatever the no-proxy list says, and a login for a server the proxy would carry in the
// clear is refused with the reason, while the same request without it goes through. The proxy
// the environment names is the user's proxy too.
TEST_F(PageProxyTest, ALoginNeverGoesToTheUsersProxy) {
    constexpr const char* kPassword = "pw-CANARY_LOGIN_88bb";
    remember_secret(kPassword);
    FakeHttpServer search, users_proxy;
    search.on_any(Reply(200, "results", "text/plain"));
    users_proxy.on_any(Reply(200, "from the user's proxy", "text/plain"));
    const auto auth = basic_authorization("alice", kPassword);
    const std::string line = "Authorization: " + auth + "\r\n";
    auto get = [&](const std::string& at, const std::string& extra) {
        return "GET " + at + "/q HTTP/1.1\r\nHost: " + at.substr(7) + "\r\n" + extra + "\r\n";
    };
    auto started = [](PageProxyOptions o) {
        auto p = PageProxy::start(std::move(o));
        EXPECT_TRUE(p) << p.error();
        (*p)->serve_only(::getpid());
        return std::move(*p);
    };
    const auto sp = static_cast<std::uint16_t>(search.port());
    for (std::string host : {"127.0.0.1", "localhost"}) {
        auto proxy =
            started({users_proxy.base_url(), std::string("example.test"),
                     std::chrono::milliseconds(30000), PageProxyOptions::Login{host, sp, auth}});
        auto got = exchange(proxy->port(), get("http://" + host + ":" + std::to_string(sp), line));
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << host << ": " << got;
        EXPECT_EQ(search.last_request().header("authorization"), auth);
    }
    EXPECT_EQ(users_proxy.request_count(), 0u);
    {
        auto proxy =
            started({users_proxy.base_url(), std::nullopt, std::chrono::milliseconds(30000),
                     PageProxyOptions::Login{"search.test", 80, auth}});
        auto got = exchange(proxy->port(), get("http://search.test", line));
        EXPECT_TRUE(got.starts_with("HTTP/1.1 403")) << got;
        EXPECT_EQ(users_proxy.request_count(), 0u);
        got = exchange(proxy->port(), get("http://search.test", ""));
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
        EXPECT_EQ(users_proxy.request_count(), 1u);
    }
    {
        // No proxy configured: the environment's carries what is not this machine's.
        zv::test::ScopedEnv env("http_proxy", users_proxy.base_url());
        auto proxy = started({});
        EXPECT_TRUE(
            exchange(proxy->port(), get("http://far.test", "")).starts_with("HTTP/1.1 200"));
        EXPECT_EQ(users_proxy.last_request().target, "http://far.test/q");
        const auto before = users_proxy.request_count();
        auto got = exchange(proxy->port(), get(search.base_url(), ""));
        EXPECT_NE(got.find("results"), std::string::npos) << got;
        EXPECT_EQ(users_proxy.request_count(), before);
    }
}

// A GET of `url` through the page proxy at `port` (as the browser sends it), the body or why not.
std::string get_via(std::uint16_t port, const std::string& url, const std::string& ca_file = {},
                    const std::string& no_proxy = {}) {
    HttpClientOptions o;
    o.proxy = "http://127.0.0.1:" + std::to_string(port);
    if (!no_proxy.empty()) o.no_proxy = no_proxy;
    if (!ca_file.empty()) o.ca_file = ca_file;
    auto c = HttpClient::create(o);
    if (!c) return "no client";
    HttpRequest r;
    r.method = "GET";
    r.url = url;
    // As the browser does, this machine's pages too go to the page proxy.
    test_hooks::proxy_this_machine(true);
    auto resp = (*c)->send(r);
    test_hooks::proxy_this_machine(false);
    if (!resp) return resp.error().message;
    auto text = (*resp)->read_text();
    return text ? *text : "unread";
}

// A real HTTPS client (its ClientHello as it is) reaches a TLS server through the proxy, directly
// and through the user's SOCKS proxy; plain requests go to the user's HTTP proxy as a proxy is
// spoken to, except to hosts the no-proxy list names.
TEST_F(PageProxyTest, HonestTrafficPassesDirectAndThroughTheUsersProxy) {
    zv::test::TempDir dir;
    auto tls = zv::test::make_test_tls(dir.path(), "DNS:localhost,IP:127.0.0.1,DNS:secure.test");
    FakeHttpServer secure(tls);
    secure.on_any(Reply(200, "secure page", "text/plain"));
    zv::test::FakeSocksProxy socks;
    auto get_through = [&](std::uint16_t port, const std::string& url) {
        return get_via(port, url, tls.ca_file.string(), "example.invalid");
    };
    {
        auto direct = PageProxy::start();
        ASSERT_TRUE(direct) << direct.error();
        (*direct)->serve_only(::getpid());
        EXPECT_EQ(get_through((*direct)->port(), secure.base_url() + "/s"), "secure page");
    }
    {
        // The SOCKS proxy is handed the name (socks5h), and reaches it on loopback; this
        // machine's own address is reached directly.
        auto chained =
            PageProxy::start({"socks5h://127.0.0.1:" + std::to_string(socks.port()), std::nullopt});
        ASSERT_TRUE(chained) << chained.error();
        (*chained)->serve_only(::getpid());
        const std::string where = "secure.test:" + std::to_string(secure.port());
        EXPECT_EQ(get_through((*chained)->port(), "https://" + where + "/s"), "secure page");
        ASSERT_FALSE(socks.targets().empty());
        EXPECT_EQ(socks.targets().back(), where);
        const auto asked = socks.targets().size();
        EXPECT_EQ(get_through((*chained)->port(), secure.base_url() + "/s"), "secure page");
        EXPECT_EQ(socks.targets().size(), asked);
    }
    FakeHttpServer users_proxy;
    users_proxy.on_any(Reply(200, "from the user's proxy", "text/plain"));
    FakeHttpServer origin;
    origin.on_any(Reply(200, "direct", "text/plain"));
    auto chained = PageProxy::start({users_proxy.base_url(), std::string("127.0.0.1")});
    ASSERT_TRUE(chained) << chained.error();
    (*chained)->serve_only(::getpid());
    EXPECT_EQ(get_through((*chained)->port(), "http://site.example.invalid.test/a?b=1"),
              "from the user's proxy");
    EXPECT_EQ(users_proxy.last_request().target, "http://site.example.invalid.test/a?b=1");
    EXPECT_EQ(get_through((*chained)->port(), origin.base_url() + "/n"), "direct");
    EXPECT_EQ(origin.request_count(), 1u);
    // A proxy of a kind it cannot speak keeps nobody from the hosts no_proxy names; the others
    // are refused, with the reason.
    auto unusable = PageProxy::start({"ftp://127.0.0.1:1", std::string("127.0.0.1")});
    ASSERT_TRUE(unusable) << unusable.error();
    (*unusable)->serve_only(::getpid());
    EXPECT_EQ(get_through((*unusable)->port(), origin.base_url() + "/n"), "direct");
    EXPECT_EQ(get_through((*unusable)->port(), "http://site.example.invalid.test/a"), "");
}

// An https:// proxy is spoken to over TLS, its certificate checked against the authorities the
// system trusts (here the test's, through SSL_CERT_FILE) and its name; one it cannot check is
// not used, and nothing reaches it.
TEST_F(PageProxyTest, HttpsUpstreamIsSpokenToOverCheckedTls) {
    zv::test::TempDir dir;
    auto tls = zv::test::make_test_tls(dir.path());
    FakeHttpServer users_proxy(tls);
    users_proxy.on_any(Reply(200, "from the https proxy", "text/plain"));
    auto get_through = [](std::uint16_t port, const std::string& url) {
        return get_via(port, url);
    };
    const auto upstream = "https://localhost:" + std::to_string(users_proxy.port());
    {
        zv::test::ScopedEnv trust("SSL_CERT_FILE", tls.ca_file.string());
        auto proxy = PageProxy::start({upstream, std::nullopt});
        ASSERT_TRUE(proxy) << proxy.error();
        (*proxy)->serve_only(::getpid());
        EXPECT_EQ(get_through((*proxy)->port(), "http://site.example.test/a?b=1"),
                  "from the https proxy");
        EXPECT_EQ(users_proxy.last_request().target, "http://site.example.test/a?b=1");
    }
    // Without the test's authority the certificate is not trusted: the request goes nowhere.
    zv::test::ScopedEnv untrusted("SSL_CERT_FILE", (dir / "none.pem").string());
    const auto before = users_proxy.request_count();
    auto proxy = PageProxy::start({upstream, std::nullopt});
    ASSERT_TRUE(proxy) << proxy.error();
    (*proxy)->serve_only(::getpid());
    EXPECT_NE(get_through((*proxy)->port(), "http://site.example.test/c"), "from the https proxy");
    EXPECT_EQ(users_proxy.request_count(), before);
    // The threads that carried the TLS link end with the proxy.
    proxy->reset();
    EXPECT_TRUE(runtime::join_stragglers(std::chrono::seconds(10)).empty());
}

// An https:// proxy that never finishes its handshake (it says nothing, or sends a byte now and
// then, each well within any wait for one read) holds nothing once the proxy stops: the
// connection, the tool waiting on it and the TLS link's threads all end at once.
TEST_F(PageProxyTest, ASlowUpstreamHoldsNothingOnceTheProxyStops) {
    for (const bool trickles : {false, true}) {
        SCOPED_TRACE(trickles ? "a byte now and then" : "silent");
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listener, 8), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
        std::atomic<bool> done{false};
        std::thread slow([&] {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return;
            int peer = ::accept(listener, nullptr, nullptr);
            while (!done && peer >= 0) {
                if (trickles && ::send(peer, "\x16", 1, MSG_NOSIGNAL) != 1) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            if (peer >= 0) ::close(peer);
        });
        auto proxy = PageProxy::start(
            {"https://localhost:" + std::to_string(ntohs(a.sin_port)), std::nullopt});
        ASSERT_TRUE(proxy) << proxy.error();
        (*proxy)->serve_only(::getpid());
        auto fetch = std::async(std::launch::async, [port = (*proxy)->port()] {
            return get_via(port, "http://site.example.test/slow");
        });
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto stopped_at = std::chrono::steady_clock::now();
        proxy->reset();
        // Well under the handshake's own deadline: the stop ended the wait.
        EXPECT_EQ(fetch.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_TRUE(runtime::join_stragglers(std::chrono::seconds(5)).empty());
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(10));
        done = true;
        slow.join();
        ::close(listener);
    }
}

// SOCKS4 hands the proxy an address; SOCKS4a hands it the name; the user id of the address goes
// along. Both carry HTTPS tunnels and plain requests (the fake proxy reaches every target on
// loopback; this machine's own addresses would not go to it).
TEST_F(PageProxyTest, Socks4AndSocks4aUpstreamsCarryTraffic) {
    zv::test::TempDir dir;
    auto tls = zv::test::make_test_tls(dir.path(), "DNS:secure.test,IP:192.0.2.10");
    FakeHttpServer secure(tls);
    secure.on_any(Reply(200, "secure page", "text/plain"));
    FakeHttpServer origin;
    origin.on_any(Reply(200, "plain page", "text/plain"));
    auto get_through = [&](std::uint16_t port, const std::string& url) {
        return get_via(port, url, tls.ca_file.string());
    };
    struct Case {
        const char* scheme;
        const char* expected_host;
    };
    for (const auto& c : {Case{"socks4", "192.0.2.10"}, Case{"socks4a", "secure.test"}}) {
        zv::test::FakeSocksProxy socks;
        auto proxy = PageProxy::start(
            {std::string(c.scheme) + "://me@127.0.0.1:" + std::to_string(socks.port()),
             std::nullopt});
        ASSERT_TRUE(proxy) << proxy.error();
        (*proxy)->serve_only(::getpid());
        const auto secure_url =
            "https://" + std::string(c.expected_host) + ":" + std::to_string(secure.port()) + "/s";
        EXPECT_EQ(get_through((*proxy)->port(), secure_url), "secure page") << c.scheme;
        const auto plain_url =
            "http://" + std::string(c.expected_host) + ":" + std::to_string(origin.port()) + "/p";
        EXPECT_EQ(get_through((*proxy)->port(), plain_url), "plain page") << c.scheme;
        ASSERT_EQ(socks.targets().size(), 2u) << c.scheme;
        EXPECT_EQ(socks.targets()[0],
                  std::string(c.expected_host) + ":" + std::to_string(secure.port()));
        EXPECT_EQ(socks.logins(), (std::vector<std::string>{"me:", "me:"})) << c.scheme;
    }
}

// The proxy carries the connections of the browser it serves and nobody else's, whoever asks:
// before a browser is named, a program of this account outside the browser's family, another
// account (its socket made below the browser's process, so that its account alone tells). None
// of them reaches the user's proxy, to which the user's credentials would have gone along.
TEST_F(PageProxyTest, OnlyItsBrowserIsCarried) {
    TcpRecorder upstream;
    PageProxyOptions o;
    o.upstream = "http://user:secret@127.0.0.1:" + std::to_string(upstream.port());
    o.client_deadline = std::chrono::milliseconds(1500);
    auto proxy = PageProxy::start(o);
    ASSERT_TRUE(proxy) << proxy.error();
    const std::string port = std::to_string((*proxy)->port());
    const std::string request =
        "GET http://site.example.test/a HTTP/1.1\r\nHost: site.example.test\r\n\r\n";
    auto refused_now = [&](const char* who) {
        auto before = (*proxy)->refused();
        EXPECT_EQ(exchange((*proxy)->port(), request, std::chrono::seconds(10)), "") << who;
        EXPECT_EQ((*proxy)->refused(), before + 1) << who;
        EXPECT_EQ(upstream.connections(), 0) << who;
    };
    refused_now("no browser named yet");

    auto other = Child::spawn({"sleep", "30"});
    ASSERT_TRUE(other) << other.error();
    (*proxy)->serve_only(other->pid());
    refused_now("a program of this account that is not the browser");
    other->kill_and_reap();

    (*proxy)->serve_only(::getpid());
    if (::geteuid() == 0) {
        auto before = (*proxy)->refused();
        zv::test::shell_output("runuser -u nobody -- curl -s -m 10 -x http://127.0.0.1:" + port +
                               " http://site.example.test/b");
        EXPECT_EQ((*proxy)->refused(), before + 1);
        EXPECT_EQ(upstream.connections(), 0);
    } else {
        std::printf("another account's connection is not tried: that needs root here\n");
    }

    // The browser itself (this process here), and a program it started.
    exchange((*proxy)->port(), request, std::chrono::seconds(3));
    EXPECT_EQ(upstream.connections(), 1);
    zv::test::shell_output("curl -s -m 3 -x http://127.0.0.1:" + port +
                           " http://site.example.test/c");
    for (int i = 0; i < 100 && upstream.connections() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(upstream.connections(), 2);
    EXPECT_NE(upstream.bytes().find("Proxy-Authorization: Basic dXNlcjpzZWNyZXQ="),
              std::string::npos)
        << upstream.bytes();
}

// A proxy whose process has no descriptor left while three connections wait: exits 0 when it
// spent less than 300 ms of processor time in a second of that.
[[noreturn, maybe_unused]] void accept_without_descriptors() {
    auto p = PageProxy::start();
    if (!p) std::_Exit(2);
    int clients[3];
    for (int& c : clients) c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // No descriptor is left to take a connection with.
    int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &r);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons((*p)->port());
    for (int c : clients) ::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to);
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::getrusage(RUSAGE_SELF, &after);
    auto ms = [](const rusage& u) {
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 +
               (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
    };
    std::_Exit(ms(after) - ms(before) < 300 ? 0 : 1);
}

// A client gets one deadline for all it sends before anything is forwarded, however it trickles
// its bytes; and a proxy that cannot take a connection (no descriptor left) waits before it
// tries again instead of spinning on the socket that stays readable.
TEST_F(PageProxyTest, SlowClientsAndRefusedAcceptsCostLittle) {
    PageProxyOptions o;
    o.client_deadline = std::chrono::milliseconds(800);
    auto proxy = PageProxy::start(o);
    ASSERT_TRUE(proxy) << proxy.error();
    (*proxy)->serve_only(::getpid());
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((*proxy)->port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::send(fd, "GET http://x.test/ HTTP/1.1\r\n", 27, MSG_NOSIGNAL);
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) {  // a header line every 100 ms, for up to 20 s
        ::send(fd, "X-A: b\r\n", 8, MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        char c;
        closed = ::poll(&p, 1, 100) > 0 && ::recv(fd, &c, 1, 0) <= 0;
    }
    ::close(fd);
    EXPECT_TRUE(closed);

    // Not under the sanitizers: UBSan checks an object's type by writing its memory to a
    // pipe, and with no descriptor left it reports every virtual call as one on an invalid
    // object. The plain build runs the exhaustion.
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(accept_without_descriptors(), ::testing::ExitedWithCode(0), "");
#endif
}

// A name lookup cannot be interrupted: a proxy that ends while one is held up (a slow name
// server) does not wait for it, and the lookup, once it ends, finds nothing of the proxy gone.
TEST_F(PageProxyTest, EndingNeverWaitsOnALookup) {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false;
    test_hooks::set_before_name_lookup([&] {
        std::unique_lock lk(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return released; });
    });
    const auto stragglers = runtime::straggler_count();
    {
        auto proxy = PageProxy::start();
        ASSERT_TRUE(proxy) << proxy.error();
        (*proxy)->serve_only(::getpid());
        std::thread client([port = (*proxy)->port()] {
            exchange(port,
                     "GET http://slow.example.test/ HTTP/1.1\r\nHost: slow.example.test\r\n\r\n",
                     std::chrono::seconds(30));
        });
        {
            std::unique_lock lk(mu);
            ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return entered; }));
        }
        auto ended = std::async(std::launch::async, [&] { proxy->reset(); });
        const bool without_waiting =
            ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        EXPECT_TRUE(without_waiting);
        if (without_waiting) EXPECT_EQ(runtime::straggler_count(), stragglers + 1);
        {
            std::lock_guard lk(mu);
            released = true;
        }
        cv.notify_all();
        ended.wait();
        client.join();
    }
    runtime::join_stragglers(std::chrono::seconds(20));
    test_hooks::set_before_name_lookup(nullptr);
}

// The user's SOCKS proxy with a user and password is signed in to with them; without them, or
// with a user name the method cannot carry, it is refused with a reason, never tried blind.
TEST_F(PageProxyTest, SocksCredentialsAreUsed) {
    zv::test::TempDir dir;
    auto tls = zv::test::make_test_tls(dir.path(), "IP:192.0.2.10");
    FakeHttpServer secure(tls);
    secure.on_any(Reply(200, "secure page", "text/plain"));
    zv::test::FakeSocksProxy socks({"user", "p@ss"});
    const std::string at = "127.0.0.1:" + std::to_string(socks.port());
    auto get_through = [&](const std::string& upstream) -> std::string {
        auto proxy = PageProxy::start({upstream, std::nullopt});
        if (!proxy) return "not started: " + proxy.error();
        (*proxy)->serve_only(::getpid());
        HttpClientOptions o;
        o.proxy = "http://127.0.0.1:" + std::to_string((*proxy)->port());
        o.ca_file = tls.ca_file.string();
        auto c = HttpClient::create(o);
        if (!c) return "no client";
        HttpRequest r;
        r.method = "GET";
        // An address the route sends to the proxy (the fake one reaches it on loopback).
        r.url = "https://192.0.2.10:" + std::to_string(secure.port()) + "/s";
        auto resp = (*c)->send(r);
        if (!resp) return "failed";
        auto text = (*resp)->read_text();
        return text ? *text : "unread";
    };
    EXPECT_EQ(get_through("socks5://user:p%40ss@" + at), "secure page");
    EXPECT_EQ(socks.logins(), std::vector<std::string>{"user:p@ss"});
    EXPECT_EQ(get_through("socks5h://user:wrong@" + at), "failed");
    EXPECT_EQ(get_through("socks5://" + at), "failed");
    EXPECT_EQ(socks.targets().size(), 1u);
    EXPECT_EQ(
        get_through("socks5://" + std::string(256, 'u') + ":x@" + at).rfind("not started: ", 0),
        0u);
}

}  // namespace
}  // namespace zv::platform
