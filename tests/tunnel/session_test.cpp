// The relay session against the fake relay and a fake dashboard over loopback: the handshake,
// requests and answers, events, pings, garbage, reconnection with its waits, TLS checks, and a
// stop that ends everything at once.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/known_secrets.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_socks_proxy.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"
#include "tunnel/client.hpp"
#include "tunnel/forward.hpp"

namespace {

using namespace zv::tunnel;
using namespace std::chrono_literals;
using zv::test::FakeHttpServer;
using zv::test::FakeRelay;
using zv::test::RelayFrame;

SessionOptions fast() {
    SessionOptions o;
    o.backoff_first = Millis(100);
    o.backoff_max = Millis(400);
    o.stable_after = Millis(2000);
    o.attempt_timeout = Millis(2000);
    o.forward_limit = Millis(3000);
    o.listener.connect_retry = Millis(100);
    o.listener.reconnect_wait = Millis(100);
    o.jitter_seed = 7;
    return o;
}

bool has_frame(const std::vector<RelayFrame>& frames, const std::string& part) {
    for (const auto& f : frames)
        if (f.text.find(part) != std::string::npos) return true;
    return false;
}

class TunnelSession : public ::testing::Test {
  protected:
    void SetUp() override {
        dashboard.on_handler("POST", "/api/echo",
                             [](const httplib::Request& req, httplib::Response& res) {
                                 res.set_content("got " + req.body, "text/plain");
                             });
        dashboard.on_handler("GET", "/slow", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(300ms);
            res.set_content("slow", "text/plain");
        });
        zv::test::StreamReply s;
        s.chunks = {"data: status|{\"z\":1,\"a\":2}\n"};
        s.end = zv::test::StreamReply::End::Stall;
        dashboard.on_stream("GET", "/api/v1/stream", s);
    }
    void TearDown() override { dashboard.release_stalls(); }

    TunnelClient client(const std::string& relay_url, SessionOptions o = fast()) {
        return TunnelClient({relay_url, dashboard.base_url(), "zv-abc", "t+k/n="}, o);
    }

    zv::test::LogCapture logs;
    FakeHttpServer dashboard;
};

TEST_F(TunnelSession, HandshakeRequestsEventsAndPings) {
    FakeRelay relay;
    TunnelClient c({relay.url() + "//", dashboard.base_url(), "zv-abc", "t+k/n="}, fast());
    auto stop = c.start();
    ASSERT_TRUE(relay.wait_connections(1, 5s));
    EXPECT_EQ(relay.handshake_targets().at(0),
              "/api/v1/tunnel/ws?token=t%2Bk%2Fn%3D&machine_id=zv-abc");

    // The dashboard's event, with its data's keys in order.
    ASSERT_TRUE(relay.wait_frames(
        [](auto& f) {
            return has_frame(
                f, R"({"type":"engine_event","event_type":"status","data":{"a":2,"z":1}})");
        },
        5s));

    // Garbage and unknown kinds are skipped; the next frame is handled.
    relay.send_text("not json");
    relay.send_binary("\xff\xfe");
    relay.send_text(R"({"type":"pong"})");
    relay.send_text(R"({"type":"ping","ts":5})");
    ASSERT_TRUE(relay.wait_frames([](auto& f) { return has_frame(f, R"({"type":"pong"})"); }, 5s));

    // Two requests back to back, the first slow: answered in their order. One comes binary.
    relay.send_text(R"({"type":"http_request","id":"r1","method":"GET","path":"/slow"})");
    relay.send_binary(
        R"({"type":"http_request","id":"r2","method":"POST","path":"/api/echo","body":"aGk="})");
    ASSERT_TRUE(relay.wait_frames([](auto& f) { return has_frame(f, R"("id":"r2")"); }, 5s));
    auto frames = relay.frames();
    int r1 = -1, r2 = -1;
    for (int i = 0; i < static_cast<int>(frames.size()); ++i) {
        if (frames[i].text.find(R"("id":"r1","status":200)") != std::string::npos) r1 = i;
        if (frames[i].text.find(R"("id":"r2","status":200)") != std::string::npos) r2 = i;
    }
    ASSERT_GE(r1, 0);
    ASSERT_GT(r2, r1);
    EXPECT_NE(frames[r2].text.find(base64_encode("got hi")), std::string::npos);

    stop.send(zv::Unit{});
    auto asked = std::chrono::steady_clock::now();
    c.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_TRUE(relay.wait_open(false, 2s));
    EXPECT_EQ(relay.connections(), 1);
    std::string log = logs.text();
    EXPECT_NE(log.find("[Tunnel] Ignored message type"), std::string::npos);
    EXPECT_NE(log.find("[Tunnel] Shutdown signal received, exiting"), std::string::npos);
    EXPECT_EQ(log.find("Give up reconnecting"), std::string::npos);
    // The token never reaches the log.
    EXPECT_EQ(log.find("t%2Bk"), std::string::npos);
    EXPECT_EQ(log.find("t+k/n="), std::string::npos);
}

// The relay is a service out like any other: the dashboard's answers and events reach it with the
// program's key taken out, an answer whose body is no text comes as a 502 saying why, and the
// rest of each goes as it was.
TEST_F(TunnelSession, NothingForTheRelayCarriesTheKey) {
    const std::string key = "sk-RELAYKEY_9b1d3f5a7c2e4h6";
    zv::test::ScopedEnv env("ZORVINTA_API_KEY", key);
    zv::platform::forget_secrets();
    dashboard.on("GET", "/api/v1/sessions",
                 zv::test::Reply(200, R"({"title":"KEPT deploy with )" + key + R"("})"));
    dashboard.on("GET", "/raw",
                 zv::test::Reply(200, std::string("\x89PNG\xff\xfe") + key, "image/png"));
    dashboard.on("GET", "/header",
                 zv::test::Reply(200, "fine", "text/plain", {{"X-Note", "k=" + key}}));
    zv::test::StreamReply events;
    events.chunks = {"data: status|{\"note\":\"EVENT-KEPT " + key + "\"}\n"};
    events.end = zv::test::StreamReply::End::Stall;
    dashboard.on_stream("GET", "/api/v1/stream", events);
    FakeRelay relay;
    auto c = client(relay.url());
    auto stop = c.start();
    ASSERT_TRUE(relay.wait_connections(1, 5s));
    relay.send_text(
        R"({"type":"http_request","id":"a1","method":"GET","path":"/api/v1/sessions"})");
    relay.send_text(R"({"type":"http_request","id":"a2","method":"GET","path":"/raw"})");
    relay.send_text(R"({"type":"http_request","id":"a3","method":"GET","path":"/header"})");
    ASSERT_TRUE(relay.wait_frames(
        [](auto& f) { return has_frame(f, R"("id":"a3")") && has_frame(f, "EVENT-KEPT"); }, 5s));
    stop.send(zv::Unit{});
    c.join();
    std::string answers;
    for (const auto& f : relay.frames()) {
        EXPECT_FALSE(zv::platform::holds_known_secret(f.text)) << f.text;
        EXPECT_EQ(f.text.find(key), std::string::npos) << f.text;
        if (f.text.find(R"("id":"a1")") != std::string::npos) {
            auto msg = decode_tunnel_message(f.text);
            ASSERT_TRUE(msg);
            auto body = base64_decode(*std::get<HttpResponse>(msg->v).body);
            ASSERT_TRUE(body);
            EXPECT_NE(body->find("KEPT deploy with [redacted"), std::string::npos) << *body;
        }
        if (f.text.find(R"("id":"a2")") != std::string::npos)
            EXPECT_NE(f.text.find(R"("status":502)"), std::string::npos) << f.text;
        if (f.text.find(R"("id":"a3")") != std::string::npos)
            EXPECT_NE(f.text.find(R"("status":200)"), std::string::npos) << f.text;
    }
    zv::platform::forget_secrets();
}

TEST_F(TunnelSession, DisconnectAndLostRelayBringANewConnection) {
    FakeRelay relay;
    auto c = client(relay.url());
    auto stop = c.start();
    ASSERT_TRUE(relay.wait_connections(1, 5s));
    relay.send_text(R"({"type":"disconnect","reason":"maintenance"})");
    ASSERT_TRUE(relay.wait_connections(2, 5s));
    EXPECT_TRUE(logs.has("[Tunnel] Server disconnected: maintenance"));

    // The relay goes away and comes back on the same port.
    relay.stop();
    std::this_thread::sleep_for(300ms);
    relay.start();
    ASSERT_TRUE(relay.wait_connections(3, 5s));
    EXPECT_TRUE(logs.has("[Tunnel] Connection failed (retry in "));
    stop.send(zv::Unit{});
    c.join();
}

TEST_F(TunnelSession, AcceptAndCloseRelayIsRetriedOnTheBackOff) {
    FakeRelay relay;
    relay.set_mode(FakeRelay::Mode::AcceptAndClose);
    auto o = fast();
    o.backoff_first = Millis(200);
    o.backoff_max = Millis(800);
    auto c = client(relay.url(), o);
    auto stop = c.start();
    // Decided by the attempts themselves, not by how many fit into a fixed time on this machine.
    auto until = std::chrono::steady_clock::now() + 30s;
    while (relay.attempts() < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    stop.send(zv::Unit{});
    c.join();
    // Waits of at least 100, 200, 400, 400 ms...: a handful of attempts, not a storm.
    EXPECT_GE(relay.attempts(), 3);
    auto times = relay.attempt_times();
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 90ms);
}

TEST_F(TunnelSession, OneListenerAcrossReconnections) {
    // A stream that writes until its reader goes: each stopped listener shows as abandoned.
    zv::test::StreamReply endless;
    endless.end = zv::test::StreamReply::End::Endless;
    endless.delay = Millis(20);
    endless.repeat_chunk = ": keep-alive\n";
    dashboard.on_stream("GET", "/api/v1/stream", endless);
    FakeRelay relay;
    auto c = client(relay.url());
    auto stop = c.start();
    auto streams = [&] {
        int n = 0;
        for (const auto& r : dashboard.requests()) n += r.path == "/api/v1/stream";
        return n;
    };
    auto wait_streams = [&](int n) {
        for (int i = 0; i < 250 && streams() < n; ++i) std::this_thread::sleep_for(20ms);
        return streams() >= n;
    };
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(wait_streams(i));
        relay.close_connection();
        ASSERT_TRUE(relay.wait_connections(i + 1, 5s));
        // The lost connection's stream is gone before the next one's listener reads.
        EXPECT_TRUE(dashboard.wait_abandoned(i, 5s));
    }
    stop.send(zv::Unit{});
    c.join();
    EXPECT_TRUE(dashboard.wait_abandoned(streams(), 5s));
    EXPECT_GE(streams(), 3);
}

TEST_F(TunnelSession, RefusedRelayWaitsGrowAndStopCutsTheWaitShort) {
    // The waits double from 100 ms, each with up to half taken off at random: read from the log,
    // not from a clock.
    {
        FakeRelay relay;
        relay.set_mode(FakeRelay::Mode::Refuse);
        auto o = fast();
        o.backoff_first = Millis(100);
        o.backoff_max = Millis(10'000);
        auto c = client(relay.url(), o);
        auto stop = c.start();
        for (int i = 0; i < 3000 && relay.attempts() < 4; ++i) std::this_thread::sleep_for(20ms);
        ASSERT_GE(relay.attempts(), 4);
        stop.send(zv::Unit{});
        c.join();
        std::vector<double> waits;
        const std::string text = logs.text();
        for (auto at = text.find("(retry in "); at != std::string::npos;
             at = text.find("(retry in ", at + 1))
            waits.push_back(std::stod(text.substr(at + 10)));
        ASSERT_GE(waits.size(), 3u) << text;
        double step = 0.1;
        for (double w : waits) {
            EXPECT_GE(w, step / 2) << text;
            EXPECT_LE(w, step) << text;
            step = std::min(step * 2, 10.0);
        }
    }
    // A wait of at least 30 s ends at once when the tunnel is stopped.
    auto retries = [&] {
        const std::string text = logs.text();
        int n = 0;
        for (auto at = text.find("(retry in "); at != std::string::npos;
             at = text.find("(retry in ", at + 1))
            ++n;
        return n;
    };
    const int before = retries();
    FakeRelay relay;
    relay.set_mode(FakeRelay::Mode::Refuse);
    auto o = fast();
    o.backoff_first = Millis(60'000);
    o.backoff_max = Millis(60'000);
    auto c = client(relay.url(), o);
    auto stop = c.start();
    for (int i = 0; i < 1200 && retries() == before; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(retries(), before + 1) << logs.text();
    auto asked = std::chrono::steady_clock::now();
    stop.send(zv::Unit{});
    c.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
    EXPECT_EQ(relay.attempts(), 1);
    EXPECT_TRUE(logs.has("[Tunnel] Shutdown received during reconnect, exiting"));
    EXPECT_TRUE(logs.has("[Tunnel] Give up reconnecting."));
}

TEST_F(TunnelSession, StopDuringAForwardEndsWithinASecond) {
    FakeRelay relay;
    zv::test::StreamReply never;
    never.content_type = "text/plain";
    never.end = zv::test::StreamReply::End::Stall;
    dashboard.on_stream("GET", "/hang", never);
    auto c = client(relay.url());
    auto stop = c.start();
    ASSERT_TRUE(relay.wait_connections(1, 5s));
    relay.send_text(R"({"type":"http_request","id":"h","method":"GET","path":"/hang"})");
    std::this_thread::sleep_for(300ms);
    auto asked = std::chrono::steady_clock::now();
    stop.close();  // releasing the senders stops it too
    c.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
}

TEST_F(TunnelSession, TlsChecksTheRelaysCertificate) {
    zv::test::TempDir dir;
    auto good = zv::test::make_test_tls(dir.path());
    std::filesystem::create_directory(dir / "other");
    auto wrong_name = zv::test::make_test_tls(dir / "other", "DNS:other.test");
    {
        zv::test::ScopedEnv trust("SSL_CERT_FILE", good.ca_file.string());
        FakeRelay relay(&good);
        auto c = client(relay.url("localhost"));
        auto stop = c.start();
        EXPECT_TRUE(relay.wait_connections(1, 5s)) << logs.text();
        stop.send(zv::Unit{});
    }
    {
        // Not trusted: the system's authorities only.
        zv::test::ScopedEnv trust("SSL_CERT_FILE", std::nullopt);
        FakeRelay relay(&good);
        auto c = client(relay.url());
        auto stop = c.start();
        std::this_thread::sleep_for(500ms);
        stop.send(zv::Unit{});
        c.join();
        EXPECT_EQ(relay.connections(), 0);
    }
    {
        zv::test::ScopedEnv trust("SSL_CERT_FILE", wrong_name.ca_file.string());
        FakeRelay relay(&wrong_name);
        auto c = client(relay.url());
        auto stop = c.start();
        std::this_thread::sleep_for(500ms);
        stop.send(zv::Unit{});
        c.join();
        EXPECT_EQ(relay.connections(), 0);
        EXPECT_TRUE(logs.has("TLS with the relay failed"));
    }
}

// The relay's connection takes the user's proxy as every request does: a tunnel asked of it,
// with the user's login for it; a proxy that refuses is named, without its password, and nothing
// goes around it.
TEST_F(TunnelSession, TheRelayIsReachedThroughTheUsersProxyOnly) {
    zv::test::TempDir dir;
    auto tls = zv::test::make_test_tls(dir.path(), "DNS:relay.test");
    zv::test::ScopedEnv trust("SSL_CERT_FILE", tls.ca_file.string());
    zv::test::FakeSocksProxy proxy;
    const zv::platform::ProxySettings proxies{
        "http://corp:pw-3f9a0c@127.0.0.1:" + std::to_string(proxy.port()), std::nullopt};
    {
        FakeRelay relay(&tls);
        TunnelClient c({relay.url("relay.test"), dashboard.base_url(), "zv-abc", "t+k/n=", proxies},
                       fast());
        auto stop = c.start();
        EXPECT_TRUE(relay.wait_connections(1, 5s)) << logs.text();
        stop.send(zv::Unit{});
        c.join();
        const auto heads = proxy.connect_requests();
        ASSERT_EQ(heads.size(), 1u) << logs.text();
        EXPECT_EQ(heads[0].rfind("CONNECT relay.test:" + std::to_string(relay.port()) + " ", 0), 0u)
            << heads[0];
        EXPECT_NE(heads[0].find("Proxy-Authorization: Basic " + base64_encode("corp:pw-3f9a0c")),
                  std::string::npos)
            << heads[0];
    }
    proxy.refuse_tunnels();
    FakeRelay relay(&tls);
    TunnelClient c({relay.url("relay.test"), dashboard.base_url(), "zv-abc", "t+k/n=", proxies},
                   fast());
    auto stop = c.start();
    std::this_thread::sleep_for(500ms);
    stop.send(zv::Unit{});
    c.join();
    EXPECT_EQ(relay.connections(), 0);
    EXPECT_TRUE(logs.has("the proxy http://127.0.0.1:" + std::to_string(proxy.port()) +
                         " refused the connection to the relay (HTTP/1.1 502 Bad Gateway)"))
        << logs.text();
    EXPECT_FALSE(logs.has("pw-3f9a0c"));

    // A port no connection can have is the address's fault, said as such.
    TunnelClient odd({"wss://relay.test:99999999999999999999/r", dashboard.base_url(), "zv-abc",
                      "t+k/n=", proxies},
                     fast());
    auto odd_stop = odd.start();
    std::this_thread::sleep_for(300ms);
    odd_stop.send(zv::Unit{});
    odd.join();
    EXPECT_TRUE(logs.has("the relay address's port is not one from 1 to 65535")) << logs.text();
}

TEST(TunnelBackoff, WaitsStayWithinTheirSteps) {
    ReconnectBackoff b(Millis(1000), Millis(60'000), 42);
    const long steps[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
    for (int round = 0; round < 2; ++round) {
        for (long step : steps) {
            auto w = b.next_wait().count();
            EXPECT_GE(w, step / 2);
            EXPECT_LE(w, step);
        }
        b.reset();
    }
    EXPECT_EQ(format_wait(Millis(1000)), "1s");
    EXPECT_EQ(format_wait(Millis(1500)), "1.5s");
    EXPECT_EQ(format_wait(Millis(60'000)), "60s");
    EXPECT_EQ(format_wait(Millis(250)), "0.25s");
}

}  // namespace
