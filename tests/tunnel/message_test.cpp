// Reading and writing relay messages: the wire form the relay and this client agree on.
#include "tunnel/message.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zv::tunnel;

TEST(TunnelMessage, WritesMembersInTheirOrderAndLeavesAbsentOnesOut) {
    EXPECT_EQ(encode_tunnel_message({Ping{}}), R"({"type":"ping"})");
    EXPECT_EQ(encode_tunnel_message({Pong{}}), R"({"type":"pong"})");
    EXPECT_EQ(encode_tunnel_message({HttpResponse{"r1", 204, std::nullopt, std::nullopt}}),
              R"({"type":"http_response","id":"r1","status":204})");
    EXPECT_EQ(encode_tunnel_message({HttpResponse{"r1", 204, HeaderList{}, ""}}),
              R"({"type":"http_response","id":"r1","status":204,"headers":[],"body":""})");
    EXPECT_EQ(encode_tunnel_message({HttpRequest{
                  "a", "GET", "/x?q=1", HeaderList{{"X-A", "1"}, {"X-A", "é\"\n"}}, "aGk="}}),
              "{\"type\":\"http_request\",\"id\":\"a\",\"method\":\"GET\",\"path\":\"/x?q=1\","
              "\"headers\":[[\"X-A\",\"1\"],[\"X-A\",\"é\\\"\\n\"]],\"body\":\"aGk=\"}");
    EXPECT_EQ(encode_tunnel_message({Disconnect{"bye"}}),
              R"({"type":"disconnect","reason":"bye"})");
    auto data = nlohmann::json::parse(R"({"z":1,"a":[true,null],"m":"ü"})");
    EXPECT_EQ(
        encode_tunnel_message({EngineEvent{"turn", data}}),
        R"({"type":"engine_event","event_type":"turn","data":{"a":[true,null],"m":"ü","z":1}})");
    EXPECT_EQ(encode_tunnel_message({EngineEvent{"n", nullptr}}),
              R"({"type":"engine_event","event_type":"n","data":null})");
}

TEST(TunnelMessage, ReadsWhatItWritesAndTheArrayForm) {
    TunnelMessage req{HttpRequest{"1", "POST", "/p", HeaderList{{"a", "1"}, {"a", "2"}}, "eA=="}};
    auto back = decode_tunnel_message(encode_tunnel_message(req));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, req);

    auto arr = decode_tunnel_message(R"(["http_request","1","GET","/"])");
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(*arr, (TunnelMessage{HttpRequest{"1", "GET", "/", std::nullopt, std::nullopt}}));
    auto resp = decode_tunnel_message(R"(["http_response","1",200,[["a","b"]],"eA=="])");
    ASSERT_TRUE(resp);
    EXPECT_EQ(*resp, (TunnelMessage{HttpResponse{"1", 200, HeaderList{{"a", "b"}}, "eA=="}}));
}

struct ReadCase {
    const char* text;
    bool reads;
};

TEST(TunnelMessage, ReadingRules) {
    const ReadCase cases[] = {
        {R"({"type":"ping"})", true},
        {R"({"type":"ping","ts":12345,"x":{"y":[1]}})", true},
        {" \t\r\n{\"type\":\"pong\"}\n", true},
        {R"({"id":"1","method":"GET","path":"/","type":"http_request"})", true},
        {R"({"type":"http_request","id":"1","method":"GET","path":"/","headers":null,"body":null})",
         true},
        {R"({"type":"http_request","id":"1","method":"GET","path":"/","extra":5})", true},
        {R"({"type":"http_response","id":"1","status":0})", true},
        {R"({"type":"http_response","id":"1","status":65535})", true},
        {R"({"type":"engine_event","event_type":"e","data":null})", true},
        {R"({"type":"disconnect","reason":""})", true},
        // failures
        {R"({"type":"PING"})", false},
        {R"({"type":"Ping"})", false},
        {R"({"type":3})", false},
        {R"({"kind":"ping"})", false},
        {R"({"type":"ping","type":"ping"})", false},
        {R"({"type":"http_request","id":"1","id":"2","method":"GET","path":"/"})", false},
        {R"({"type":"http_request","id":"1","method":"GET"})", false},
        {R"({"type":"http_request","id":1,"method":"GET","path":"/"})", false},
        {R"({"type":"http_request","id":"1","method":"GET","path":"/","headers":{"a":"b"}})",
         false},
        {R"({"type":"http_request","id":"1","method":"GET","path":"/","headers":[["a"]]})", false},
        {R"({"type":"http_request","id":"1","method":"GET","path":"/","body":5})", false},
        {R"({"type":"http_response","id":"1","status":"200"})", false},
        {R"({"type":"http_response","id":"1","status":200.0})", false},
        {R"({"type":"http_response","id":"1","status":2e2})", false},
        {R"({"type":"http_response","id":"1","status":70000})", false},
        {R"({"type":"http_response","id":"1","status":-1})", false},
        {R"({"type":"engine_event","event_type":"e"})", false},
        {R"({"type":"disconnect"})", false},
        {R"({"type":"ping"} {"type":"ping"})", false},
        {R"({"type":"ping"}x)", false},
        {R"("ping")", false},
        {"null", false},
        {"", false},
        {"not json", false},
        {R"(["ping","extra"])", false},
        {R"(["http_request","1","GET"])", false},
        {R"([])", false},
    };
    for (const auto& c : cases) {
        auto r = decode_tunnel_message(c.text);
        EXPECT_EQ(r.ok(), c.reads) << c.text << (r ? "" : " -> " + r.error());
    }
}

TEST(TunnelMessage, NestingStopsAtTheHundredAndTwentyEighthLevel) {
    auto nested = [](int levels) {
        // The message object is level 1; `levels - 1` arrays inside its data.
        return R"({"type":"engine_event","event_type":"e","data":)" + std::string(levels - 1, '[') +
               std::string(levels - 1, ']') + "}";
    };
    EXPECT_TRUE(decode_tunnel_message(nested(127)));
    EXPECT_FALSE(decode_tunnel_message(nested(128)));
    EXPECT_TRUE(parse_json_value(std::string(127, '[') + std::string(127, ']')));
    EXPECT_FALSE(parse_json_value(std::string(128, '[') + std::string(128, ']')));
}

}  // namespace
