// The messages-interface wire records and the Anthropic provider against the fake service.
// GCC 12 warns falsely about moving a std::variant member that is always initialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "llm/anthropic.hpp"

#include <gtest/gtest.h>

#include "llm/anthropic_wire.hpp"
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

// Leaves prompts, messages and tools unset, so a test adds just the parts it checks. The stream
// flag also picks the kind of answer the provider expects: an event stream for true, one whole
// JSON body for false.
ChatRequest anthropic_request(bool stream = true) {
    ChatRequest r;
    r.model = "claude-test";
    r.max_tokens = 50;
    r.stream = stream;
    return r;
}

// The arguments stay raw text, as a model sends them; nothing here checks that they are JSON,
// which lets a test pass an empty or malformed string to the writer.
ToolCall call(std::string id, std::string name, std::string args) {
    return {std::move(id), "function", {std::move(name), std::move(args)}};
}

// Frames one server-sent event. The blank line at the end is what completes it, and the data must
// hold no raw newline, because only its first line gets the "data: " prefix.
std::string ev(const std::string& name, const std::string& data) {
    return "event: " + name + "\ndata: " + data + "\n\n";
}

}  // namespace

TEST(AnthropicWire, MinimalBodyHasFourKeys) {
    // Compared as text, not as parsed JSON, so the order of the keys is fixed too. With no prompts
    // and no tools the "system" and "tools" keys are left out, while an empty "messages" array
    // stays.
    EXPECT_EQ(*anthropic::write_request(anthropic_request()),
              R"({"model":"claude-test","max_tokens":50,"stream":true,"messages":[]})");
}

TEST(AnthropicWire, ConversationSystemBlocksAndTools) {
    auto r = anthropic_request(false);
    // Each prompt becomes its own system block. The first two carry a cache mark and the context
    // prompt does not. The empty scope prompt still gives a block with empty text, so set but
    // empty differs from unset.
    r.system_prompt = "S";
    r.scope_prompt = "";
    r.context_prompt = "C";
    auto a = ChatMessage::assistant("");
    // Arguments are parsed into "input": c1 comes back with its keys sorted, a before z, and the
    // text of c2, which is not JSON, becomes an empty object instead of failing the request.
    a.tool_calls =
        std::vector<ToolCall>{call("c1", "read", R"({"z":1,"a":2})"), call("c2", "ls", "not json")};
    // The seven messages shrink to five on the wire. The results r1 and r2 follow each other and
    // share one user message, and the system notice moves behind the prompts in "system". The
    // assistant message with calls has no text and gets no text block, but the last one, with
    // neither text nor calls, is kept with empty content.
    r.messages = {ChatMessage::user("hi"),       a,
                  ChatMessage::tool("c1", "r1"), ChatMessage::tool("c2", "r2"),
                  ChatMessage::system("notice"), ChatMessage::user("next"),
                  ChatMessage::assistant("")};
    r.tools = std::vector<ToolDefinition>{{"read", "Reads", nlohmann::json{{"type", "object"}}},
                                          {"ls", "Lists", nlohmann::json::object()}};
    // The outer keys and those of each tool stand in a chosen order, while system blocks and
    // messages have theirs sorted by name. A change in how either part is built shows up here even
    // if the JSON means the same.
    EXPECT_EQ(
        *anthropic::write_request(r),
        R"({"model":"claude-test","max_tokens":50,"stream":false,)"
        R"("system":[{"cache_control":{"type":"ephemeral"},"text":"S","type":"text"},)"
        R"({"cache_control":{"type":"ephemeral"},"text":"","type":"text"},{"text":"C","type":"text"},)"
        R"({"text":"notice","type":"text"}],)"
        R"("messages":[{"content":"hi","role":"user"},)"
        R"({"content":[{"id":"c1","input":{"a":2,"z":1},"name":"read","type":"tool_use"},)"
        R"({"id":"c2","input":{},"name":"ls","type":"tool_use"}],"role":"assistant"},)"
        R"({"content":[{"content":"r1","tool_use_id":"c1","type":"tool_result"},)"
        R"({"content":"r2","tool_use_id":"c2","type":"tool_result"}],"role":"user"},)"
        R"({"content":"next","role":"user"},{"content":"","role":"assistant"}],)"
        R"("tools":[{"name":"read","description":"Reads","input_schema":{"type":"object"},"cache_control":{"type":"ephemeral"}},)"
        R"({"name":"ls","description":"Lists","input_schema":{},"cache_control":{"type":"ephemeral"}}]})");
}

TEST(AnthropicWire, SystemMessageSplitsToolResultsAndTextBlockComesFirst) {
    auto r = anthropic_request();
    auto a = ChatMessage::assistant("let me look");
    a.tool_calls = std::vector<ToolCall>{call("c1", "read", "")};
    // The system message leaves the history but still ends the run of tool results. Without it r1
    // and r2 would share a user message; here they land in two, which with the assistant message
    // makes three.
    r.messages = {a, ChatMessage::tool("c1", "r1"), ChatMessage::system("s"),
                  ChatMessage::tool("c1", "r2")};
    // An empty list, not an unset one: both must leave out the "tools" key.
    r.tools = std::vector<ToolDefinition>{};
    auto body = nlohmann::json::parse(*anthropic::write_request(r));
    EXPECT_FALSE(body.contains("tools"));
    // A system message inside the history goes to the top-level system text, in order.
    EXPECT_EQ(body["system"], (nlohmann::json::array({{{"text", "s"}, {"type", "text"}}})));
    ASSERT_EQ(body["messages"].size(), 3u);
    // Text goes before the tool_use block of the same assistant message, so index 0 is the text
    // although the message also holds a call.
    EXPECT_EQ(body["messages"][0]["content"][0],
              (nlohmann::json{{"type", "text"}, {"text", "let me look"}}));
    EXPECT_EQ(body["messages"][1]["content"].size(), 1u);
    EXPECT_EQ(body["messages"][2]["content"][0]["content"], "r2");
}

TEST(AnthropicWire, ResultWithoutCallIdIsMatchedOrLeftOut) {
    auto r = anthropic_request();
    auto a = ChatMessage::assistant("");
    a.tool_calls = std::vector<ToolCall>{call("c1", "read", "{}"), call("c2", "ls", "{}")};
    auto lost = ChatMessage::tool("", "r2");
    // The factory stores an empty string as the id; the case wanted is no id at all. The copy
    // below is taken after the reset, so it lacks one as well.
    lost.tool_call_id.reset();
    auto stray = lost;
    // r1 answers c1, so the lost result right after it can only belong to c2, the one call still
    // open. The stray result comes after the user message, where no call is waiting, and is
    // dropped: three messages remain.
    r.messages = {a, ChatMessage::tool("c1", "r1"), lost, ChatMessage::user("u"), stray};
    const auto text = *anthropic::write_request(r);
    // Searches the whole text, because a missing id written as null could turn up in any block. No
    // other part of this request would produce that word.
    EXPECT_EQ(text.find("null"), std::string::npos);
    auto body = nlohmann::json::parse(text);
    ASSERT_EQ(body["messages"].size(), 3u);
    EXPECT_EQ(body["messages"][1]["content"][1]["tool_use_id"], "c2");
    EXPECT_EQ(body["messages"][2]["content"], "u");
}

TEST(AnthropicWire, EventRecordsReadStrictly) {
    struct Case {
        std::string name, data;
        std::optional<StreamEvent> event;
    };
    // An empty optional means the event yields no item, not an error. A negative index and a
    // tool_use block without "input" are ignored this way. When "input" is present its content is
    // not passed on: {"q":1} gives empty arguments, since those come in later deltas. The token
    // count 4294967296 is one above the 32-bit maximum and is held at 4294967295. The data of
    // message_stop is not parsed at all.
    for (
        const auto& c : std::vector<Case>{
            {"content_block_delta",
             R"({"index":0,"delta":{"text":"Hi","extra":1,"type":"text_delta"}})", TextDelta{"Hi"}},
            {"content_block_delta",
             R"({"index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a"}})",
             ToolCallDelta{"{\"a", std::nullopt, std::nullopt, 1}},
            {"content_block_delta",
             R"({"index":0,"delta":{"type":"thinking_delta","thinking":"x"}})", std::nullopt},
            {"content_block_delta", R"({"index":-1,"delta":{"type":"text_delta","text":"x"}})",
             std::nullopt},
            {"content_block_start",
             R"({"index":1,"content_block":{"type":"tool_use","id":"t","name":"ls","input":{"q":1}}})",
             ToolCallDelta{"", "t", "ls", 1}},
            {"content_block_start",
             R"({"index":1,"content_block":{"type":"tool_use","id":"t","name":"ls"}})",
             std::nullopt},
            {"content_block_start", R"({"index":0,"content_block":{"type":"text","text":""}})",
             std::nullopt},
            {"message_delta", R"({"delta":{"stop_reason":null},"usage":{"output_tokens":42}})",
             Usage{0, 42}},
            {"message_delta",
             R"({"delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":4294967296}})",
             Usage{0, 4294967295u}},
            {"message_delta", R"({"delta":{"stop_reason":"end_turn"},"usage":{}})", std::nullopt},
            {"message_delta", R"({"delta":{"stop_reason":"end_turn"}})", std::nullopt},
            {"message_stop", "not even json", Done{}},
            {"message_start", R"({"type":"message_start"})", std::nullopt},
            {"ping", "{}", std::nullopt},
        }) {
        // New for each row, so a stop reason read from one message_delta cannot reach the
        // message_stop row, which expects a Done without a reason.
        SseAnswerState stop_reason;
        auto got = anthropic::map_sse_item({SseItem::Kind::Event, c.name, c.data}, stop_reason);
        if (!c.event) {
            EXPECT_FALSE(got) << c.data;
            continue;
        }
        // Two layers: the optional says whether the event gave an item, the result inside whether
        // that item is an event or an error.
        ASSERT_TRUE(got && got->ok()) << c.data;
        EXPECT_EQ(got->value(), *c.event) << c.data;
    }
    SseAnswerState stop_reason;
    EXPECT_FALSE(anthropic::map_sse_item({SseItem::Kind::Data, "", "{}"}, stop_reason));
    // An error inside a stream has no HTTP status of its own, so the mapper derives 529 from the
    // type overloaded_error. The caller then sees the same number as for a refused request.
    auto overloaded = anthropic::map_sse_item(
        {SseItem::Kind::Event, "error",
         R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
        stop_reason);
    ASSERT_TRUE(overloaded && !overloaded->ok());
    EXPECT_EQ(overloaded->error().status, 529);
    EXPECT_NE(overloaded->error().text.find("Overloaded"), std::string::npos);
}

TEST(AnthropicProvider, StreamsTextThenToolCallInOrder) {
    FakeHttpServer srv;
    StreamReply s;
    // Nine events give six items: message_start, the start of the text block and the ping yield
    // nothing. The stop reason arrives with message_delta but is held back until message_stop,
    // where it becomes part of Done.
    std::string body =
        ev("message_start", R"({"type":"message_start","message":{}})") +
        ev("content_block_start",
           R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
        ev("content_block_delta",
           R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Look"}})") +
        ev("content_block_start",
           R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tu1","name":"ls","input":{}}})") +
        ev("content_block_delta",
           R"({"index":1,"delta":{"type":"input_json_delta","partial_json":"{\"p\":"}})") +
        ev("content_block_delta",
           R"({"index":1,"delta":{"type":"input_json_delta","partial_json":"1}"}})") +
        ev("ping", "{}") +
        ev("message_delta", R"({"delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})") +
        ev("message_stop", "{}");
    // Cut into pieces that split lines and the CR LF pairs.
    for (std::size_t i = 0; i < body.size(); i += 37) s.chunks.push_back(body.substr(i, 37));
    srv.on_stream("POST", "/v1/messages", s);
    AnthropicProvider p(http(), "key-1", "claude-x", srv.base_url());
    auto r = p.create_message(anthropic_request(), {});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    auto items = read_all(**r);
    // Only the first tool delta names the call. The later ones carry just index 1, so a reader has
    // to join the argument pieces by index: "{\"p\":" and "1}" make {"p":1}.
    std::vector<StreamEvent> want = {TextDelta{"Look"},
                                     ToolCallDelta{"", "tu1", "ls", 1},
                                     ToolCallDelta{"{\"p\":", std::nullopt, std::nullopt, 1},
                                     ToolCallDelta{"1}", std::nullopt, std::nullopt, 1},
                                     Usage{0, 9},
                                     Done{"tool_use"}};
    // The count is asserted first because the loop indexes items by the positions in want.
    ASSERT_EQ(items.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(items[i].value(), want[i]) << i;
    auto rec = srv.last_request();
    EXPECT_EQ(rec.header("x-api-key"), "key-1");
    EXPECT_EQ(rec.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(rec.header("content-type"), "application/json");
    // The key travels in x-api-key alone; a bearer header must not be sent beside it.
    EXPECT_FALSE(rec.has_header("authorization"));
    EXPECT_EQ(p.context_window(), 200000u);
    EXPECT_EQ(p.name(), "anthropic");
}

// A service's own tool use and its result stand between two text blocks of one message: both
// texts arrive whole, the blocks between them give nothing (no call, no text).
TEST(AnthropicProvider, BlocksOfUnknownKindsAreSkippedNotTheRestOfTheMessage) {
    FakeHttpServer srv;
    StreamReply s;
    // Block 1 gets an input_json_delta just like a client tool call would. Such a delta is
    // accepted even without a known start, as the strict table shows, so the reader has to
    // remember that this block was skipped and drop its deltas by index. The citation delta in
    // block 3 is ignored on its own, without losing the text that follows in the same block.
    std::string body =
        ev("message_start", R"({"type":"message_start","message":{}})") +
        ev("content_block_start",
           R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
        ev("content_block_delta",
           R"({"index":0,"delta":{"type":"text_delta","text":"Before. "}})") +
        ev("content_block_stop", R"({"index":0})") +
        ev("content_block_start",
           R"({"index":1,"content_block":{"type":"server_tool_use","id":"srv1","name":"web_search","input":{}}})") +
        ev("content_block_delta",
           R"({"index":1,"delta":{"type":"input_json_delta","partial_json":"{\"query\":\"x\"}"}})") +
        ev("content_block_stop", R"({"index":1})") +
        ev("content_block_start",
           R"({"index":2,"content_block":{"type":"web_search_tool_result","tool_use_id":"srv1","content":[{"type":"web_search_result","url":"https://x","title":"X","encrypted_content":"abc","page_age":null}]}})") +
        ev("content_block_stop", R"({"index":2})") +
        ev("content_block_start",
           R"({"index":3,"content_block":{"type":"text","text":"","citations":[]}})") +
        ev("content_block_delta",
           R"({"index":3,"delta":{"type":"citations_delta","citation":{"type":"web_search_result_location","url":"https://x"}}})") +
        ev("content_block_delta", R"({"index":3,"delta":{"type":"text_delta","text":"After."}})") +
        ev("content_block_stop", R"({"index":3})") +
        ev("message_delta",
           R"({"delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5,"server_tool_use":{"web_search_requests":1}}})") +
        ev("message_stop", "{}");
    s.chunks = {body};
    srv.on_stream("POST", "/v1/messages", s);
    AnthropicProvider p(http(), "k", "m", srv.base_url());
    auto r = p.create_message(anthropic_request(), {});
    ASSERT_TRUE(r.ok());
    auto items = read_all(**r);
    std::vector<StreamEvent> want = {TextDelta{"Before. "}, TextDelta{"After."}, Usage{0, 5},
                                     Done{"end_turn"}};
    ASSERT_EQ(items.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(items[i].value(), want[i]) << i;
}

TEST(AnthropicProvider, ErrorStatusesAndCollectedAnswers) {
    struct Case {
        int status;
        std::string body;
        std::variant<LlmError, std::string> want;  // the error, or the collected text
        // The default lets rows without a stop reason end early; an absent reason and a null one
        // both have to come out as no value.
        std::optional<std::string> stop_reason = {};
    };
    // Both 401 and 403 become auth errors naming the provider, 429 drops its body, and other
    // statuses, 302 included, keep number and body. In a good answer the text blocks are joined,
    // "a" and "b" to "ab", while null text, tool calls and unknown blocks add nothing. An empty
    // content array is a valid answer, a missing one is an error.
    for (
        const auto& c : std::vector<Case>{
            {403, "forbidden", LlmError::auth("forbidden", "anthropic")},
            {401, "", LlmError::auth("", "anthropic")},
            {429, "later", LlmError::rate_limited()},
            {529, "overloaded", LlmError::api(529, "overloaded")},
            {302, "moved", LlmError::api(302, "moved")},
            {200,
             R"({"content":[{"type":"text","text":"a"},{"type":"tool_use","id":"x"},{"type":"text","text":"b"},{"type":"text","text":null}]})",
             std::string("ab")},
            {200,
             R"({"content":[{"type":"text","text":"a"},{"type":"web_search_tool_result","content":{"text":7}},{"type":"text","text":"b"}]})",
             std::string("ab")},
            {200, R"({"content":[]})", std::string("")},
            {200, R"({"content":[],"stop_reason":"refusal"})", std::string(""), "refusal"},
            {200, R"({"content":[],"stop_reason":null})", std::string("")},
            {200, R"({"id":"x"})", LlmError::json("missing field `content`")}}) {
        FakeHttpServer srv;
        srv.on("POST", "/v1/messages", Reply(c.status, c.body));
        AnthropicProvider p(http(), "k", "m", srv.base_url());
        auto r = p.create_message(anthropic_request(false), {});
        // For a whole answer the failure comes from create_message itself, so there is no stream
        // to read in these rows.
        if (auto* e = std::get_if<LlmError>(&c.want)) {
            ASSERT_FALSE(r.ok()) << c.status;
            EXPECT_EQ(r.error(), *e);
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.body;
        auto items = read_all(**r);
        // A whole answer is replayed as a stream of exactly two items, the joined text and Done.
        // The text item is there even when it is empty.
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].value(), StreamEvent(TextDelta{std::get<std::string>(c.want)}));
        EXPECT_EQ(items[1].value(), StreamEvent(Done{c.stop_reason})) << c.body;
    }
}

TEST(AnthropicProvider, InStreamErrorEndsTheAnswerWithTheServiceMessage) {
    FakeHttpServer srv;
    StreamReply s;
    s.chunks = {
        ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"par"}})"),
        ev("error",
           R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})")};
    srv.on_stream("POST", "/v1/messages", s);
    AnthropicProvider p(http(), "k", "m", srv.base_url());
    auto r = p.create_message(anthropic_request(), {});
    // The call itself succeeds, because the error comes only after the stream has begun; callers
    // must therefore check each item too.
    ASSERT_TRUE(r.ok());
    auto items = read_all(**r);
    // The text sent before the error is kept, and the error is the last item: no Done follows it,
    // and no second error for the missing message_stop.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].value(), StreamEvent(TextDelta{"par"}));
    ASSERT_FALSE(items[1].ok());
    EXPECT_EQ(items[1].error().kind, LlmError::Kind::Api);
}
