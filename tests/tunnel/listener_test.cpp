// The event-stream listener against a fake dashboard: which lines become events, lines split
// across chunks, reconnection, and holding the stream back while the session's channel is full.
#include "tunnel/listener.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace zv::tunnel;
using zv::test::FakeHttpServer;
using zv::test::StreamReply;

// Pins the line grammar of parse_event_line: a case-sensitive "data:" prefix, then a type up to
// the first bar, then JSON. Anything else gives an empty result, whether the bar is absent or the
// JSON does not parse.
TEST(TunnelListenerLines, WhichLinesCarryEvents) {
    struct Case {
        const char* line;
        const char* kind;  // nullptr: no event
        const char* data;
    };
    // In "data:kind |  "text|with bar" " only the first bar splits, so the second stays in the
    // payload. The blank before the bar stays in the type, while the one after "data:" in "data:
    // turn" is dropped. An empty type is still an event, and the byte \xff comes out as U+FFFD.
    const Case cases[] = {
        {R"(data: turn|{"b":1,"a":2})", "turn", R"({"a":2,"b":1})"},
        {"data: turn|{\"a\":1}\r", "turn", R"({"a":1})"},
        {R"(data:kind |  "text|with bar" )", "kind ", R"("text|with bar")"},
        {R"(data:|null)", "", "null"},
        {R"(data:n|42)", "n", "42"},
        {R"(DATA:x|{})", nullptr, nullptr},
        {R"(data: no bar)", nullptr, nullptr},
        {R"(data:x|{not json)", nullptr, nullptr},
        {R"(: comment)", nullptr, nullptr},
        {R"(event: turn)", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"data:x|\"\xff\"", "x", "\"\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) {
        auto ev = parse_event_line(c.line);
        // Leaves the loop body here because ev is empty and the checks below dereference it.
        if (!c.kind) {
            EXPECT_FALSE(ev) << c.line;
            continue;
        }
        ASSERT_TRUE(ev) << c.line;
        EXPECT_EQ(ev->event_type, c.kind);
        // Compares serialised text, so key order matters: {"b":1,"a":2} is expected back as
        // {"a":2,"b":1}.
        EXPECT_EQ(ev->data.dump(), c.data);
    }
}

// Both waits are 100 ms, which the log lines print as "0.1s"; tests below match that text, so
// changing a wait means changing them too.
ListenerOptions fast() {
    ListenerOptions o;
    o.connect_retry = Millis(100);
    o.reconnect_wait = Millis(100);
    return o;
}

TEST(TunnelListener, SplitLinesAndReconnection) {
    FakeHttpServer server;
    StreamReply s;
    // Event "b" starts in the first chunk and gets its payload and line feed from the second, so
    // the listener has to carry an unfinished line over. ":keep" yields no event.
    s.chunks = {"data: a|{\"n\":1}\r\n:keep\r\ndata: b|", "{\"n\":2}\n", "data: c|{\"n\":3}"};
    server.on_stream("GET", "/api/v1/stream", s);
    zv::Channel<TunnelMessage> ch(16);
    zv::CancelFlag stop;
    zv::test::LogCapture logs;
    // The thread holds references to server, ch and stop, so it is declared after them and is
    // destroyed first.
    std::jthread t([&] { run_sse_listener(server.base_url(), ch, stop, fast()); });
    std::vector<std::string> kinds;
    // One connection delivers only "a" and "b", so a count of four needs a second connection.
    while (kinds.size() < 4) {
        auto m = ch.recv_for(std::chrono::seconds(5));
        ASSERT_TRUE(m.value) << "no event";
        kinds.push_back(std::get<EngineEvent>(m.value->v).event_type);
    }
    // "c" had no line feed before the stream ended: it is dropped, and the stream read again.
    EXPECT_EQ(kinds, (std::vector<std::string>{"a", "b", "a", "b"}));
    stop.cancel();
    t.join();
    EXPECT_TRUE(logs.has("[Tunnel] Local SSE connected, forwarding events..."));
    EXPECT_TRUE(logs.has("[Tunnel] SSE stream ended, reconnecting in 0.1s..."));
}

// The stream's address follows the route rule: a dashboard on another host is read through the
// user's proxy.
TEST(TunnelListener, AnotherHostIsReadThroughTheProxy) {
    FakeHttpServer proxy;
    StreamReply s;
    s.chunks = {"data: a|{\"n\":1}\n"};
    // The proxy reads the address whole; which form the server's reader gives as the path is
    // its own business.
    proxy.on_stream("GET", "http://192.0.2.2:9/api/v1/stream", s);
    proxy.on_stream("GET", "/api/v1/stream", s);
    zv::Channel<TunnelMessage> ch(16);
    zv::CancelFlag stop;
    zv::test::LogCapture logs;
    auto o = fast();
    o.proxies.proxy = proxy.base_url();
    std::jthread t([&] { run_sse_listener("http://192.0.2.2:9", ch, stop, o); });
    auto m = ch.recv_for(std::chrono::seconds(5));
    // Stopped and joined before the assertion, which returns from the test at once when it fails.
    stop.cancel();
    t.join();
    ASSERT_TRUE(m.value) << "no event";
    EXPECT_EQ(std::get<EngineEvent>(m.value->v).event_type, "a");
    // A proxied plain HTTP request names the whole address in its request line, not just the path.
    EXPECT_EQ(proxy.last_request().target, "http://192.0.2.2:9/api/v1/stream");
}

// No route is registered, so each attempt is answered with 404 and the listener keeps retrying
// until cancelled.
TEST(TunnelListener, RetriesOnBadStatusAndStopsAtOnce) {
    FakeHttpServer server;
    zv::Channel<TunnelMessage> ch(16);
    zv::CancelFlag stop;
    zv::test::LogCapture logs;
    std::jthread t([&] { run_sse_listener(server.base_url() + "/", ch, stop, fast()); });
    // Waits for the requests it counts, with a bound only a hung listener reaches.
    for (int i = 0; i < 3000 && server.request_count() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(server.request_count(), 3u);
    // The base ends in "/" and the stream path is appended as it is, hence the double slash.
    EXPECT_EQ(server.last_request().path, "//api/v1/stream");
    EXPECT_TRUE(
        logs.has("[Tunnel] SSE endpoint returned status 404 Not Found, retrying in 0.1s..."));
    auto asked = std::chrono::steady_clock::now();
    stop.cancel();
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
}

TEST(TunnelListener, AFullChannelHoldsTheStreamBackAndLosesNothing) {
    FakeHttpServer server;
    StreamReply s;
    for (int i = 0; i < 50; ++i) s.chunks.push_back("data:e|" + std::to_string(i) + "\n");
    // The stream stays open after the last chunk; if it ended, a reconnection would send the
    // numbers again from 0.
    s.end = StreamReply::End::Stall;
    server.on_stream("GET", "/api/v1/stream", s);
    zv::Channel<TunnelMessage> ch(4);
    zv::CancelFlag stop;
    std::jthread t([&] { run_sse_listener(server.base_url(), ch, stop, fast()); });
    // Gives the listener time to fill the four places before anything is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(ch.size(), 4u);
    for (int i = 0; i < 50; ++i) {
        auto m = ch.recv_for(std::chrono::seconds(5));
        ASSERT_TRUE(m.value);
        // The numbers must come back as 0 to 49 in order, so a lost, repeated or swapped event
        // fails here.
        EXPECT_EQ(std::get<EngineEvent>(m.value->v).data, i);
    }
    // Cancelled before the stall is released, so that the end of the stream does not start another
    // connection.
    stop.cancel();
    server.release_stalls();
    t.join();
}

TEST(TunnelListener, ClosedChannelEndsTheListener) {
    FakeHttpServer server;
    StreamReply s;
    s.chunks = {"data:e|1\n"};
    s.end = StreamReply::End::Stall;
    server.on_stream("GET", "/api/v1/stream", s);
    zv::Channel<TunnelMessage> ch(4);
    // Closed before the listener starts, and stop is never cancelled: the join below returns only
    // if the closed channel alone ends the loop.
    ch.close();
    zv::CancelFlag stop;
    zv::test::LogCapture logs;
    std::jthread t([&] { run_sse_listener(server.base_url(), ch, stop, fast()); });
    t.join();
    EXPECT_TRUE(logs.has("[Tunnel] SSE listener stopping (channel closed)"));
    server.release_stalls();
}

TEST(TunnelListener, OverlongLineIsDroppedWithAWarning) {
    FakeHttpServer server;
    StreamReply s;
    // The long line is 6011 bytes with its line feed, and its first chunk of 3010 already exceeds
    // the limit of 1024. The rest, up to the line feed, must be discarded too, so that "small" is
    // read as a line of its own.
    s.chunks = {"data:big|\"" + std::string(3000, 'x'), std::string(3000, 'y') + "\"\n",
                "data:small|1\n"};
    s.end = StreamReply::End::Stall;
    server.on_stream("GET", "/api/v1/stream", s);
    zv::Channel<TunnelMessage> ch(4);
    zv::CancelFlag stop;
    zv::test::LogCapture logs;
    auto o = fast();
    o.max_line = 1024;
    std::jthread t([&] { run_sse_listener(server.base_url(), ch, stop, o); });
    auto m = ch.recv_for(std::chrono::seconds(5));
    ASSERT_TRUE(m.value);
    // The first message received is "small", so nothing of the long line was delivered ahead of
    // it.
    EXPECT_EQ(std::get<EngineEvent>(m.value->v).event_type, "small");
    EXPECT_TRUE(logs.has("dropped"));
    stop.cancel();
    server.release_stalls();
    t.join();
}

}  // namespace
