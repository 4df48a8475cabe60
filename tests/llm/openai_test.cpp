// The chat-completions wire records and the OpenAI-compatible provider against the fake service.
// GCC 12 warns falsely about moving a std::variant member that is always initialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "llm/openai.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <deque>
#include <map>
#include <thread>

#include "llm/openai_wire.hpp"
#include "platform/http_client.hpp"
#include "provider_test_util.hpp"
#include "support/fake_http_server.hpp"

using namespace zv::llm;
using namespace std::chrono_literals;
using zv::llm::test::http;
using zv::llm::test::read_all;
using zv::test::FakeHttpServer;
using zv::test::Reply;
using zv::test::StreamReply;

namespace {

// The smallest request that the tests build on. Its model name differs from the ones given to the
// provider's constructor, so a test can tell which of the two reaches the wire.
ChatRequest request(bool stream = true) {
    ChatRequest r;
    r.model = "gpt-test";
    r.max_tokens = 100;
    r.stream = stream;
    r.messages = {ChatMessage::user("hi")};
    return r;
}

// Frames each text as one server-sent event: a data line closed by a blank line. For example,
// {"a", "b"} becomes "data: a\n\ndata: b\n\n". The texts must hold no line breaks, since a break
// would end the data line early.
std::string sse(std::initializer_list<std::string> datas) {
    std::string out;
    for (const auto& d : datas) out += "data: " + d + "\n\n";
    return out;
}

}  // namespace

// The body is compared as exact text, so the order of the keys is part of the check. The system
// and scope prompts become system messages ahead of the history, and the context prompt becomes
// one after it, behind even the newest message.
TEST(OpenAiWire, RequestBody) {
    auto r = request();
    r.system_prompt = "S";
    r.scope_prompt = "P";
    r.context_prompt = "C";
    auto a = ChatMessage::assistant("");
    // The call's second field, "other", does not reach the wire: the written type is "function".
    // The arguments are already JSON text and go out as an escaped string, not as a nested object.
    a.tool_calls = std::vector<ToolCall>{{"c1", "other", {"read", R"({"path":"a"})"}}};
    a.reasoning_content = "think";
    r.messages.push_back(a);
    r.messages.push_back(ChatMessage::tool("c1", "ok"));
    // A list that is present but empty is written as "tool_calls":[], while a message without a
    // list, such as the user's "hi", gets no such key.
    auto empty_calls = ChatMessage::assistant("x");
    empty_calls.tool_calls = std::vector<ToolCall>{};
    r.messages.push_back(empty_calls);
    // The schema is given with "type" before "a" but is expected the other way round, because
    // nlohmann::json keeps object keys sorted.
    r.tools = std::vector<ToolDefinition>{
        {"read", "Reads", nlohmann::json{{"type", "object"}, {"a", 1}}}};
    r.disable_thinking = true;
    EXPECT_EQ(
        *openai::write_request(r),
        R"({"model":"gpt-test","max_tokens":100,"stream":true,"messages":[)"
        R"({"role":"system","content":"S"},{"role":"system","content":"P"},)"
        R"({"role":"user","content":"hi"},)"
        R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}}],"reasoning_content":"think"},)"
        R"({"role":"tool","content":"ok","tool_call_id":"c1"},)"
        R"({"role":"assistant","content":"x","tool_calls":[]},)"
        R"({"role":"system","content":"C"}],)"
        R"("tools":[{"type":"function","function":{"name":"read","description":"Reads","parameters":{"a":1,"type":"object"}}}],)"
        R"("thinking":{"type":"disabled"}})");

    // Fields left unset add nothing: no system messages and no "thinking" key. The tools list is
    // set but empty, so it still appears as "tools":[].
    auto bare = request(false);
    bare.tools = std::vector<ToolDefinition>{};
    EXPECT_EQ(
        *openai::write_request(bare),
        R"({"model":"gpt-test","max_tokens":100,"stream":false,"messages":[{"role":"user","content":"hi"}],"tools":[]})");

    // A text with bytes that are not UTF-8 (set past the history's own door) is mended, not
    // refused: one such text would otherwise fail every request.
    auto bad = request();
    bad.messages.own()[0].content = "\xFF";
    auto mended = openai::write_request(bad);
    ASSERT_TRUE(mended.ok());
    // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, whose three bytes are EF BF BD,
    // and the rest of the request is written as usual.
    EXPECT_NE(mended->find("\"content\":\"\xEF\xBF\xBD\""), std::string::npos) << *mended;
}

// map_sse_item returns the first event of a chunk and puts the others into the queue. Within a
// chunk, plain content comes before reasoning, and usage comes after the text; a list of typed
// parts keeps its own order instead.
TEST(OpenAiWire, ChunkMapping) {
    struct Case {
        std::string data;
        std::optional<StreamEvent> event;    // nullopt: skipped
        std::vector<StreamEvent> more = {};  // further events of the same chunk, in order
    };
    // The prefix leaves the choice, the list and the outer object open. Each row that uses it adds
    // the delta object and then closes all three, so a missing brace turns the row into a test of
    // broken JSON.
    const std::string ch = R"({"choices":[{"delta":)";
    // Bad counts are bent into range rather than refused: 4294967296 becomes 4294967295, the
    // largest 32-bit value, and a text, null or fraction counts as 0. A bad call index (-1 or 1.5)
    // drops that call. JSON that breaks the grammar, repeats a key or holds half a surrogate pair
    // skips the whole chunk, and of two choices just the first is read.
    for (
        const auto& c : std::vector<Case>{
            {ch + R"({"content":"Hi","reasoning_content":"r"}}]})",
             TextDelta{"Hi"},
             {ThinkingDelta{"r"}}},
            {ch + R"({"content":"","reasoning_content":"r"}}]})", ThinkingDelta{"r"}},
            {ch + R"({"role":"assistant"},"finish_reason":null}]})", std::nullopt},
            {ch + R"({}}],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})",
             Usage{3, 4}},
            {ch +
                 R"({"content":"x"}}],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})",
             TextDelta{"x"},
             {Usage{3, 4}}},
            // Usage is read leniently: services differ in the counts they send and how.
            {ch + R"({}}],"usage":{"prompt_tokens":3,"completion_tokens":4}})", Usage{3, 4}},
            {ch + R"({}}],"usage":{"completion_tokens":4,"prompt_tokens_details":{"x":1}}})",
             Usage{0, 4}},
            {ch +
                 R"({}}],"usage":{"prompt_tokens":"3","completion_tokens":null,"total_tokens":1.5}})",
             Usage{0, 0}},
            {ch +
                 R"({}}],"usage":{"prompt_tokens":4294967296,"completion_tokens":4,"total_tokens":7}})",
             Usage{4294967295u, 4}},
            {ch +
                 R"({"tool_calls":[{"index":0,"id":"c","type":"function","function":{"name":"ls","arguments":"{"}},{"index":1,"id":"d"}]}}]})",
             ToolCallDelta{"{", "c", "ls", 0},
             {ToolCallDelta{"", "d", std::nullopt, 1}}},
            {ch + R"({"tool_calls":[{"index":2}]}}]})",
             ToolCallDelta{"", std::nullopt, std::nullopt, 2}},
            {ch + R"({"tool_calls":[{"index":2,"function":{"name":"x"}}]}}]})",
             ToolCallDelta{"", std::nullopt, "x", 2}},
            {ch + R"({"tool_calls":[{"index":-1}]}}]})", std::nullopt},
            {ch + R"({"tool_calls":[{"index":1.5}]}}]})", std::nullopt},
            // A call without an index is the answer's next call.
            {ch + R"({"tool_calls":[{"id":"c"}]}}]})", ToolCallDelta{"", "c", std::nullopt, 0}},
            // An id that is no text names nothing either: the call is kept, to get its own.
            {ch +
                 R"({"tool_calls":[{"index":0,"id":7,"function":{"name":"ls","arguments":"{}"}}]}}]})",
             ToolCallDelta{"{}", std::nullopt, "ls", 0}},
            {ch + R"({"tool_calls":[{"index":1,"id":{"a":[1]},"function":{"name":"ls"}}]}}]})",
             ToolCallDelta{"", std::nullopt, "ls", 1}},
            // An empty id or name names nothing.
            {ch +
                 R"({"tool_calls":[{"index":1,"id":"","function":{"name":"","arguments":"x"}}]}}]})",
             ToolCallDelta{"x", std::nullopt, std::nullopt, 1}},
            // Reasoning under either key (the longer one wins when both come); content as a
            // list of typed parts, in their order, other part types passed over.
            {ch + R"({"reasoning":"r"}}]})", ThinkingDelta{"r"}},
            {ch + R"({"reasoning":"x","reasoning_content":"r"}}]})", ThinkingDelta{"r"}},
            {ch +
                 R"({"content":[{"type":"thinking","thinking":"t"},{"type":"image_url","image_url":{"url":"u"}},{"text":"a","type":"text"}]}}]})",
             ThinkingDelta{"t"},
             {TextDelta{"a"}}},
            {ch + R"({"content":[]}}]})", std::nullopt},
            {ch + R"({"content":[1]}}]})", std::nullopt},
            {ch + R"({"content":"a"}},{"delta":{"content":"b"}}]})", TextDelta{"a"}},
            {R"({"choices":[{"finish_reason":"stop"}]})", std::nullopt},
            {R"({"choices":[]})", std::nullopt},
            {R"({"id":"x"})", std::nullopt},
            {ch + R"({"content":"a","content":"b"}}]})", std::nullopt},
            {ch + R"({"content":"\u00e9\ud83d\ude00\n\"/"}}]} )",
             TextDelta{"\xC3\xA9\xF0\x9F\x98\x80\n\"/"}},
            {ch + R"({"content":"\ud83d"}}]})", std::nullopt},
            {ch + R"({"content":"a"}}]}x)", std::nullopt},
            {ch + R"({"content":"a"}}],"id":null,"extra":[1,{"b":[true,false,null,-1.5e3]}]})",
             TextDelta{"a"}},
            {ch + R"({"content":"a"}}],"extra":01})", std::nullopt},
            {"[DONE]", Done{}},
            {" [DONE]", std::nullopt},
            {"not json", std::nullopt},
        }) {
        // The state carries what one answer needs across its chunks, such as the index for the
        // next call that comes without one. Each row starts a new answer, which is why its call
        // without an index gets 0.
        SseAnswerState stop_reason;
        std::deque<StreamItem> more;
        auto got =
            openai::map_sse_item(SseItem{SseItem::Kind::Data, "", c.data}, stop_reason, &more);
        // A skipped chunk must leave the queue empty as well; an event left there would be
        // delivered although the chunk itself counted for nothing.
        if (!c.event) {
            EXPECT_FALSE(got) << c.data;
            EXPECT_TRUE(more.empty()) << c.data;
            continue;
        }
        // Two layers are checked here: the optional says whether the chunk gave anything, the
        // result inside it whether that was an event or an error.
        ASSERT_TRUE(got && got->ok()) << c.data;
        EXPECT_EQ(got->value(), *c.event) << c.data;
        ASSERT_EQ(more.size(), c.more.size()) << c.data;
        for (std::size_t i = 0; i < more.size(); ++i)
            EXPECT_EQ(more[i].value(), c.more[i]) << c.data;
    }
    // Named events are not part of this wire; an error object ends the answer.
    SseAnswerState stop_reason;
    // These calls pass no queue, as the last argument may be left out.
    EXPECT_FALSE(
        openai::map_sse_item({SseItem::Kind::Event, "x", R"({"choices":[]})"}, stop_reason));
    // The number under "code" in the error object becomes the status of the error, 503 here,
    // although the stream itself may have opened with success.
    auto e = openai::map_sse_item(
        {SseItem::Kind::Data, "", R"({"error":{"message":"boom","code":503}})"}, stop_reason);
    ASSERT_TRUE(e && !e->ok());
    EXPECT_EQ(e->error().status, 503);
}

TEST(OpenAiProvider, StreamsDeltasInOrder) {
    FakeHttpServer srv;
    const std::string ch = R"({"choices":[{"delta":)";
    StreamReply s;
    // The cuts fall where a line reader is most easily caught out: "da" and "ta:" are two halves
    // of one field name, and a carriage return arrives before its line feed, which must still
    // count as one line end. The opening line starts with a colon, which makes it a comment that
    // gives no event.
    s.chunks = {
        ": keep-alive\n\n", "data: " + ch + R"({"reasoning_content":"plan"}}]})" + "\n\nda",
        "ta: " + ch + R"({"content":"Hel"}}]})" + "\r",
        "\n\r\n" +
            sse({ch + R"({"content":"lo \u00e9"}}]})",
                 ch +
                     R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"ls","arguments":""}}]}}]})",
                 ch + R"({"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})",
                 // Some services send whole calls, several in one chunk: none may be lost.
                 ch +
                     R"({"tool_calls":[{"index":1,"id":"c2","function":{"name":"a","arguments":"{}"}},{"index":2,"id":"c3","function":{"name":"b","arguments":"{}"}}]}}]})",
                 R"({"choices":[{"delta":{},"finish_reason":"length"}]})",
                 R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":6,"total_tokens":11}})",
                 "[DONE]"})};
    srv.on_stream("POST", "/v1/chat/completions", s);
    OpenAiProvider p(http(), "sk-test", "gpt-4o", srv.base_url());
    auto stream = p.create_message(request(), {});
    ASSERT_TRUE(stream.ok()) << stream.error().to_string();
    auto items = read_all(**stream);
    // The finish reason arrives before the usage, yet it shows up only in the closing Done: its
    // chunk gives no event, and the state holds "length" until [DONE]. The chunk with two whole
    // calls gives two events, with indexes 1 and 2.
    std::vector<StreamEvent> want = {ThinkingDelta{"plan"},
                                     TextDelta{"Hel"},
                                     TextDelta{"lo \xC3\xA9"},
                                     ToolCallDelta{"", "c1", "ls", 0},
                                     ToolCallDelta{"{}", std::nullopt, std::nullopt, 0},
                                     ToolCallDelta{"{}", "c2", "a", 1},
                                     ToolCallDelta{"{}", "c3", "b", 2},
                                     Usage{5, 6},
                                     Done{"length"}};
    // The sizes must agree before the loop, which indexes items by the length of want.
    ASSERT_EQ(items.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(items[i].value(), want[i]) << i;

    auto rec = srv.last_request();
    EXPECT_EQ(rec.header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(rec.header("Content-Type"), "application/json");
    // The provider was built with "gpt-4o", but the model named in the request is the one that is
    // sent.
    EXPECT_EQ(nlohmann::json::parse(rec.body)["model"], "gpt-test");
}

// Streams in the shapes different compatible services send, each read whole and cut into
// pieces of a few bytes: the answer put together from the events is the same every time.
TEST(OpenAiProvider, ServiceStreamShapesAssembleWhateverTheCuts) {
    struct Call {
        std::string id, name, arguments;
        // Compares id, name and arguments, so one comparison of the two vectors checks every call
        // and their order.
        bool operator==(const Call&) const = default;
    };
    struct Case {
        std::string name;
        std::vector<std::string> datas;
        std::string thinking, text;
        std::vector<Call> calls;
    };
    const std::string ch = R"({"choices":[{"delta":)";
    // The rows without an index show how pieces find their call: a new id (a2 after a1) opens the
    // next one, while a missing id or a repeated b1 continues the current one. The arguments of b1
    // are then put together from "", {"q": and "z"}, giving {"q":"z"}. In the last row the empty
    // id and name must not wipe out c1 and read_file.
    const std::vector<Case> cases = {
        {"reasoning key",
         {ch + R"({"role":"assistant","content":null,"reasoning":"Let me "}}]})",
          ch + R"({"content":null,"reasoning":"think."}}]})", ch + R"({"content":"Fine."}}]})"},
         "Let me think.",
         "Fine.",
         {}},
        {"content as typed parts",
         {ch + R"({"content":[{"type":"thinking","thinking":"Hmm"}]}}]})",
          ch + R"({"content":[{"type":"text","text":"The answer"}]}}]})",
          ch + R"({"content":[{"type":"text","text":" is 4."}]}}]})"},
         "Hmm",
         "The answer is 4.",
         {}},
        {"whole calls without index",
         {ch +
              R"({"tool_calls":[{"id":"a1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"x\"}"}}]}}]})",
          ch +
              R"({"tool_calls":[{"id":"a2","type":"function","function":{"name":"list_directory","arguments":"{}"}}]}}]})"},
         "",
         "",
         {{"a1", "read_file", R"({"path":"x"})"}, {"a2", "list_directory", "{}"}}},
        {"pieces without index",
         {ch + R"({"tool_calls":[{"id":"b1","function":{"name":"grep","arguments":""}}]}}]})",
          ch + R"({"tool_calls":[{"function":{"arguments":"{\"q\":"}}]}}]})",
          ch + R"({"tool_calls":[{"id":"b1","function":{"arguments":"\"z\"}"}}]}}]})"},
         "",
         "",
         {{"b1", "grep", R"({"q":"z"})"}}},
        {"empty names on later pieces",
         {ch +
              R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"read_file","arguments":""}}]}}]})",
          ch +
              R"({"tool_calls":[{"index":0,"id":"","type":"function","function":{"name":"","arguments":"{}"}}]}}]})"},
         "",
         "",
         {{"c1", "read_file", "{}"}}},
    };
    for (const auto& c : cases) {
        std::string body;
        for (const auto& d : c.datas) body += "data: " + d + "\n\n";
        body += "data: [DONE]\n\n";
        // The whole body in one piece is the baseline. Pieces of three bytes and of one byte then
        // split field names, JSON tokens and the blank lines between events, so the reader has to
        // keep unfinished input from one piece to the next.
        for (std::size_t piece : {body.size(), std::size_t{3}, std::size_t{1}}) {
            FakeHttpServer srv;
            StreamReply s;
            // The last piece may be shorter than the others, since substr stops at the end of the
            // text.
            for (std::size_t at = 0; at < body.size(); at += piece)
                s.chunks.push_back(body.substr(at, piece));
            srv.on_stream("POST", "/v1/chat/completions", s);
            OpenAiProvider p(http(), "k", "m", srv.base_url());
            auto stream = p.create_message(request(), {});
            ASSERT_TRUE(stream.ok()) << c.name;
            std::string thinking, text;
            // Keyed by the call's index, so deltas of different calls may interleave, and the copy
            // into got below comes out in index order.
            std::map<std::uint64_t, Call> calls;
            bool done = false;
            for (auto& item : read_all(**stream)) {
                ASSERT_TRUE(item.ok()) << c.name;
                auto& e = item.value();
                if (auto* t = std::get_if<TextDelta>(&e)) text += t->text;
                if (auto* t = std::get_if<ThinkingDelta>(&e)) thinking += t->text;
                if (std::holds_alternative<Done>(e)) done = true;
                if (auto* t = std::get_if<ToolCallDelta>(&e)) {
                    // The first delta with a given index creates its call. Id and name are
                    // replaced when present, but arguments are appended, because they arrive as
                    // fragments of one JSON text.
                    auto& call = calls[t->index];
                    if (t->id) call.id = *t->id;
                    if (t->name) call.name = *t->name;
                    call.arguments += t->arguments;
                }
            }
            std::vector<Call> got;
            for (auto& [_, call] : calls) got.push_back(call);
            // Done is checked apart from the texts, as a stream that broke off after its last
            // delta would otherwise look complete.
            EXPECT_TRUE(done) << c.name << " piece " << piece;
            EXPECT_EQ(thinking, c.thinking) << c.name << " piece " << piece;
            EXPECT_EQ(text, c.text) << c.name << " piece " << piece;
            EXPECT_EQ(got, c.calls) << c.name << " piece " << piece;
        }
    }
}

TEST(OpenAiProvider, ErrorStatusesMapToTheirKinds) {
    struct Case {
        int status;
        std::string body;
        LlmError want;
    };
    // 401 and 403 both become auth errors, with the body as their text. 429 takes its wait from
    // the Retry-After header instead of the body, and the remaining statuses keep both number and
    // body.
    for (const auto& c :
         std::vector<Case>{{401, "", LlmError::auth("", "openai")},
                           {403, "denied", LlmError::auth("denied", "openai")},
                           {429, "slow down", LlmError::rate_limited(std::chrono::seconds(5))},
                           {500, "oops", LlmError::api(500, "oops")},
                           {503, "busy", LlmError::api(503, "busy")},
                           {404, "nope", LlmError::api(404, "nope")}}) {
        FakeHttpServer srv;
        // The same header goes out with each status, so the rows also show that it leaves the
        // errors other than 429 unchanged.
        srv.on("POST", "/v1/chat/completions",
               Reply(c.status, c.body, "text/plain", {{"Retry-After", "5"}}));
        OpenAiProvider p(http(), "k", "m", srv.base_url());
        p.provider_name = "deepseek";  // the error names "openai" all the same
        auto r = p.create_message(request(), {});
        ASSERT_FALSE(r.ok()) << c.status;
        EXPECT_EQ(r.error(), c.want) << c.status;
    }
}

TEST(OpenAiProvider, AnErrorPageIsCutToItsStartWithItsLength) {
    FakeHttpServer srv;
    // 5 MB of HTML: only the first 4 KiB is kept, and the length says what was left out.
    const std::string page = "<html>" + std::string(5'000'000, 'x') + "</html>";
    srv.on("POST", "/v1/chat/completions", Reply(500, page, "text/html"));
    OpenAiProvider p(http(), "k", "m", srv.base_url());
    auto r = p.create_message(request(), {});
    ASSERT_FALSE(r.ok());
    // The kind is checked first because the text is then read as that of an Api error.
    ASSERT_EQ(r.error().kind, LlmError::Kind::Api);
    const std::string& kept = r.error().text;
    // The length counts the whole page: 6 bytes for the opening tag, 5000000 for the filling and 7
    // for the closing tag make 5000013. The note comes on top of the 4096 bytes kept.
    EXPECT_EQ(kept, page.substr(0, 4096) + "… (5000013 bytes)");
}

// With streaming off, the single JSON body still comes back as a stream of events: the text, the
// usage if the body has one, then Done. Callers can therefore read both kinds of answer with the
// same loop.
TEST(OpenAiProvider, NonStreamedAnswers) {
    struct Case {
        std::string body;
        std::vector<StreamEvent> events;  // empty: a Json error
    };
    // The text event is present even when it is empty, unlike in a streamed chunk, where empty
    // content gives nothing. An empty list of choices or a null content counts as empty text, but
    // a message without any content key is a Json error. A finish reason that is not text, such as
    // 7, leaves Done without a reason.
    for (
        const auto& c : std::vector<Case>{
            {R"({"choices":[{"message":{"role":"assistant","content":"Hi","tool_calls":[]}}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
             {TextDelta{"Hi"}, Usage{1, 2}, Done{}}},
            {R"({"choices":[{"message":{"content":""},"finish_reason":"content_filter"}]})",
             {TextDelta{""}, Done{"content_filter"}}},
            {R"({"choices":[{"message":{"content":"x"},"finish_reason":7}]})",
             {TextDelta{"x"}, Done{}}},
            {R"({"choices":[]})", {TextDelta{""}, Done{}}},
            {R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"x"}]}}]})",
             {TextDelta{""}, Done{}}},
            // Typed parts: the answer is the text parts.
            {R"({"choices":[{"message":{"content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"a"},{"type":"text","text":"b"}]}}]})",
             {TextDelta{"ab"}, Done{}}},
            {R"({"choices":[{"message":{}}]})", {}},
            {R"({"choices":[{"message":{"content":"a"}}],"usage":{"prompt_tokens":1}})",
             {TextDelta{"a"}, Usage{1, 0}, Done{}}},
            {R"({"choices":[{"message":{"content":"a"}}],"usage":{"prompt_tokens":-1,"completion_tokens":"2"}})",
             {TextDelta{"a"}, Usage{0, 0}, Done{}}},
            {"<html>", {}}}) {
        FakeHttpServer srv;
        srv.on("POST", "/v1/chat/completions", Reply(200, c.body));
        OpenAiProvider p(http(), "k", "m", srv.base_url());
        auto r = p.create_message(request(false), {});
        // The service answered 200 in these rows too, so the failure comes from reading the body
        // and not from the status.
        if (c.events.empty()) {
            ASSERT_FALSE(r.ok()) << c.body;
            EXPECT_EQ(r.error().kind, LlmError::Kind::Json) << c.body;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.body;
        auto items = read_all(**r);
        ASSERT_EQ(items.size(), c.events.size());
        for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].value(), c.events[i]);
    }
}

// The base and the path join as addresses join: one slash between them (the "/v1" rule is the
// factory's, so a base ending in it keeps it here).
TEST(OpenAiProvider, UrlIsTheBaseJoinedWithThePath) {
    FakeHttpServer srv;
    srv.on("POST", "/v1/v1/chat/completions", Reply(200, R"({"choices":[]})"));
    srv.on("POST", "/v1/chat/completions", Reply(200, R"({"choices":[]})"));
    srv.on("POST", "/api/chat/completions", Reply(200, R"({"choices":[]})"));
    // An empty path stands for the provider's default one. The first base therefore leads to
    // /v1/v1/chat/completions, the second loses its extra slash, and the third uses the given path
    // in place of the default, without a "/v1".
    for (const auto& [base, path] : std::vector<std::pair<std::string, std::string>>{
             {srv.base_url() + "/v1", ""},
             {srv.base_url() + "/", ""},
             {srv.base_url() + "/api", "/chat/completions"}}) {
        OpenAiProvider p(http(), "k", "m", base);
        // Either branch moves from p, so q is the provider to use from here on.
        auto q = path.empty() ? std::move(p) : std::move(p).with_chat_path(path);
        ASSERT_TRUE(q.create_message(request(false), {}).ok()) << base;
    }
    // Without a base the provider falls back to the public OpenAI service. This line reads the
    // setting and sends nothing.
    EXPECT_EQ(OpenAiProvider(http(), "k", "m", std::nullopt).base_url(), "https://api.openai.com");
}

TEST(OpenAiProvider, KeyWithLineBreakIsRefusedBeforeSending) {
    FakeHttpServer srv;
    srv.on("POST", "/v1/chat/completions", Reply(200, R"({"choices":[]})"));
    // A line break ends a header line in HTTP, so this key cannot be carried in the Authorization
    // header.
    OpenAiProvider p(http(), "sk-key\n", "m", srv.base_url());
    auto r = p.create_message(request(), {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, LlmError::Kind::Http);
    // The error text may end up in logs or on a screen, so it must not repeat the key. The count
    // of zero below shows that the refusal came before any request reached the service.
    EXPECT_EQ(r.error().to_string().find("sk-key"), std::string::npos);
    EXPECT_EQ(srv.request_count(), 0u);
}

TEST(OpenAiProvider, StalledStreamEndsWithAnErrorAndCancelStopsAnEndlessOne) {
    FakeHttpServer srv;
    const std::string text =
        "data: " + std::string(R"({"choices":[{"delta":{"content":"t"}}]})") + "\n\n";
    // This reply sends one event and then goes silent with the connection still open, so nothing
    // but the idle timeout can end the read.
    StreamReply stall;
    stall.chunks = {text};
    stall.end = StreamReply::End::Stall;
    srv.on_stream("POST", "/stall/v1/chat/completions", stall);
    StreamReply endless;
    // A chunk every 5 ms keeps the stream from ever looking idle, which leaves the cancel flag as
    // the one thing that can stop it.
    endless.end = StreamReply::End::Endless;
    endless.repeat_chunk = text;
    endless.delay = 5ms;
    srv.on_stream("POST", "/endless/v1/chat/completions", endless);

    OpenAiProvider stalled(http(), "k", "m", srv.base_url() + "/stall");
    // Shortened to keep the test quick. The timeout must be set before create_message is called.
    stalled.idle_timeout = 1s;
    auto s = stalled.create_message(request(), {});
    ASSERT_TRUE(s.ok());
    auto items = read_all(**s);
    // The event received before the silence is still delivered, and the timeout follows it as an
    // item of its own instead of a quiet end.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].value(), StreamEvent(TextDelta{"t"}));
    EXPECT_EQ(items[1].error().kind, LlmError::Kind::UnexpectedEnd);

    OpenAiProvider forever(http(), "k", "m", srv.base_url() + "/endless");
    zv::CancelFlag cancel;
    auto e = forever.create_message(request(), cancel);
    ASSERT_TRUE(e.ok());
    // Reading one event first makes sure that the stream is running when the flag is set, so the
    // cancel hits an open answer and not the call that opens it.
    ASSERT_TRUE((*e)->next()->ok());
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel.cancel();
    // Events that had already arrived may still come out after the cancel, so the loop reads to
    // the end and judges just the last item.
    std::optional<StreamItem> last;
    while (auto item = (*e)->next()) last = std::move(item);
    const auto took = std::chrono::steady_clock::now() - cancelled_at;
    ASSERT_TRUE(last && !last->ok());
    EXPECT_EQ(last->error().kind, LlmError::Kind::Cancelled);
    // The reader polls the flag every 50 ms; the bound here only catches a reader that ignores it.
    EXPECT_LT(took, 5s);
    // Puts the measured time into the test report, where a slow cancel can be seen even though the
    // wide bound above lets it pass.
    RecordProperty(
        "cancel_to_end_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Lets go of the reply still held under /stall, once both streams have been read.
    srv.release_stalls();
}

TEST(OpenAiProvider, CancelWhileWaitingForTheAnswerAbandonsTheCall) {
    FakeHttpServer srv;
    // The service answers only once the test is over.
    auto released = std::make_shared<zv::CancelFlag>();
    // The handler holds its own share of the flag, as it runs on a server thread and may still be
    // using it when the test body returns. The 30 s are an upper limit in case the flag is not
    // set.
    srv.on_handler("POST", "/v1/chat/completions",
                   [released](const httplib::Request&, httplib::Response& res) {
                       released->wait_for(30s);
                       res.status = 200;
                   });
    OpenAiProvider p(http(), "k", "m", srv.base_url());
    zv::CancelFlag cancel;
    // The thread cancels its copy of the flag, and this reaches the call because copies share one
    // state. The 50 ms give create_message time to send the request and start waiting; the jthread
    // joins by itself when the test ends.
    std::jthread t([cancel] {
        std::this_thread::sleep_for(50ms);
        cancel.cancel();
    });
    auto r = p.create_message(request(), cancel);
    // This must come before the checks: a failed ASSERT returns at once, and the handler would
    // then sit out its full 30 s.
    released->cancel();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), LlmError::cancelled());
}

TEST(OpenAiProvider, ContextWindowByNameAndModel) {
    struct Case {
        std::optional<std::string> vendor;
        std::string model;
        std::uint64_t window;
    };
    // A vendor name takes precedence over the model: deepseek gives 64000 even for gpt-3.5-turbo,
    // which has 16000 without it. Model names match in either case, and a name without a match,
    // such as llama-3-70b, gets 128000.
    for (const auto& c : std::vector<Case>{{"deepseek", "gpt-3.5-turbo", 64000},
                                           {std::nullopt, "GPT-4-Turbo", 128000},
                                           {std::nullopt, "gpt-3.5-turbo", 16000},
                                           {std::nullopt, "gpt-4o", 128000},
                                           {std::nullopt, "gpt-4o-mini", 200000},
                                           {std::nullopt, "o3", 200000},
                                           {std::nullopt, "chatgpt-4o-latest", 128000},
                                           {std::nullopt, "llama-3-70b", 128000}}) {
        OpenAiProvider p(http(), "k", c.model, std::nullopt);
        // Set after construction, so the window has to be worked out when it is asked for. No
        // service is needed, as no request is sent.
        p.provider_name = c.vendor;
        EXPECT_EQ(p.context_window(), c.window) << c.model;
    }
}
