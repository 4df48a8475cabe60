// web_fetch against an HTTPS server of ours on 127.0.0.1 (certificate authority made here): the
// URL policy, pages as Markdown, charsets, binary downloads, caps, redirects, proxies, the cache.
#include "tools/web/web_fetch.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "../test_util.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_socks_proxy.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"

namespace zv::tools {
namespace {

using test::err_text;
using test::ok_text;
using test::run;
using zv::test::FakeHttpServer;
using zv::test::Reply;
using zv::test::StreamReply;

std::string fixture(const std::string& name) {
    std::ifstream in(
        std::string(std::getenv("ZV_SOURCE_DIR")) + "/tests/tools/fixtures/web/" + name,
        std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A closed port on loopback: connections to it are refused.
int closed_port() {
    FakeHttpServer s;
    return s.port();
}

class WebFetch : public ::testing::Test {
  protected:
    zv::test::TempDir dir;
    zv::test::TestTls tls = zv::test::make_test_tls(dir.path());
    FakeHttpServer server{tls};
    std::string host = "127.0.0.1:" + std::to_string(server.port());

    WebFetchLimits limits() {
        WebFetchLimits l;
        l.ca_file = tls.ca_file.string();
        l.download_dir = dir / "downloads";
        return l;
    }
    WebFetchTool tool(std::optional<std::string> proxy = std::nullopt) {
        return WebFetchTool(std::move(proxy), limits());
    }
};

TEST_F(WebFetch, NameSchemaAndInputErrors) {
    auto t = tool();
    EXPECT_EQ(t.name(), "web_fetch");
    EXPECT_EQ(t.category(), ToolCategory::ReadOnly);
    EXPECT_EQ(t.input_schema()["required"], nlohmann::json::array({"url"}));
    EXPECT_EQ(t.input_schema()["properties"]["url"]["description"],
              "The URL to fetch. HTTP is auto-upgraded to HTTPS, except for this machine "
              "(localhost, 127.0.0.1, [::1]).");
    std::string long_bad = "ftp://" + std::string(1995, 'a');
    struct Case {
        nlohmann::json args;
        std::string want;
    };
    const Case cases[] = {
        {nlohmann::json::object(), "Invalid input: missing 'url' field"},
        {{{"url", 5}}, "Invalid input: missing 'url' field"},
        {{{"url", long_bad}}, "Invalid input: URL is too long (max 2000 characters)"},
        {{{"url", "HTTP://x.org/"}},
         "Invalid input: unsupported URL scheme in 'HTTP://x.org/'; only http/https allowed"},
        {{{"url", "ftp://x.org/"}},
         "Invalid input: unsupported URL scheme in 'ftp://x.org/'; only http/https allowed"},
        {{{"url", "https://Trojan-Shop.example:8080/x"}},
         "Permission denied: domain 'trojan-shop.example' contains blocked pattern 'trojan'"},
        {{{"url", "https://example.org?q=malware"}},
         "Permission denied: domain 'example.org?q=malware' contains blocked pattern 'malware'"},
        {{{"url", "https://a@b@phishing.example/"}},
         "Permission denied: domain 'phishing.example' contains blocked pattern 'phishing'"},
    };
    for (const auto& c : cases) EXPECT_EQ(err_text(run(t, c.args)), c.want) << c.args.dump();
    // 2000 bytes pass the length check (and then fail elsewhere, not on length).
    std::string exact = "https://" + host + "/" + std::string(2000 - 9 - host.size(), 'a');
    ASSERT_EQ(exact.size(), 2000u);
    EXPECT_EQ(err_text(run(t, {{"url", exact}})).find("too long"), std::string::npos);
}

TEST_F(WebFetch, PageAsMarkdownWithoutUserPartAndCached) {
    server.on("GET", "/article", Reply(200, fixture("article.html"), "text/html; charset=utf-8"));
    auto t = tool();
    std::string display = "https://" + host + "/article";
    auto text = ok_text(run(t, {{"url", "https://user:pw@" + host + "/article"}}));
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.last_request().header("User-Agent"), "Zorvinta/1.0");
    EXPECT_FALSE(server.last_request().has_header("Authorization"));
    EXPECT_TRUE(
        text.starts_with("\u2500\u2500 Content from " + display +
                         " \u2500\u2500\n[Home](/) [About](/about)\n# Tide pools at dawn\n"))
        << text;
    EXPECT_NE(text.find("By **Mira Okafor**"), std::string::npos);
    EXPECT_NE(text.find("- Shoes with grip\n- A bucket"), std::string::npos);
    EXPECT_NE(text.find("> Leave every rock"), std::string::npos);
    EXPECT_EQ(text.find("analytics"), std::string::npos);
    std::string body = text.substr(text.find('\n') + 1);
    body = body.substr(0, body.rfind("\n\u2500\u2500 End ("));
    EXPECT_TRUE(text.ends_with("\u2500\u2500 End (" + std::to_string(body.size()) +
                               " chars) \u2500\u2500"));

    // The same address again is a cache hit.
    EXPECT_EQ(ok_text(run(t, {{"url", display}})), text);
    EXPECT_EQ(server.request_count(), 1u);
}

// Plain HTTP stays plain for this machine only (a dev server, in any form of its address), and
// goes there directly even with a proxy set or named by the environment; any other host is
// upgraded, as the CONNECT the proxy is asked for shows.
TEST_F(WebFetch, HttpStaysPlainOnlyForThisMachine) {
    FakeHttpServer plain;
    plain.on("GET", "/page.html", Reply(200, "<p>local docs</p>", "text/html"));
    const auto port = std::to_string(plain.port());
    zv::test::FakeSocksProxy forward;
    const std::string forward_at = "http://127.0.0.1:" + std::to_string(forward.port());
    zv::test::ScopedEnv env_http("http_proxy", forward_at), env_all("ALL_PROXY", forward_at);
    auto t = tool(forward_at);
    auto from_environment = tool();
    for (std::string h : {"127.0.0.1", "localhost", "LOCALHOST", "127.1", "[::ffff:127.0.0.1]"}) {
        auto from_env =
            ok_text(run(from_environment, {{"url", "http://" + h + ":" + port + "/page.html"}}));
        EXPECT_NE(from_env.find("local docs"), std::string::npos) << h;
        auto text = ok_text(run(t, {{"url", "http://" + h + ":" + port + "/page.html?" + h}}));
        EXPECT_NE(text.find("local docs"), std::string::npos) << h;
        EXPECT_TRUE(text.starts_with("\u2500\u2500 Content from http://" + h)) << text;
    }
    EXPECT_TRUE(forward.connect_requests().empty());
    for (std::string h : {"127.0.0.1.example.test", "localhost.example.test", "10.0.0.1"}) {
        run(t, {{"url", "http://" + h + ":" + port + "/x"}});
        auto heads = forward.connect_requests();
        ASSERT_FALSE(heads.empty()) << h;
        EXPECT_TRUE(heads.back().starts_with("CONNECT " + h + ":" + port)) << heads.back();
    }
}

TEST_F(WebFetch, RealWorldShapes) {
    server.on("GET", "/docs", Reply(200, fixture("docs.html"), "text/html"));
    server.on("GET", "/frames", Reply(200, fixture("frameset.html"), "text/html"));
    server.on("GET", "/latin1", Reply(200, fixture("latin1.html"), "text/html"));
    server.on("GET", "/gbk", Reply(200, fixture("gbk.html"), "text/html; charset=GBK"));
    server.on("GET", "/json", Reply(200, "{\"a\": 1}", "application/json"));
    server.on("GET", "/bad", Reply(200, "ok \xFF\xFE here", ""));
    auto t = tool();
    auto get = [&](const std::string& path) {
        return ok_text(run(t, {{"url", "https://" + host + path}}));
    };
    auto docs = get("/docs");
    EXPECT_NE(
        docs.find("| Key | Default | Meaning |\n| --- | --- | --- |\n| timeout | 30 | Seconds "
                  "per request |\n| retries | 3 |  |"),
        std::string::npos)
        << docs;
    EXPECT_NE(docs.find("```toml\n[net]\ntimeout = 10\n```"), std::string::npos) << docs;
    EXPECT_NE(docs.find("Run `tool --check` to validate."), std::string::npos) << docs;
    EXPECT_NE(get("/frames").find("Legacy manual Your browser does not support frames."),
              std::string::npos);
    EXPECT_NE(get("/latin1").find("Caf\u00e9 cr\u00e8me \u00e0 la fa\u00e7on de No\u00ebl"),
              std::string::npos);
    EXPECT_NE(get("/gbk").find("\u4f60\u597d\uff0c\u4e16\u754c"), std::string::npos);
    EXPECT_NE(get("/json").find("{\"a\": 1}"), std::string::npos);
    EXPECT_NE(get("/bad").find("ok \uFFFD\uFFFD here"), std::string::npos);
}

TEST_F(WebFetch, BinaryAnswersGoToPrivateFiles) {
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(5000, '\0');
    server.on("GET", "/img", Reply(200, png, "IMAGE/PNG; charset=x"));
    server.on("GET", "/svg", Reply(200, "<svg/>", "image/svg+xml"));
    server.on("GET", "/mp3", Reply(200, "ID3", "audio/mpeg"));
    auto t = tool();
    auto text = ok_text(run(t, {{"url", "https://" + host + "/img"}}));
    auto saved = text.substr(text.find("Saved to: ") + 10);
    saved = saved.substr(0, saved.find('\n'));
    EXPECT_EQ(
        text,
        "\u2500\u2500 Binary content from https://" + host +
            "/img \u2500\u2500\nType: image/png; charset=x\nSize: 5008 bytes\nSaved to: " + saved +
            "\nUse read_file or other tools to process this file.\n\u2500\u2500 End \u2500\u2500");
    EXPECT_EQ(zv::test::read_file(saved), png);
    EXPECT_TRUE(std::filesystem::path(saved).filename().string().starts_with(
        "zvt-fetch-" + std::to_string(::getpid()) + "_"));
    EXPECT_TRUE(saved.ends_with(".png"));
    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(ok_text(run(t, {{"url", "https://" + host + "/svg"}})).find(".svg\n") !=
                std::string::npos);
    EXPECT_TRUE(ok_text(run(t, {{"url", "https://" + host + "/mp3"}})).find(".bin\n") !=
                std::string::npos);

    // A day-old download is removed when the next one is saved.
    auto old = dir / "downloads" / "zvt-fetch-1_1.bin";
    std::ofstream(old) << "old";
    std::filesystem::last_write_time(
        old, std::filesystem::file_time_type::clock::now() - std::chrono::hours(25));
    server.on("GET", "/img2", Reply(200, png, "image/png"));
    ok_text(run(t, {{"url", "https://" + host + "/img2"}}));
    EXPECT_FALSE(std::filesystem::exists(old));
}

TEST_F(WebFetch, CapsOnBodies) {
    auto l = limits();
    l.text_bytes = 64 * 1024;
    l.binary_bytes = 64 * 1024;
    WebFetchTool t(std::nullopt, l);
    server.on("GET", "/declared", Reply(200, std::string(64 * 1024 + 1, 'a'), "text/plain"));
    EXPECT_EQ(err_text(run(t, {{"url", "https://" + host + "/declared"}})),
              "Execution error: response too large (65537 bytes, max 65536)");
    StreamReply endless;
    endless.content_type = "text/html";
    endless.end = StreamReply::End::Endless;
    endless.repeat_chunk = std::string(8192, 'x');
    server.on_stream("GET", "/endless", endless);
    EXPECT_EQ(err_text(run(t, {{"url", "https://" + host + "/endless"}})),
              "Execution error: response too large (more than 65536 bytes, max 65536)");
    endless.content_type = "application/octet-stream";
    server.on_stream("GET", "/endless-bin", endless);
    auto e = err_text(run(t, {{"url", "https://" + host + "/endless-bin"}}));
    EXPECT_EQ(e, "Execution error: failed to read binary response body: larger than 65536 bytes");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "downloads"));
}

TEST_F(WebFetch, StatusRedirectsAndTimeouts) {
    server.on("GET", "/gone", Reply(404, "no", "text/plain"));
    server.on("GET", "/odd", Reply(599, "no", "text/plain"));
    server.on("GET", "/hop", Reply(302, "", "text/plain", {{"Location", "/article"}}));
    server.on("GET", "/article", Reply(200, "<p>landed</p>", "text/html"));
    server.on(
        "GET", "/away",
        Reply(301, "", "text/plain",
              {{"Location", "https://localhost:" + std::to_string(server.port()) + "/article"}}));
    server.on("GET", "/loop", Reply(302, "", "text/plain", {{"Location", "/loop"}}));
    // The same host and port by another scheme is the same server: followed (this server speaks
    // only TLS, so the plain request then fails to be answered, not to be made).
    const std::string port = std::to_string(server.port());
    server.on("GET", "/down",
              Reply(302, "", "text/plain", {{"Location", "http://127.0.0.1:" + port + "/x"}}));
    const std::string other_port = "https://127.0.0.1:" + std::to_string(closed_port()) + "/x";
    server.on("GET", "/port", Reply(302, "", "text/plain", {{"Location", other_port}}));
    StreamReply slow;
    slow.content_type = "text/html";
    slow.chunks = {"<p>start"};
    slow.end = StreamReply::End::Stall;
    server.on_stream("GET", "/slow", slow);
    auto t = tool();
    std::string base = "https://" + host;
    EXPECT_EQ(err_text(run(t, {{"url", base + "/gone"}})),
              "Execution error: HTTP 404 Not Found from " + base + "/gone");
    EXPECT_EQ(err_text(run(t, {{"url", base + "/odd"}})),
              "Execution error: HTTP 599 <unknown status code> from " + base + "/odd");
    EXPECT_NE(ok_text(run(t, {{"url", base + "/hop"}})).find("landed"), std::string::npos);
    auto away = err_text(run(t, {{"url", base + "/away"}}));
    EXPECT_EQ(away,
              "Execution error: HTTP request failed (no proxy (direct)): error following "
              "redirect for url (" +
                  base + "/away): cross-origin redirect denied (to https://localhost:" + port +
                  "/article)");
    auto down = err_text(run(t, {{"url", base + "/down"}}));
    EXPECT_TRUE(down.find("error sending request for url (http://127.0.0.1:" + port + "/x)") !=
                std::string::npos)
        << down;
    EXPECT_EQ(err_text(run(t, {{"url", base + "/port"}})),
              "Execution error: HTTP request failed (no proxy (direct)): error following "
              "redirect for url (" +
                  base + "/port): cross-origin redirect denied (to " + other_port + ")");
    EXPECT_NE(err_text(run(t, {{"url", base + "/loop"}})).find("error following redirect"),
              std::string::npos);

    auto l = limits();
    l.request_timeout = std::chrono::milliseconds(700);
    WebFetchTool quick(std::nullopt, l);
    auto started = std::chrono::steady_clock::now();
    auto slow_err = err_text(run(quick, {{"url", base + "/slow"}}));
    EXPECT_NE(slow_err.find("failed to read response body"), std::string::npos) << slow_err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    server.release_stalls();

    auto refused =
        err_text(run(t, {{"url", "https://127.0.0.1:" + std::to_string(closed_port()) + "/"}}));
    EXPECT_TRUE(
        refused.starts_with("Execution error: HTTP request failed (no proxy (direct)): error "
                            "sending request for url (https://127.0.0.1:"))
        << refused;
}

// The time-out bounds the whole attempt: a chain of slow same-host redirects ends with it.
TEST_F(WebFetch, SlowRedirectChainEndsWithTheTimeout) {
    server.on_handler("GET", "/chain", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        res.status = 302;
        res.set_header("Location", "/chain");
    });
    auto l = limits();
    l.request_timeout = std::chrono::milliseconds(700);
    WebFetchTool quick(std::nullopt, l);
    auto started = std::chrono::steady_clock::now();
    auto e = err_text(run(quick, {{"url", "https://" + host + "/chain"}}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << e;
    EXPECT_TRUE(
        e.starts_with("Execution error: HTTP request failed (no proxy (direct)): error "
                      "sending request for url (https://" +
                      host + "/chain)"))
        << e;
    EXPECT_LT(server.request_count(), 5u);
}

TEST_F(WebFetch, AbandonedCallEndsPromptly) {
    StreamReply stall;
    stall.content_type = "text/html";
    stall.chunks = {"<p>x"};
    stall.end = StreamReply::End::Stall;
    server.on_stream("GET", "/stall", stall);
    auto t = tool();
    CancelFlag cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel.cancel();
    });
    auto started = std::chrono::steady_clock::now();
    auto r = t.execute({{"url", "https://" + host + "/stall"}}, cancel);
    canceller.join();
    EXPECT_FALSE(r.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    server.release_stalls();
}

// Requests go through the user's proxy but to the hosts no_proxy names (the configured list, or
// the environment's); a proxy that refuses or cannot be reached is the answer, named without its
// password, and nothing goes around it.
TEST_F(WebFetch, ProxiesCarryWhatTheRouteRuleSaysAndNothingGoesAroundThem) {
    // A server the proxies reach by name (the fake proxies connect every name to loopback).
    zv::test::TempDir far_dir;
    auto far_tls = zv::test::make_test_tls(far_dir.path(), "DNS:far.test");
    FakeHttpServer far{far_tls};
    const std::string at = "far.test:" + std::to_string(far.port());
    far.on("GET", "/p", Reply(200, "<p>through</p>", "text/html"));
    far.on("GET", "/away",
           Reply(301, "", "text/plain",
                 {{"Location", "https://other.test:" + std::to_string(far.port()) + "/p"}}));
    std::string url = "https://" + at + "/p";
    auto via = [&](std::optional<std::string> proxy, std::optional<std::string> no_proxy = {}) {
        auto l = limits();
        l.ca_file = far_tls.ca_file.string();
        return WebFetchTool(std::move(proxy), l, std::move(no_proxy));
    };
    zv::test::ScopedEnv a("NO_PROXY", std::nullopt), b("no_proxy", std::nullopt);
    {
        zv::test::FakeSocksProxy socks;
        auto t = via("  socks5h://127.0.0.1:" + std::to_string(socks.port()) + " ");
        EXPECT_NE(ok_text(run(t, {{"url", url}})).find("through"), std::string::npos);
        EXPECT_EQ(socks.targets(), std::vector<std::string>{at});
    }
    {
        zv::test::FakeSocksProxy forward;
        auto t = via("http://user:s3cret@127.0.0.1:" + std::to_string(forward.port()));
        EXPECT_NE(ok_text(run(t, {{"url", url}})).find("through"), std::string::npos);
        ASSERT_EQ(forward.connect_requests().size(), 1u);
        auto e = err_text(run(t, {{"url", "https://" + at + "/away"}}));
        EXPECT_NE(e.find("(proxy: http://127.0.0.1:" + std::to_string(forward.port()) + ")"),
                  std::string::npos)
            << e;
        EXPECT_EQ(e.find("s3cret"), std::string::npos);
    }
    {
        // A proxy whose policy refuses the tunnel, and one that cannot be reached: each is the
        // call's answer; no second attempt goes directly.
        zv::test::FakeSocksProxy refusing;
        refusing.refuse_tunnels();
        for (int port : {refusing.port(), closed_port()}) {
            auto t = via("http://user:s3cret@127.0.0.1:" + std::to_string(port));
            const auto before = far.request_count();
            auto e = err_text(run(t, {{"url", url + "?refused"}}));
            EXPECT_NE(e.find("HTTP request failed (proxy: http://127.0.0.1:" +
                             std::to_string(port) + ")"),
                      std::string::npos)
                << e;
            EXPECT_EQ(e.find("no proxy (direct)"), std::string::npos) << e;
            EXPECT_EQ(e.find("s3cret"), std::string::npos) << e;
            EXPECT_EQ(far.request_count(), before);
        }
        EXPECT_EQ(refusing.connect_requests().size(), 1u);
    }
    {
        // The configured no_proxy, then the environment's (NO_PROXY empty, no_proxy set), send
        // far.test directly: it does not resolve here, and the proxy is asked nothing.
        zv::test::FakeSocksProxy socks;
        const std::string socks_at = "socks5h://127.0.0.1:" + std::to_string(socks.port());
        auto e = err_text(run(via(socks_at, std::string(" far.test ")), {{"url", url + "?c"}}));
        EXPECT_NE(e.find("(no proxy (direct))"), std::string::npos) << e;
        zv::test::ScopedEnv empty("NO_PROXY", ""), lower("no_proxy", "far.test");
        e = err_text(run(via(socks_at), {{"url", url + "?e"}}));
        EXPECT_NE(e.find("(no proxy (direct))"), std::string::npos) << e;
        EXPECT_TRUE(socks.targets().empty());
    }
    {
        auto t = tool("   ");
        auto e =
            err_text(run(t, {{"url", "https://127.0.0.1:" + std::to_string(closed_port()) + "/"}}));
        EXPECT_NE(e.find("(no proxy (direct))"), std::string::npos);
        auto bad = via("ftp://proxy.example:21");
        EXPECT_TRUE(err_text(run(bad, {{"url", url + "?x"}}))
                        .starts_with("Execution error: invalid HTTP proxy URL: "));
    }
}

TEST_F(WebFetch, CacheKeepsTheHundredMostRecentlyUsed) {
    for (int i = 0; i <= 100; ++i)
        server.on("GET", "/n/" + std::to_string(i), Reply(200, "<p>n</p>", "text/html"));
    auto t = tool();
    auto get = [&](int i) {
        ok_text(run(t, {{"url", "https://" + host + "/n/" + std::to_string(i)}}));
    };
    for (int i = 0; i < 100; ++i) get(i);
    get(0);    // now the most recently used
    get(100);  // evicts 1
    auto before = server.request_count();
    get(0);
    EXPECT_EQ(server.request_count(), before);
    get(1);
    EXPECT_EQ(server.request_count(), before + 1);
}

TEST(WebText, CharsetDecoding) {
    EXPECT_EQ(decode_web_text("caf\xe9", "text/html; charset=ISO-8859-1"), "caf\u00e9");
    EXPECT_EQ(decode_web_text("<meta charset=\"windows-1252\">\x93q\x94", ""),
              "<meta charset=\"windows-1252\">\u201cq\u201d");
    EXPECT_EQ(decode_web_text("a\xff", "text/html; charset=no-such-charset"), "a\uFFFD");
    EXPECT_EQ(decode_web_text("\xc4\xe3\xff", "text/plain; charset=gbk"), "\u4f60\uFFFD");
}

}  // namespace
}  // namespace zv::tools

namespace zv::tools {
namespace {

// A redirect is judged by the reader that connects: a page at A names an address that a browser
// and the HTTP library part differently, or that reaches B; B logs every request, and none may
// come. Those that stay on A are followed to exactly A.
TEST(WebFetchRedirects, GoOnlyToTheServerJudged) {
    FakeHttpServer a, b;
    b.on_any(Reply(200, "<p>B's secret page</p>", "text/html"));
    const std::string ap = std::to_string(a.port()), bp = std::to_string(b.port());
    struct Case {
        std::string location;
        bool followed;  // to A; otherwise refused
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + ap + "\\@127.0.0.1:" + bp + "/secret", false},
        {"http://127.0.0.1:" + ap + "@127.0.0.1:" + bp + "/secret", false},
        {"http://user:pw@127.0.0.1:" + bp + "/secret", false},
        {"//127.0.0.1:" + bp + "/secret", false},
        {"\\\\127.0.0.1:" + bp + "/secret", false},
        {"/\\127.0.0.1:" + bp + "/secret", false},
        {"http:\\\\127.0.0.1:" + bp + "/secret", false},
        {"http://127.0.0.1%3a" + bp + "/secret", false},
        {"http://127.0.0.1:" + bp + "#@127.0.0.1:" + ap + "/", false},
        {"http://127.0.0.1:" + bp + "%2f@127.0.0.1:" + ap + "/", true},
        {"http://127.0.0.1:" + ap + "?@127.0.0.1:" + bp + "/", true},
        {"/landed", true},
        {"HTTP://127.0.0.1:" + ap + "/landed", true},
        {"http://127.1:" + ap + "/landed", true},
        {"http://127.0.0.1:0" + ap + "/landed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        a.on("GET", "/start", Reply(302, "", "text/plain", {{"Location", c.location}}));
        a.on_any(Reply(200, "<p>A's page</p>", "text/html"));
        WebFetchTool t(std::nullopt, WebFetchLimits{});
        const auto before = a.request_count();
        auto r = run(t, {{"url", "http://127.0.0.1:" + ap + "/start"}});
        EXPECT_EQ(b.request_count(), 0u);
        if (c.followed) {
            EXPECT_NE(ok_text(r).find("A's page"), std::string::npos);
            EXPECT_EQ(a.request_count(), before + 2);
        } else {
            EXPECT_NE(err_text(r).find("error following redirect"), std::string::npos);
            EXPECT_EQ(a.request_count(), before + 1);
        }
    }
    // An address the two readers part differently is refused before any request, and the
    // call's card names the whole of what it would have read.
    WebFetchTool t(std::nullopt, WebFetchLimits{});
    const std::string two = "http://127.0.0.1:" + ap + "\\@127.0.0.1:" + bp + "/secret";
    EXPECT_NE(err_text(run(t, {{"url", two}})).find("reads as two different servers"),
              std::string::npos);
    EXPECT_EQ(t.effect({{"url", two}}).hosts,
              std::vector<std::string>{"127.0.0.1:" + ap + "\\@127.0.0.1:" + bp});
    EXPECT_EQ(t.effect({{"url", "http://127.1:" + bp + "/"}}).hosts,
              std::vector<std::string>{"127.0.0.1:" + bp});
    EXPECT_EQ(b.request_count(), 0u);
}

}  // namespace
}  // namespace zv::tools
