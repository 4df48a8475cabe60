// The shared HTTP client against the fake service: replies, streamed bodies, stalls, cut
// connections, cancellation, header injection, redirects and proxies.
#include "platform/http_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "platform/known_secrets.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_socks_proxy.hpp"
#include "support/scoped_env.hpp"

using namespace std::chrono_literals;
using zv::platform::HttpClient;
using zv::platform::HttpClientOptions;
using zv::platform::HttpRequest;
using zv::platform::HttpResponse;
using zv::test::FakeHttpServer;
using zv::test::Reply;
using zv::test::ScopedEnv;
using zv::test::StreamReply;

namespace {

std::shared_ptr<HttpClient> client(HttpClientOptions o = {}) {
    auto c = HttpClient::create(std::move(o));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
    return *c;
}

template <class F>
HttpClientOptions options_with(F f) {
    HttpClientOptions o;
    f(o);
    return o;
}

HttpRequest post(const std::string& url, std::string body = "{}") {
    HttpRequest r;
    r.url = url;
    r.body = std::move(body);
    r.headers = {{"Content-Type", "application/json"}, {"X-Test", "1"}};
    return r;
}

// Reads the body chunk by chunk until it ends; returns the bytes and the last chunk kind.
std::pair<std::string, HttpResponse::ChunkKind> drain(
    HttpResponse& r, std::optional<std::chrono::milliseconds> idle) {
    std::string all;
    for (;;) {
        auto c = r.next_chunk(idle);
        if (c.kind != HttpResponse::ChunkKind::Data) return {all, c.kind};
        all.append(c.data);
    }
}

}  // namespace

TEST(HttpClient, PostsBodyAndHeadersAndReadsReply) {
    FakeHttpServer srv;
    srv.on("POST", "/v1/x", Reply{201, "caf\xC3\xA9 \xFF", "text/plain", {{"Retry-After", "7"}}});
    auto resp = client()->send(post(srv.base_url() + "/v1/x", R"({"a":1})"));
    ASSERT_TRUE(resp.ok()) << resp.error().message;
    EXPECT_EQ((*resp)->status(), 201);
    EXPECT_EQ((*resp)->header("retry-after"), "7");
    auto text = (*resp)->read_text();
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "caf\xC3\xA9 \xEF\xBF\xBD");
    auto rec = srv.last_request();
    EXPECT_EQ(rec.method, "POST");
    EXPECT_EQ(rec.body, R"({"a":1})");
    EXPECT_EQ(rec.header("content-type"), "application/json");
    EXPECT_EQ(rec.header("x-test"), "1");
    EXPECT_FALSE(rec.has_header("expect"));
}

TEST(HttpClient, ABodyWithoutEndIsNotReadWhole) {
    FakeHttpServer srv;
    StreamReply s;
    s.content_type = "application/json";
    s.end = StreamReply::End::Endless;
    s.repeat_chunk = std::string(1 << 20, 'x');
    srv.on_stream("POST", "/endless", s);
    auto resp = client()->send(post(srv.base_url() + "/endless"));
    ASSERT_TRUE(resp.ok());
    auto text = (*resp)->read_text();
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message, "response body exceeded 32 MiB");
}

TEST(HttpClient, StreamedBodyArrivesPieceByPiece) {
    FakeHttpServer srv;
    StreamReply s;
    s.chunks = {"data: a\n\n", "data: b\n\n", "data: c\n\n"};
    s.delay = 20ms;
    srv.on_stream("POST", "/s", s);
    auto req = post(srv.base_url() + "/s");
    req.streamed = true;
    auto resp = client()->send(std::move(req));
    ASSERT_TRUE(resp.ok());
    // The first piece is handed out before the body is complete.
    auto first = (*resp)->next_chunk(5s);
    ASSERT_EQ(first.kind, HttpResponse::ChunkKind::Data);
    std::string got(first.data);
    auto [rest, end] = drain(**resp, 5s);
    EXPECT_EQ(end, HttpResponse::ChunkKind::End);
    EXPECT_EQ(got + rest, "data: a\n\ndata: b\n\ndata: c\n\n");
}

TEST(HttpClient, StallEndsWithIdleTimeoutAndCutEndsWithError) {
    FakeHttpServer srv;
    StreamReply s;
    s.chunks = {"data: x\n\n"};
    s.end = StreamReply::End::Stall;
    srv.on_stream("POST", "/stall", s);
    s.end = StreamReply::End::Cut;
    srv.on_stream("POST", "/cut", s);
    auto c = client();
    auto stalled = c->send(post(srv.base_url() + "/stall"));
    ASSERT_TRUE(stalled.ok());
    auto [b1, k1] = drain(**stalled, 1s);
    EXPECT_EQ(b1, "data: x\n\n");
    EXPECT_EQ(k1, HttpResponse::ChunkKind::Timeout);

    auto cut = c->send(post(srv.base_url() + "/cut"));
    ASSERT_TRUE(cut.ok());
    auto [b2, k2] = drain(**cut, 5s);
    EXPECT_EQ(k2, HttpResponse::ChunkKind::Error);
    srv.release_stalls();
}

TEST(HttpClient, InterruptStopsAnEndlessBody) {
    FakeHttpServer srv;
    StreamReply s;
    s.end = StreamReply::End::Endless;
    s.repeat_chunk = "data: tick\n\n";
    s.delay = 5ms;
    srv.on_stream("POST", "/endless", s);
    auto resp = client()->send(post(srv.base_url() + "/endless"));
    ASSERT_TRUE(resp.ok());
    zv::CancelFlag flag;
    std::jthread canceller([flag] {
        std::this_thread::sleep_for(50ms);
        flag.cancel();
    });
    HttpResponse::ChunkKind kind;
    do {
        kind = (*resp)->next_chunk(5s, [&] { return flag.is_cancelled(); }).kind;
        if (flag.is_cancelled() && kind == HttpResponse::ChunkKind::Data) continue;
    } while (kind == HttpResponse::ChunkKind::Data && !flag.is_cancelled());
    EXPECT_TRUE(flag.is_cancelled());
}

TEST(HttpClient, CancelWhileWaitingForHeaders) {
    FakeHttpServer srv;
    srv.on_handler("POST", "/slow", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(300ms);
        res.status = 200;
    });
    zv::CancelFlag flag;
    flag.cancel();
    auto resp = client()->send(post(srv.base_url() + "/slow"), &flag);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().message, "cancelled");
}

TEST(HttpClient, RefusesLineBreaksInHeadersBeforeSending) {
    FakeHttpServer srv;
    srv.on("POST", "/x", Reply{});
    for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"Authorization", "Bearer k\r\nX-Evil: 1"},
             {"Authorization", "Bearer k\n"},
             {"X-Bad\r\nName", "v"},
             {"Bad:Name", "v"}}) {
        auto req = post(srv.base_url() + "/x");
        req.headers.push_back({name, value});
        auto resp = client()->send(std::move(req));
        ASSERT_FALSE(resp.ok()) << name;
        EXPECT_EQ(resp.error().message.find("Bearer"), std::string::npos);
    }
    EXPECT_EQ(srv.request_count(), 0u);
}

TEST(HttpClient, ConnectionFailureIsAnError) {
    auto resp = client(options_with([](auto& o) {
                    o.connect_timeout = 2s;
                }))->send(post("http://127.0.0.1:1/x"));
    ASSERT_FALSE(resp.ok());
    EXPECT_FALSE(resp.error().message.empty());
}

TEST(HttpClient, RedirectsAreFollowedUnlessTheRequestCarriesSecrets) {
    FakeHttpServer srv;
    srv.on("POST", "/old", Reply{307, "", "text/plain", {{"Location", "/new"}}});
    srv.on("POST", "/new", Reply{200, "moved here", "text/plain"});
    auto c = client();
    auto plain = c->send(post(srv.base_url() + "/old"));
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ((*plain)->status(), 200);
    EXPECT_EQ(*(*plain)->read_text(), "moved here");

    auto secret = post(srv.base_url() + "/old");
    secret.headers.push_back({"x-api-key", "k"});
    secret.secret_header = "x-api-key";
    auto kept = c->send(std::move(secret));
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ((*kept)->status(), 307);
}

// One route per request, decided where it connects: this machine in every form directly, the
// hosts a no-proxy list names (the configured one or the environment's) directly, any other
// through the proxy (the configured one, else the environment's for the request's scheme).
TEST(HttpClient, EachRequestGoesTheWayTheRouteRuleSays) {
    FakeHttpServer target, proxy;
    target.on_any(Reply{200, "direct", "text/plain"});
    proxy.on_any(Reply{200, "via proxy", "text/plain"});
    const auto port = std::to_string(target.port());
    const auto proxy_at = "127.0.0.1:" + std::to_string(proxy.port());
    ScopedEnv e1("http_proxy", std::nullopt), e2("https_proxy", std::nullopt),
        e3("HTTPS_PROXY", std::nullopt), e4("all_proxy", std::nullopt),
        e5("ALL_PROXY", std::nullopt), e6("NO_PROXY", std::nullopt), e7("no_proxy", std::nullopt);
    auto get = [](const std::shared_ptr<HttpClient>& c, const std::string& url) -> std::string {
        HttpRequest r;
        r.method = "GET";
        r.url = url;
        auto sent = c->send(std::move(r));
        if (!sent) return "failed: " + sent.error().message;
        return *(*sent)->read_text();
    };
    const char* local_forms[] = {"127.0.0.1", "localhost", "LOCALHOST",
                                 "127.1",     "0x7f.1",    "[::ffff:127.0.0.1]"};
    auto check = [&](const std::shared_ptr<HttpClient>& c, const std::string& listed) {
        EXPECT_EQ(get(c, "http://site.test:" + port + "/x"), "via proxy");
        EXPECT_EQ(proxy.last_request().target, "http://site.test:" + port + "/x");
        const auto before = proxy.request_count();
        for (std::string local : local_forms)
            EXPECT_EQ(get(c, "http://" + local + ":" + port + "/x"), "direct") << local;
        // A listed name goes directly: it does not resolve here, so the request fails there.
        for (std::string named : {listed, "a." + listed})
            EXPECT_TRUE(get(c, "http://" + named + ":" + port + "/x").starts_with("failed: "))
                << named;
        EXPECT_EQ(proxy.request_count(), before);
    };
    // The proxy as configured, without a scheme (read as http).
    check(client(options_with([&](auto& o) {
              o.proxy = proxy_at;
              o.no_proxy = "named.test";
          })),
          "named.test");
    // None configured: the environment's, with its login, and its NO_PROXY; the configured
    // no-proxy list still counts.
    ScopedEnv env_proxy("http_proxy", "http://corp:env-pass-0123@" + proxy_at);
    ScopedEnv env_all("ALL_PROXY", "http://" + proxy_at);
    ScopedEnv env_no("NO_PROXY", "env-named.test");
    check(client(), "env-named.test");
    check(HttpClient::create_default(), "env-named.test");
    check(client(options_with([](auto& o) { o.no_proxy = "conf-named.test"; })), "conf-named.test");
    EXPECT_EQ(proxy.last_request().header("proxy-authorization"), "Basic Y29ycDplbnYtcGFzcy0wMTIz");
}

// A proxy that refuses or fails is the request's answer, named without its password; nothing goes
// around it. One that cannot be used stops what it would carry, and this machine is still reached.
TEST(HttpClient, AProxyThatRefusesIsTheAnswer) {
    zv::test::FakeSocksProxy refusing;
    refusing.refuse_tunnels();
    auto c = client(options_with([&](auto& o) {
        o.proxy = "http://corp:pw-0123456789@127.0.0.1:" + std::to_string(refusing.port());
    }));
    auto r = c->send(post("https://site.test:8443/x"));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("went through the proxy http://127.0.0.1:" +
                                     std::to_string(refusing.port())),
              std::string::npos)
        << r.error().message;
    EXPECT_EQ(r.error().message.find("pw-0123456789"), std::string::npos);
    EXPECT_EQ(refusing.connect_requests().size(), 1u);
    EXPECT_EQ(c->proxy_for("https://site.test:8443/x"),
              "http://127.0.0.1:" + std::to_string(refusing.port()));
    EXPECT_EQ(c->proxy_for("https://localhost:8443/x"), std::nullopt);
    // Only a plain http:// request, which the proxy reads whole, can be answered by the proxy
    // in its server's place; over https it opens a tunnel, and a SOCKS proxy never answers.
    EXPECT_EQ(c->answering_proxy("https://site.test:8443/x"), std::nullopt);
    EXPECT_EQ(c->answering_proxy("http://site.test/x"),
              "http://127.0.0.1:" + std::to_string(refusing.port()));
    EXPECT_EQ(c->answering_proxy("http://localhost/x"), std::nullopt);
    auto socks = client(options_with([](auto& o) { o.proxy = "socks5h://127.0.0.1:1080"; }));
    EXPECT_EQ(socks->answering_proxy("http://site.test/x"), std::nullopt);
    struct Answer {
        int status;
        const char* body;
        bool proxys;
    } answers[] = {{407, R"({"error":"x"})", true},
                   {403, "blocked", true},
                   {401, "", true},
                   {502, "<html>", true},
                   {403, "\xEF\xBB\xBF {\"e\":1}", false},
                   {500, "\n[1]", false},
                   {404, "not here", false},
                   {429, "slow down", false}};
    for (const auto& a : answers)
        EXPECT_EQ(zv::platform::proxy_answered(a.status, a.body), a.proxys) << a.status << a.body;

    FakeHttpServer local;
    local.on_any(Reply{200, "here", "text/plain"});
    auto broken = client(options_with([](auto& o) { o.proxy = "ftp://corp:hunter2x@corp.test"; }));
    auto refused = broken->send(post("https://site.test/x"));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("cannot be used"), std::string::npos)
        << refused.error().message;
    EXPECT_EQ(refused.error().message.find("hunter2x"), std::string::npos);
    auto here = broken->send(post(local.base_url() + "/x"));
    ASSERT_TRUE(here.ok()) << here.error().message;
    EXPECT_EQ(*(*here)->read_text(), "here");
}

// A login written in an address is for its server: it never crosses a proxy in the clear.
TEST(HttpClient, AnAddressLoginNeverCrossesAProxyInTheClear) {
    FakeHttpServer proxy;
    proxy.on_any(Reply{200, "via proxy", "text/plain"});
    auto c = client(options_with([&](auto& o) { o.proxy = proxy.base_url(); }));
    auto with_login = post("http://me:gateway-pass-0123@gw.test/v1/x");
    with_login.own_userinfo = true;
    auto r = c->send(std::move(with_login));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("name gw.test in no_proxy"), std::string::npos)
        << r.error().message;
    EXPECT_EQ(r.error().message.find("gateway-pass"), std::string::npos);
    EXPECT_EQ(proxy.request_count(), 0u);
    auto plain = c->send(post("http://gw.test/v1/x"));
    ASSERT_TRUE(plain.ok()) << plain.error().message;
    EXPECT_EQ(proxy.request_count(), 1u);
}

// A redirect the library follows keeps its request's route: one that would go another way ends
// the request, naming both.
TEST(HttpClient, AFollowedRedirectKeepsItsRoute) {
    FakeHttpServer local, proxy;
    local.on("POST", "/away",
             Reply{302, "", "text/plain", {{"Location", "http://site.test/elsewhere"}}});
    proxy.on_any(Reply{200, "via proxy", "text/plain"});
    auto c = client(options_with([&](auto& o) { o.proxy = proxy.base_url(); }));
    auto r = c->send(post(local.base_url() + "/away"));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("redirect not followed (to http://site.test/elsewhere)"),
              std::string::npos)
        << r.error().message;
    EXPECT_EQ(proxy.request_count(), 0u);
}

TEST(HttpClient, StatusCodesReadWithTheirStandardPhrase) {
    EXPECT_EQ(zv::platform::http_status_with_reason(404), "404 Not Found");
    EXPECT_EQ(zv::platform::http_status_with_reason(207), "207 Multi-Status");
    EXPECT_EQ(zv::platform::http_status_with_reason(599), "599 <unknown status code>");
    EXPECT_EQ(zv::platform::http_reason_phrase(599), "");
}

TEST(HttpClient, ProxyUrlsAreReadAndRedacted) {
    using zv::platform::normalize_proxy_url;
    using zv::platform::redact_url;
    EXPECT_EQ(*normalize_proxy_url("proxy.local:3128"), "http://proxy.local:3128");
    for (auto ok : {"socks5h://u:p@127.0.0.1:1080", "socks4a://h:1", "socks5://h:1",
                    "https://h:443", "SOCKS5H://h:1"})
        EXPECT_TRUE(normalize_proxy_url(ok).ok()) << ok;
    for (auto bad : {"ftp://h:21", "http://", "http://user:secret@:80"}) {
        auto r = normalize_proxy_url(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message.find("secret"), std::string::npos);
    }
    EXPECT_EQ(redact_url("http://user:pw@proxy:8080/x"), "http://proxy:8080/x");
    EXPECT_EQ(redact_url("socks5h://user@h:1"), "socks5h://h:1");
    EXPECT_EQ(redact_url("u:p@host:1"), "host:1");
    EXPECT_EQ(redact_url("http://host:1/a@b"), "http://host:1/a@b");
}

TEST(HttpClient, SocksProxyResolvesNamesWhereTheSchemeSays) {
    FakeHttpServer target;
    target.on("POST", "/x", Reply(200, "through socks", "text/plain"));
    zv::test::FakeSocksProxy socks;
    // The only names that resolve here are this machine's, which go to a proxy only so.
    zv::platform::test_hooks::proxy_this_machine(true);
    struct Off {
        ~Off() { zv::platform::test_hooks::proxy_this_machine(false); }
    } off;
    const std::string url = "http://localhost:" + std::to_string(target.port()) + "/x";
    for (std::string scheme : {"socks5h", "socks5"}) {
        auto c = client(options_with(
            [&](auto& o) { o.proxy = scheme + "://127.0.0.1:" + std::to_string(socks.port()); }));
        auto resp = c->send(post(url));
        ASSERT_TRUE(resp.ok()) << scheme << ": " << resp.error().message;
        EXPECT_EQ(*(*resp)->read_text(), "through socks");
    }
    auto targets = socks.targets();
    ASSERT_EQ(targets.size(), 2u);
    // socks5h hands the name to the proxy; socks5 resolves it first.
    EXPECT_EQ(targets[0], "localhost:" + std::to_string(target.port()));
    EXPECT_NE(targets[1].rfind("localhost", 0), 0u);
}

// The user's own address with its own login: the login is that request's, so the request is sent
// although the login is a known secret, goes to that server only (no redirect followed), and a
// known secret anywhere else in the address is still refused.
TEST(HttpClient, AnAddresssOwnLoginGoesWithItsRequestOnly) {
    zv::platform::forget_secrets();
    zv::platform::remember_secret("gateway-pass-0123", "base_url credentials");
    FakeHttpServer srv, elsewhere;
    srv.on("POST", "/v1", Reply{200, "answered", "text/plain"});
    srv.on("POST", "/hop",
           Reply{307, "", "text/plain", {{"Location", elsewhere.base_url() + "/"}}});
    elsewhere.on_any(Reply{200, "elsewhere", "text/plain"});
    const std::string at = "http://me:gateway-pass-0123@127.0.0.1:" + std::to_string(srv.port());
    auto c = client();

    auto own = post(at + "/v1");
    own.own_userinfo = true;
    auto sent = c->send(std::move(own));
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    EXPECT_EQ(*(*sent)->read_text(), "answered");
    EXPECT_TRUE(srv.last_request().header("Authorization").starts_with("Basic "));

    auto hop = post(at + "/hop");
    hop.own_userinfo = true;
    auto kept = c->send(std::move(hop));
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ((*kept)->status(), 307);
    EXPECT_EQ(elsewhere.request_count(), 0u);

    // Not marked as its own, or a secret in the rest of the address: withheld.
    auto unmarked = c->send(post(at + "/v1"));
    ASSERT_FALSE(unmarked.ok());
    EXPECT_TRUE(unmarked.error().withheld);
    auto in_path = post(at + "/v1?k=gateway-pass-0123");
    in_path.own_userinfo = true;
    auto refused = c->send(std::move(in_path));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().withheld);
    zv::platform::forget_secrets();
}

// A failure through a proxy names the server the request was for and the proxy, its password
// taken out.
TEST(HttpClient, AFailureThroughAProxyNamesTheHostItWasFor) {
    int port = 0;
    {
        FakeHttpServer closed;
        port = closed.port();
    }
    auto c = client(options_with([&](auto& o) {
        o.proxy = "http://user:hunter2-pass@127.0.0.1:" + std::to_string(port);
        o.connect_timeout = 2s;
    }));
    auto r = c->send(post("https://service.example:8443/v1"));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("the request for service.example:8443 went through the "
                                     "proxy http://127.0.0.1:" +
                                     std::to_string(port)),
              std::string::npos)
        << r.error().message;
    EXPECT_EQ(r.error().message.find("hunter2"), std::string::npos);
}
