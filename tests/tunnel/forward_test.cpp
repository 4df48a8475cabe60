// Forwarding relay requests to a fake dashboard over loopback: what reaches it, what comes back,
// and the requests that must never leave this machine's dashboard.
#include "tunnel/forward.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/http_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace zv::tunnel;
using zv::test::FakeHttpServer;
using zv::test::Reply;

std::optional<LocalBase> base_of(const std::string& url) {
    auto r = LocalBase::parse(url);
    if (!r) return std::nullopt;
    return std::move(r.value());
}

std::string decoded(const std::optional<std::string>& body) {
    return body ? base64_decode(*body).value_or("<bad base64>") : "<none>";
}

class TunnelForward : public ::testing::Test {
  protected:
    void SetUp() override {
        server.on_handler("GET", "/echo", echo);
        server.on_handler("POST", "/echo", echo);
        server.on_handler("PUT", "/echo", echo);
        server.on_handler("HEAD", "/echo", echo);
        server.on("GET", "/empty", Reply(204, "", "text/plain"));
        server.on("GET", "/accent", Reply(200, "x", "text/plain", {{"X-Name", "caf\xc3\xa9"}}));
        server.on("GET", "/redirect",
                  Reply(302, "", "text/plain", {{"Location", "http://127.0.0.1:1/"}}));
        base = base_of(server.base_url() + "/");
        client = build_forward_client(Millis(5000));
    }

    static void echo(const httplib::Request& req, httplib::Response& res) {
        std::string out = req.method + " " + req.target + "\n";
        for (const auto& [k, v] : req.headers)
            if (k.rfind("X-", 0) == 0 || k == "Content-Length") out += k + ": " + v + "\n";
        out += "body=" + req.body;
        res.set_content(out, "text/plain");
        res.set_header("X-Multi", "one");
    }

    HttpResponse forward(HttpRequest r) { return forward_request(*client, base, r); }

    FakeHttpServer server;
    std::optional<LocalBase> base;
    std::shared_ptr<zv::platform::HttpClient> client;
};

TEST_F(TunnelForward, ReplaysMethodPathHeadersAndBody) {
    auto r = forward({"7", "post", "/echo?a=1&b=%20",
                      HeaderList{{"X-One", "1"},
                                 {"Host", "evil"},
                                 {"CONNECTION", "close"},
                                 {"Transfer-Encoding", "chunked"},
                                 {"Content-Length", "999"}},
                      base64_encode("hello")});
    EXPECT_EQ(r.id, "7");
    EXPECT_EQ(r.status, 200);
    auto text = decoded(r.body);
    EXPECT_NE(text.find("POST /echo?a=1&b=%20\n"), std::string::npos) << text;
    EXPECT_NE(text.find("X-One: 1"), std::string::npos) << text;
    EXPECT_NE(text.find("Content-Length: 5"), std::string::npos) << text;  // computed, not copied
    EXPECT_NE(text.find("body=hello"), std::string::npos) << text;
    EXPECT_EQ(server.last_request().header("host"), "127.0.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(r.headers);
    bool multi = false;
    for (const auto& [n, v] : *r.headers) multi = multi || (n == "x-multi" && v == "one");
    EXPECT_TRUE(multi);
}

TEST_F(TunnelForward, AnswersOfTheLocalServer) {
    auto empty = forward({"1", "GET", "/empty", std::nullopt, std::nullopt});
    EXPECT_EQ(empty.status, 204);
    EXPECT_TRUE(empty.headers);
    EXPECT_FALSE(empty.body);

    auto head = forward({"2", "HEAD", "/echo", std::nullopt, std::nullopt});
    EXPECT_EQ(head.status, 200);
    EXPECT_FALSE(head.body);

    auto accent = forward({"3", "GET", "/accent", std::nullopt, std::nullopt});
    bool blank = false;
    for (const auto& [n, v] : *accent.headers) blank = blank || (n == "x-name" && v.empty());
    EXPECT_TRUE(blank);

    auto missing = forward({"4", "GET", "/nowhere", std::nullopt, std::nullopt});
    EXPECT_EQ(missing.status, 404);

    // Redirects are handed back, never followed.
    auto moved = forward({"5", "GET", "/redirect", std::nullopt, std::nullopt});
    EXPECT_EQ(moved.status, 302);
}

TEST_F(TunnelForward, RefusedRequestsNeverReachAServer) {
    struct Case {
        HttpRequest req;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {{"a", "TRACE", "/echo", {}, {}}, 501, R"({"error":"unsupported_method"})"},
        {{"b", " GET", "/echo", {}, {}}, 501, R"({"error":"unsupported_method"})"},
        {{"c", "CONNECT", "/echo", {}, {}}, 501, R"({"error":"unsupported_method"})"},
        // A letter that only Unicode upper-cases to an ASCII one is no method.
        {{"c2", "po\u017Ft", "/echo", {}, "aGk="}, 501, R"({"error":"unsupported_method"})"},
        {{"d", "POST", "/echo", {}, "aGk"}, 400, R"({"error":"invalid_body"})"},
        {{"e", "POST", "/echo", {}, "aGl="}, 400, R"({"error":"invalid_body"})"},
        {{"f", "GET", "@evil.example/x", {}, {}}, 502, nullptr},
        {{"g", "GET", "echo", {}, {}}, 502, nullptr},
        {{"h", "GET", "/echo\r\nHost: evil", {}, {}}, 502, nullptr},
        {{"i", "GET", "/\\evil.example/", {}, {}}, 502, nullptr},
        {{"j", "GET", "/echo#frag", {}, {}}, 502, nullptr},
        {{"k", "GET", "", {}, {}}, 502, nullptr},
    };
    zv::test::LogCapture logs;
    for (const auto& c : cases) {
        auto r = forward(c.req);
        EXPECT_EQ(r.id, c.req.id);
        EXPECT_EQ(r.status, c.status) << c.req.path;
        EXPECT_FALSE(r.headers);
        if (c.body) {
            EXPECT_EQ(decoded(r.body), c.body);
        } else {
            EXPECT_EQ(decoded(r.body).rfind(R"({"error":"tunnel_proxy: )", 0), 0u)
                << decoded(r.body);
        }
    }
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_TRUE(logs.has("[Tunnel] HTTP forward error: "));
}

TEST_F(TunnelForward, OddPathsStayOnTheLocalServer) {
    // Whatever the path holds, the request goes to the base's host and port.
    for (const char* path : {"//evil.example/x", "/@evil.example", "/..%2F..", "/a?b=@c#"}) {
        auto r = forward({"x", "GET", path, {}, {}});
        EXPECT_TRUE(r.status == 404 || r.status == 502) << path << " " << r.status;
    }
    // "/..%2F.." is refused before it is sent: a server may read "%2F" as "/".
    EXPECT_EQ(server.request_count(), 2u);
}

// Dot segments, plain or percent-encoded, never take a request out of the base path, nor does an
// encoded slash or backslash that a server would decode before it resolves them.
TEST(TunnelForwardBase, RequestsStayUnderTheBasePath) {
    FakeHttpServer server;
    server.on("GET", "/secret", Reply(200, "secret", "text/plain"));
    server.on("GET", "/base/x", Reply(200, "inside", "text/plain"));
    auto base = base_of(server.base_url() + "/base");
    ASSERT_TRUE(base);
    auto client = build_forward_client(Millis(5000));
    zv::test::LogCapture logs;
    for (const char* path : {"/../secret", "/%2e%2e/secret", "/%2E./secret", "/x/../../secret",
                             "/./../secret", "/x/%2e%2e/%2e%2e/secret?a=1", "/..%2fsecret",
                             "/x/..%2F..%2Fsecret", "/..%5csecret", "/x%5C..%5C..%5Csecret"}) {
        auto r = forward_request(*client, base, {"1", "GET", path, {}, {}});
        EXPECT_EQ(r.status, 502) << path;
    }
    EXPECT_EQ(server.request_count(), 0u);
    for (const char* path : {"/x", "/y/../x", "/./%2e/x/../x"}) {
        auto r = forward_request(*client, base, {"2", "GET", path, {}, {}});
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(decoded(r.body), "inside") << path;
    }
}

TEST(TunnelForwardFailures, NoServerAndCutBodiesGive502) {
    zv::test::LogCapture logs;
    auto client = build_forward_client(Millis(2000));
    auto nowhere = base_of("http://127.0.0.1:1");
    auto r = forward_request(*client, nowhere, {"n", "get", "/", {}, {}});
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(logs.has("[Tunnel] HTTP forward error: "));

    FakeHttpServer server;
    zv::test::StreamReply stalled;
    stalled.content_type = "text/plain";
    stalled.chunks = {"partial"};
    stalled.end = zv::test::StreamReply::End::Stall;
    server.on_stream("GET", "/stall", stalled);
    auto base = base_of(server.base_url());
    auto cut = forward_request(*client, base, {"s", "GET", "/stall", {}, {}});
    server.release_stalls();
    EXPECT_EQ(cut.status, 502);
    EXPECT_FALSE(cut.headers);
}

// The local address is the user's: on this machine it is reached directly whatever proxy is
// set; on another host it goes through the user's proxy, or directly when a no-proxy list names
// it, as every request of the program does.
TEST(TunnelForwardRoute, TheLocalAddressFollowsTheRouteRule) {
    zv::test::LogCapture logs;
    FakeHttpServer proxy, local;
    proxy.on_any(Reply(200, "from the proxy", "text/plain"));
    local.on("GET", "/x", Reply(200, "local", "text/plain"));
    auto through = build_forward_client(Millis(1500), {proxy.base_url(), std::nullopt});
    auto here = forward_request(*through, base_of(local.base_url()), {"1", "GET", "/x", {}, {}});
    EXPECT_EQ(decoded(here.body), "local");
    EXPECT_EQ(proxy.request_count(), 0u);

    const std::string away = "http://192.0.2.2:9";
    auto proxied = forward_request(*through, base_of(away), {"2", "GET", "/x", {}, {}});
    EXPECT_EQ(decoded(proxied.body), "from the proxy");
    ASSERT_EQ(proxy.request_count(), 1u);
    EXPECT_EQ(proxy.last_request().target, away + "/x");

    auto named = build_forward_client(Millis(1500), {proxy.base_url(), "192.0.2.2"});
    auto direct = forward_request(*named, base_of(away), {"3", "GET", "/x", {}, {}});
    EXPECT_EQ(direct.status, 502);
    EXPECT_EQ(proxy.request_count(), 1u);
}

TEST(TunnelBase64, StrictPaddedDecoding) {
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foo"), "Zm9v");
    EXPECT_EQ(base64_encode(R"({"error":"unsupported_method"})").size(), 40u);
    EXPECT_EQ(base64_decode("Zm9vYg=="), "foob");
    EXPECT_EQ(base64_decode(""), "");
    for (const char* bad : {"Zm9vYg", "Zm9vYh==", "Zm9=", "Zm9v====", "Zm-v", "Z===", "Zg=a"})
        EXPECT_FALSE(base64_decode(bad)) << bad;
}

}  // namespace

// A request with a body reaches the local server with the method the relay named, and with no
// content type the relay did not send.
TEST(TunnelForwardMethods, ABodyNeverChangesTheMethodOrAddsAContentType) {
    FakeHttpServer server;
    for (const char* m : {"GET", "DELETE", "OPTIONS", "POST", "PATCH"})
        server.on(m, "/x", Reply(200, "ok", "text/plain"));
    auto base = base_of(server.base_url() + "/");
    auto client = build_forward_client(Millis(5000));
    struct Case {
        const char* method;
        std::optional<std::string> content_type;  // as the relay sent it
    } cases[] = {{"GET", std::nullopt},     {"get", std::nullopt},  {"DELETE", std::nullopt},
                 {"OPTIONS", std::nullopt}, {"POST", std::nullopt}, {"PATCH", "application/json"}};
    for (const auto& c : cases) {
        HeaderList headers;
        if (c.content_type) headers.push_back({"Content-Type", *c.content_type});
        // A header whose name is no token is not sent: a blank after a dropped name would reach
        // the server as a second framing of the body.
        headers.push_back({"Transfer-Encoding ", "chunked"});
        auto r = forward_request(*client, base,
                                 {"1", c.method, "/x", headers, base64_encode("{\"a\":1}")});
        std::string want = c.method;
        for (auto& ch : want) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(r.status, 200) << c.method;
        auto seen = server.last_request();
        EXPECT_EQ(seen.method, want) << c.method;
        // The test server reads no body of a GET or OPTIONS: its length shows it was sent.
        EXPECT_EQ(seen.header("Content-Length"), "7") << c.method;
        if (want != "GET" && want != "OPTIONS") EXPECT_EQ(seen.body, "{\"a\":1}") << c.method;
        EXPECT_EQ(seen.has_header("Content-Type"), c.content_type.has_value()) << c.method;
        if (c.content_type) EXPECT_EQ(seen.header("Content-Type"), *c.content_type);
        EXPECT_FALSE(seen.has_header("Transfer-Encoding ")) << c.method;
        EXPECT_FALSE(seen.has_header("Transfer-Encoding")) << c.method;
    }
}
