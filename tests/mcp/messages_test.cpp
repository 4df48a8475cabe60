// The wire format: member order of what we write, and how every kind of line is read.
#include "mcp/messages.hpp"

#include <gtest/gtest.h>

#include "mcp/client.hpp"
#include "mcp/tool_proxy.hpp"

namespace zv::mcp {
namespace {

// Whole strings are compared, so a changed member order, an added space or an extra member fails
// the test. The envelope keeps the order jsonrpc, id, method, params, while objects inside params
// come out sorted by key.
TEST(McpMessages, RequestsKeepTheirMemberOrder) {
    // A null params pointer leaves the member out altogether; it is not written as "params":null.
    EXPECT_EQ(encode_request(2, "tools/list", nullptr),
              R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    // Name is given first here but arguments is written first, as Json sorts its keys. The line
    // break inside the message must leave as the two characters \n, since a raw one would split
    // the message over two lines.
    Json call = {{"name", "echo"}, {"arguments", {{"message", "a\nb"}}}};
    EXPECT_EQ(
        encode_request(3, "tools/call", &call),
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":{"message":"a\nb"},"name":"echo"}})");
    Json init = {{"protocolVersion", "2024-11-05"},
                 {"clientInfo", {{"version", "0.1.0"}, {"name", "zorvinta"}}},
                 {"capabilities", Json::object()}};
    EXPECT_EQ(
        init.dump(),
        R"({"capabilities":{},"clientInfo":{"name":"zorvinta","version":"0.1.0"},"protocolVersion":"2024-11-05"})");
    EXPECT_EQ(encode_notification("notifications/initialized", nullptr),
              R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    // Unlike a request, an error reply is sorted throughout, so error comes before id and jsonrpc.
    // The id goes back with the type it came with, here a string.
    EXPECT_EQ(
        encode_error_reply(Json("s1"), -32601, "Method not found"),
        R"({"error":{"code":-32601,"message":"Method not found"},"id":"s1","jsonrpc":"2.0"})");
}

TEST(McpMessages, ClassifiesEveryKindOfLine) {
    struct Case {
        const char* line;
        std::size_t kind;  // index in ReceivedLine
    };
    // These follow the order of the alternatives in ReceivedLine; reordering the variant means
    // renumbering them.
    const std::size_t reply = 0, rejected = 1, note = 2, request = 3, not_json = 4, ignored = 5;
    // A reply's id must be a whole number that fits 64 unsigned bits: 18446744073709551615 passes,
    // while one more, -1, 1.0, 1e3 and "1" are rejected. A null result still counts as a result.
    // Valid JSON of no known shape, such as 42, is ignored, which differs from text that does not
    // parse.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"result":{"a":1}})", reply},
        {R"({"id":1,"result":1,"error":{"code":1,"message":"m"}})", reply},
        {R"({"id":1,"result":null})", reply},
        {R"({"id":18446744073709551615,"error":{"code":-32601,"message":"x"}})", reply},
        {"{\"id\":4,\"result\":true}\r", reply},
        {"  \t{\"id\":4,\"result\":true}\u00a0", reply},
        {R"({"id":"1","result":1})", rejected},
        {R"({"id":-1,"result":1})", rejected},
        {R"({"id":null,"result":1})", rejected},
        {R"({"id":1.0,"result":1})", rejected},
        {R"({"id":1e3,"result":1})", rejected},
        {R"({"id":18446744073709551616,"result":1})", rejected},
        {R"({"id":1,"error":{"code":1.5,"message":"m"}})", rejected},
        {R"({"id":1,"error":{"code":1}})", rejected},
        {R"({"id":1})", rejected},
        {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})", note},
        {R"({"jsonrpc":"2.0","id":"p","method":"ping"})", request},
        {"not json", not_json},
        {"42", ignored},
        {R"({"method":5})", ignored},
        {"   ", ignored},
        {"", ignored},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_line(c.line).index(), c.kind) << c.line;

    // With both result and error present, the result wins.
    auto r = std::get<line::Reply>(
        classify_line(R"({"id":1,"result":1,"error":{"code":1,"message":"m"}})"));
    EXPECT_TRUE(r.response.is_success());
    // The extra data member neither spoils the reply nor shows in the comparison below.
    auto e = std::get<line::Reply>(
        classify_line(R"({"id":7,"error":{"code":-32601,"message":"x","data":1}})"));
    EXPECT_EQ(e.response.id, 7u);
    EXPECT_EQ(std::get<JsonRpcErrorValue>(e.response.body), (JsonRpcErrorValue{-32601, "x"}));
    EXPECT_EQ(std::get<line::RejectedReply>(classify_line(R"({"id":1,"error":{"code":1}})")).error,
              "data did not match any variant of untagged enum JsonRpcResponseBody");
}

// Text blocks are joined with a line break and other blocks skipped. When no block qualifies, the
// whole result is dumped as JSON instead. isError leaves the text as it is.
TEST(McpMessages, CallResultsBecomeText) {
    struct Case {
        const char* result;
        const char* text;
    };
    // The type is matched by exact case and the text must be a string, so "Text" and a text of 1
    // both fall back to the dump. An empty text does count: "" and "z" give a leading line break.
    const Case cases[] = {
        {R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x"},{"type":"text","text":"b"}]})",
         "a\nb"},
        {R"({"content":[]})", R"({"content":[]})"},
        {R"({"content":[{"type":"Text","text":"a"},{"type":"text","text":1}]})",
         R"({"content":[{"text":"a","type":"Text"},{"text":1,"type":"text"}]})"},
        {R"({"content":[{"type":"text","text":""},{"type":"text","text":"z"}]})", "\nz"},
        {R"({"isError":true,"content":[{"type":"text","text":"bad"}]})", "bad"},
        {R"("s")", R"("s")"},
        {"null", "null"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call_result_text(Json::parse(c.result)), c.text) << c.result;
}

TEST(McpMessages, ResultsAreCutAtTheLimitOnACharacterBoundary) {
    // The limit is inclusive: exactly 50000 is returned without a notice.
    EXPECT_EQ(truncate_result(std::string(50000, 'a'), 50000), std::string(50000, 'a'));
    // The notice comes on top of the limit, so a cut result is longer than the maximum. The size
    // it names is that of the uncut text, counted in bytes.
    EXPECT_EQ(truncate_result(std::string(50001, 'a'), 50000),
              std::string(50000, 'a') + "...\n\n[MCP result truncated: 50001 chars (max 50000)]");
    // A limit of 0 means no limit.
    EXPECT_EQ(truncate_result(std::string(90000, 'a'), 0).size(), 90000u);
    // "é" is two bytes: a cut inside it moves back before it.
    EXPECT_EQ(truncate_result("ab\xc3\xa9z", 3),
              "ab...\n\n[MCP result truncated: 5 chars (max 3)]");
}

// Accepted are 1 to 64 characters; letters, digits, underscore and hyphen pass, while a space, an
// exclamation mark or a colon makes the name unfit.
TEST(McpMessages, ToolNamesTheModelServicesAccept) {
    EXPECT_TRUE(is_offerable_tool_name("get-annotated-message"));
    EXPECT_TRUE(is_offerable_tool_name("a_B9"));
    EXPECT_TRUE(is_offerable_tool_name(std::string(64, 'x')));
    EXPECT_FALSE(is_offerable_tool_name(std::string(65, 'x')));
    EXPECT_FALSE(is_offerable_tool_name(""));
    EXPECT_FALSE(is_offerable_tool_name("bad name!"));
    EXPECT_FALSE(is_offerable_tool_name("server::tool"));
}

// The client tests compare these same texts behind an "ERR " prefix, so a change of wording breaks
// both.
TEST(McpMessages, ClientErrorTexts) {
    EXPECT_EQ(McpClientError::server(-32601, "x").display(), "Server error: -32601 x");
    EXPECT_EQ(McpClientError::timeout().display(), "Timeout waiting for response");
    EXPECT_EQ(McpClientError::channel_closed().display(), "Channel closed");
    EXPECT_EQ(McpClientError::server_not_found("fs").display(), "Server not found: fs");
}

}  // namespace
}  // namespace zv::mcp
