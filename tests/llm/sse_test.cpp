// Server-sent-event framing (at every chunk boundary) and the reader thread over a real
// streamed response: end of body, idle time-out, cut connection, cancellation, early drop.
#include "llm/sse.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/http_client.hpp"
#include "support/fake_http_server.hpp"

using namespace zv::llm;
using namespace std::chrono_literals;
using zv::test::FakeHttpServer;
using zv::test::StreamReply;

namespace {

// Builds the item expected for an event with no name. The kind tells it apart from a named event
// whose name is empty: "data: 1" gives data("1"), while an empty "event: " line before it gives
// event("", "1").
SseItem data(std::string d) {
    return {SseItem::Kind::Data, "", std::move(d)};
}
SseItem event(std::string e, std::string d) {
    return {SseItem::Kind::Event, std::move(e), std::move(d)};
}
// The end marker carries neither name nor data, so a name set before [DONE] is expected to vanish:
// it shows neither here nor on the event after it.
SseItem done() {
    return {SseItem::Kind::Done, "", ""};
}

// Feeds one parser the body split at `cuts`, then finishes it, and returns all it emitted. The
// cuts are offsets from the start of the body and must ascend, since each piece's length is the
// cut minus the one before: {3, 5} gives bytes 0-2, 3-4 and the rest.
std::vector<SseItem> parse_in_pieces(std::string_view body, std::vector<std::size_t> cuts) {
    SseParser p;
    std::vector<SseItem> out;
    // Returning true tells the parser to go on, so no piece is left out because of the receiver.
    auto emit = [&](SseItem&& i) {
        out.push_back(std::move(i));
        return true;
    };
    std::size_t at = 0;
    for (auto c : cuts) {
        p.feed(body.substr(at, c - at), emit);
        at = c;
    }
    p.feed(body.substr(at), emit);
    // Without this, data whose blank line never came would stay in the parser: "data: x\n" is
    // dispatched only here, while a last line with no newline is dropped.
    p.finish(emit);
    return out;
}

}  // namespace

TEST(SseParser, FramesEventsAtEveryChunkBoundary) {
    struct Case {
        std::string name, body;
        std::vector<SseItem> items;
    };
    // The expectations pin a strict reading of fields: the space after the colon is required, so
    // "data:[DONE]" yields nothing and "event:x" names nothing, and just one space is removed. A
    // blank line with no data before it sends nothing but keeps the name for the next event.
    const std::vector<Case> cases = {
        {"named and unnamed", "event: a\ndata: 1\n\ndata: 2\n\n", {event("a", "1"), data("2")}},
        {"crlf", "event: a\r\ndata: 1\r\n\r\ndata: 2\r\n\r\n", {event("a", "1"), data("2")}},
        {"data lines join without separator", "data: ab\ndata: cd\n\n", {data("abcd")}},
        {"done even after a name",
         "event: x\ndata: [DONE]\n\ndata: after\n\n",
         {done(), data("after")}},
        {"done needs the blank", "data:[DONE]\n\n", {}},
        {"name without data waits for the next event",
         "event: a\n\ndata: 1\n\n",
         {event("a", "1")}},
        {"empty name", "event: \ndata: 1\n\n", {event("", "1")}},
        {"empty data dispatches nothing", "data: \n\n", {}},
        {"comments and other fields ignored",
         ": hi\nid: 7\nretry: 5\nevent:x\ndata: v\n\n",
         {data("v")}},
        {"extra blanks kept", "data:  two\n\n", {data(" two")}},
        {"lone CR does not end a line", "data: a\rb\n\n", {data("a\rb")}},
        {"pending data dispatched at the end", "data: x\n", {data("x")}},
        {"unfinished last line dropped", "data: x\n\ndata: y", {data("x")}},
        {"multi-byte text",
         "data: caf\xC3\xA9 \xF0\x9F\x98\x80\n\n",
         {data("caf\xC3\xA9 \xF0\x9F\x98\x80")}},
        {"invalid UTF-8 replaced", "data: a\xFF\n\n", {data("a\xEF\xBF\xBD")}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_in_pieces(c.body, {}), c.items) << c.name;
        // Every single cut (inside lines, inside characters, between CR and LF) and byte by byte.
        for (std::size_t cut = 1; cut < c.body.size(); ++cut)
            EXPECT_EQ(parse_in_pieces(c.body, {cut}), c.items) << c.name << " cut at " << cut;
        // Cuts at 1 up to size - 1 make every piece one byte long, so the parser has to carry its
        // state across every boundary in the same run, not just across one.
        std::vector<std::size_t> all;
        for (std::size_t i = 1; i < c.body.size(); ++i) all.push_back(i);
        EXPECT_EQ(parse_in_pieces(c.body, all), c.items) << c.name << " byte by byte";
    }
}

namespace {

// Sends the request and hands the response to a new reader. The local client goes out of scope on
// return, while the reader goes on using the response.
std::unique_ptr<SseReader> reader_for(FakeHttpServer& srv, const std::string& path,
                                      zv::CancelFlag cancel, std::chrono::milliseconds idle) {
    auto client = *zv::platform::HttpClient::create({});
    zv::platform::HttpRequest req;
    req.url = srv.base_url() + path;
    // A streamed response is handed over before its body is complete; the stalled and endless
    // replies below have no end to wait for.
    req.streamed = true;
    auto resp = client->send(std::move(req));
    EXPECT_TRUE(resp.ok());
    return spawn_sse_reader(std::move(resp).value(), cancel, idle);
}

// Reads until the channel is closed, which recv() shows by an empty result. An error is an item
// like the others and is kept, so tests can check that it comes last. On an endless stream this
// returns only if something else stops the reader.
std::vector<SseChannelItem> drain(SseReader& r) {
    std::vector<SseChannelItem> out;
    while (auto item = r.recv()) out.push_back(std::move(*item));
    return out;
}

}  // namespace

TEST(SseReader, DeliversEventsUntilTheBodyEnds) {
    FakeHttpServer srv;
    StreamReply s;
    // The chunks break inside the word "data" twice, and the last event has no blank line, so it
    // arrives only because the end of the body flushes it.
    s.chunks = {"event: a\nda", "ta: 1\n\nda", "ta: [DONE]\n\n", "data: tail\n"};
    srv.on_stream("POST", "/s", s);
    auto items = drain(*reader_for(srv, "/s", {}, 5s));
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].value(), event("a", "1"));
    EXPECT_EQ(items[1].value(), done());
    EXPECT_EQ(items[2].value(), data("tail"));
}

TEST(SseReader, IdleTimeoutEndsWithPendingDataThenAnError) {
    FakeHttpServer srv;
    StreamReply s;
    // The first event is complete. The second has its full line but no blank line, so it is still
    // pending when the silence passes the one-second limit, and it must come out before the error.
    s.chunks = {"data: 1\n\ndata: partial\n"};
    s.end = StreamReply::End::Stall;
    srv.on_stream("POST", "/s", s);
    auto items = drain(*reader_for(srv, "/s", {}, 1s));
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].value(), data("1"));
    EXPECT_EQ(items[1].value(), data("partial"));
    ASSERT_FALSE(items[2].ok());
    EXPECT_EQ(items[2].error().kind, LlmError::Kind::UnexpectedEnd);
    srv.release_stalls();
}

TEST(SseReader, CutConnectionEndsWithHttpError) {
    FakeHttpServer srv;
    StreamReply s;
    // "lost" has no newline, so it is an unfinished line and is dropped. Only the first event and
    // the error remain.
    s.chunks = {"data: 1\n\ndata: lost"};
    s.end = StreamReply::End::Cut;
    srv.on_stream("POST", "/s", s);
    auto items = drain(*reader_for(srv, "/s", {}, 5s));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].value(), data("1"));
    ASSERT_FALSE(items[1].ok());
    // A broken transfer is told apart from silence, which gives UnexpectedEnd in the test above.
    EXPECT_EQ(items[1].error().kind, LlmError::Kind::Http);
}

TEST(SseReader, CancellationEndsAnEndlessStream) {
    FakeHttpServer srv;
    StreamReply s;
    s.end = StreamReply::End::Endless;
    s.repeat_chunk = "data: tick\n\n";
    s.delay = 5ms;
    srv.on_stream("POST", "/s", s);
    zv::CancelFlag cancel;
    auto reader = reader_for(srv, "/s", cancel, 5s);
    auto first = reader->recv();
    ASSERT_TRUE(first && first->ok());
    cancel.cancel();
    // Any number of ticks may still come between the cancel and the error, so the loop keeps only
    // the last item and the count is not checked.
    std::optional<SseChannelItem> last;
    while (auto item = reader->recv()) last = std::move(item);
    ASSERT_TRUE(last);
    ASSERT_FALSE(last->ok());
    EXPECT_EQ(last->error().kind, LlmError::Kind::Cancelled);
}

TEST(SseReader, CancellationReachesASilentService) {
    FakeHttpServer srv;
    StreamReply s;
    s.end = StreamReply::End::Stall;
    srv.on_stream("POST", "/s", s);
    zv::CancelFlag cancel;
    // With no byte arriving, the cancel itself has to end the wait. The 60 s idle limit is far
    // off, and would give UnexpectedEnd instead of Cancelled.
    auto reader = reader_for(srv, "/s", cancel, 60s);
    // The flag is captured by copy, and cancelling the copy must reach the reader, so copies share
    // one state. The jthread joins by itself when the test ends.
    std::jthread t([cancel] {
        std::this_thread::sleep_for(30ms);
        cancel.cancel();
    });
    auto items = drain(*reader);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].error().kind, LlmError::Kind::Cancelled);
    srv.release_stalls();
}

TEST(SseReader, DroppingTheReaderStopsTheTransfer) {
    FakeHttpServer srv;
    StreamReply s;
    s.end = StreamReply::End::Endless;
    s.repeat_chunk = "data: tick\n\n";
    s.delay = 2ms;
    srv.on_stream("POST", "/s", s);
    {
        // The first item shows that the transfer is running. The reader is then destroyed at the
        // end of this block with no cancel, so its destruction alone must close the connection.
        auto reader = reader_for(srv, "/s", {}, 5s);
        ASSERT_TRUE(reader->recv());
    }
    // The server notices the closed connection at its next write.
    EXPECT_TRUE(srv.wait_abandoned(1, 30s));
}

TEST(SseChatStream, NextForTimesOutThenDeliversAndEnds) {
    FakeHttpServer srv;
    StreamReply s;
    s.chunks = {"data: a\n\ndata: skip-me\n\n"};
    s.end = StreamReply::End::Stall;
    srv.on_stream("POST", "/s", s);
    zv::CancelFlag cancel;
    // An empty result means that the event has nothing for the caller; the stream then goes on to
    // the next event instead of ending.
    auto map = [](const SseItem& item, SseAnswerState&,
                  std::deque<StreamItem>*) -> std::optional<StreamItem> {
        if (item.data == "skip-me") return std::nullopt;
        return StreamItem(TextDelta{item.data});
    };
    SseChatStream stream(reader_for(srv, "/s", cancel, 60s), cancel, map);
    auto first = stream.next_for(5s);
    ASSERT_EQ(first.status, ChatStream::Poll::Item);
    EXPECT_EQ(first.item->value(), StreamEvent(TextDelta{"a"}));
    // "skip-me" maps to nothing and the service is silent after it, so the wait runs out. A
    // timeout leaves the stream usable: the next poll still delivers the cancellation, and only
    // the one after that reports the end.
    EXPECT_EQ(stream.next_for(30ms).status, ChatStream::Poll::Timeout);
    cancel.cancel();
    auto last = stream.next_for(5s);
    ASSERT_EQ(last.status, ChatStream::Poll::Item);
    EXPECT_EQ(last.item->error().kind, LlmError::Kind::Cancelled);
    EXPECT_EQ(stream.next_for(5s).status, ChatStream::Poll::End);
    srv.release_stalls();
}

TEST(SseParser, RefusesAnEventPastItsCap) {
    struct Case {
        std::string name, body;
        bool fits;
    };
    std::string many;
    for (int i = 0; i < 50; ++i) many += "data: abcd\n\n";
    // With a cap of 16, "data: " and ten letters are exactly 16 bytes and fit; an eleventh makes
    // 17 and is refused though no newline has come. In the joining case the lines have 12 and 11
    // bytes, but the 6 data bytes already held and the second line make 17. The fifty small events
    // total 600 bytes and pass, as the cap is for one event.
    const std::vector<Case> cases = {
        {"one line at the cap", "data: " + std::string(10, 'a') + "\n\n", true},
        {"one unfinished line past the cap", "data: " + std::string(11, 'a'), false},
        {"data lines joining past the cap", "data: abcdef\ndata: ghijk\n", false},
        {"many small events", many, true},
    };
    for (const auto& c : cases) {
        // Fed whole and byte by byte: the cap holds whatever the chunks are.
        for (bool bytewise : {false, true}) {
            SseParser p(16);
            bool go = true;
            // The receiver never asks to stop, so a false from feed() comes from the cap.
            auto emit = [](SseItem&&) { return true; };
            if (bytewise)
                for (std::size_t i = 0; go && i < c.body.size(); ++i)
                    go = p.feed(std::string_view(c.body).substr(i, 1), emit);
            else
                go = p.feed(c.body, emit);
            EXPECT_EQ(go, c.fits) << c.name << (bytewise ? " byte by byte" : "");
            EXPECT_EQ(p.too_large(), !c.fits) << c.name;
        }
    }
}

TEST(SseReader, EndlessLineIsStoppedAtTheEventCap) {
    FakeHttpServer srv;
    StreamReply s;
    s.chunks = {"data: "};
    s.end = StreamReply::End::Endless;
    // No newline ever comes, so no event is completed and the error is the only item. At 64 KiB a
    // chunk, 8 MiB is reached after about 128 chunks.
    s.repeat_chunk = std::string(64 * 1024, 'z');
    srv.on_stream("POST", "/s", s);
    auto items = drain(*reader_for(srv, "/s", {}, 5s));
    ASSERT_EQ(items.size(), 1u);
    ASSERT_FALSE(items[0].ok());
    EXPECT_EQ(items[0].error().kind, LlmError::Kind::TooLarge);
    EXPECT_EQ(items[0].error().to_string(),
              "The model's answer exceeded 8 MiB in one stream event and was stopped.");
    EXPECT_TRUE(srv.wait_abandoned(1, 30s));
}

// GCC 12 at -O2 sees a moved-from variant's inactive member as read in the call mapper below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(SseChatStream, EndlessAnswerIsStoppedAtItsCap) {
    auto text = [](const SseItem& item, SseAnswerState&,
                   std::deque<StreamItem>*) -> std::optional<StreamItem> {
        return StreamItem(TextDelta{item.data});
    };
    // Reasoning counts against the same limit as text, hence the same error words in the table
    // below.
    auto thinking = [](const SseItem& item, SseAnswerState&,
                       std::deque<StreamItem>*) -> std::optional<StreamItem> {
        return StreamItem(ThinkingDelta{item.data});
    };
    // Two calls from one item: the second is counted when it is handed out.
    auto args = [](const SseItem& item, SseAnswerState&,
                   std::deque<StreamItem>* more) -> std::optional<StreamItem> {
        more->push_back(StreamItem(ToolCallDelta{item.data, std::nullopt, std::nullopt, 1}));
        return StreamItem(ToolCallDelta{item.data, std::nullopt, std::nullopt, 0});
    };
    struct Case {
        std::string name;
        SseMapper map;
        std::string error;
        std::size_t items;  // under the cap, then the error
    };
    // Each event carries 100 bytes. Ten text items make 1000, which is still allowed; the eleventh
    // would pass it and is replaced by the error, giving 11. For arguments each event yields two
    // items, so ten events make 20 items and 2000 bytes, and the error is item 21.
    const std::vector<Case> cases = {
        {"text", text, "The model's answer exceeded 1000 bytes of text and was stopped.", 11},
        {"reasoning", thinking, "The model's answer exceeded 1000 bytes of text and was stopped.",
         11},
        {"arguments", args,
         "The model's answer exceeded 2000 bytes of tool-call arguments and was stopped.", 21},
    };
    for (const auto& c : cases) {
        FakeHttpServer srv;
        StreamReply s;
        s.end = StreamReply::End::Endless;
        s.repeat_chunk = "data: " + std::string(100, 'q') + "\n\n";
        s.delay = 1ms;
        srv.on_stream("POST", "/s", s);
        zv::CancelFlag cancel;
        // The limits are given as text bytes first, then tool-call argument bytes.
        SseChatStream stream(reader_for(srv, "/s", cancel, 5s), cancel, c.map, {1000, 2000});
        std::size_t items = 0;
        std::optional<StreamItem> last;
        while (auto item = stream.next()) {
            ++items;
            last = std::move(item);
        }
        ASSERT_TRUE(last) << c.name;
        ASSERT_FALSE(last->ok()) << c.name;
        EXPECT_EQ(last->error().kind, LlmError::Kind::TooLarge) << c.name;
        EXPECT_EQ(last->error().to_string(), c.error) << c.name;
        EXPECT_EQ(items, c.items) << c.name;
        // The stream is over for good, and the service sees the connection go.
        EXPECT_EQ(stream.next_for(10ms).status, ChatStream::Poll::End) << c.name;
        // The stream is still in scope here, so it is reaching the cap that closes the connection,
        // not the destructor.
        EXPECT_TRUE(srv.wait_abandoned(1, 30s)) << c.name;
    }
}
#pragma GCC diagnostic pop
