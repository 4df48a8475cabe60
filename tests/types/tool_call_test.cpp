// The tool-call list's JSON form.
#include "types/tool_call.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zv::types {
namespace {

// Checks that a tool-call list turns into one exact compact JSON text and reads back equal, and
// that malformed input comes back as a failed result.
TEST(ToolCallJson, CompactDeclarationOrderWithArgumentsAsText) {
    EXPECT_EQ(tool_calls_to_json({}), "[]");
    std::vector<ToolCall> calls = {
        {"c1", "function", {"read_file", R"({"path":"a \"b\"\\c\n"})"}},
        {"c2", "function", {"write_file", "{\"path\":\"文件.txt\",\"x\":\"\x7f\x01\"}"}},
    };
    std::string text = tool_calls_to_json(calls);
    EXPECT_EQ(
        text,
        R"([{"id":"c1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a \\\"b\\\"\\\\c\\n\"}"}},)"
        "{\"id\":\"c2\",\"type\":\"function\",\"function\":{\"name\":\"write_file\",\"arguments\":"
        "\"{\\\"path\\\":\\\"文件.txt\\\",\\\"x\\\":\\\"\x7f\\u0001\\\"}\"}}]");
    auto back = tool_calls_from_json(text);
    // Must stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, calls);
    // Any JSON reader gets the argument text back exactly.
    EXPECT_EQ(nlohmann::json::parse(text)[0]["function"]["arguments"], calls[0].function.arguments);
}

TEST(ToolCallJson, NlohmannConversions) {
    nlohmann::json j = ToolCall{"x", "function", {"ls", "{}"}};
    EXPECT_EQ(j["function"]["name"], "ls");
    EXPECT_EQ(j.get<ToolCall>(), (ToolCall{"x", "function", {"ls", "{}"}}));
    EXPECT_FALSE(tool_calls_from_json("{}").ok());
    EXPECT_FALSE(tool_calls_from_json("[{\"id\":1}]").ok());
}

}  // namespace
}  // namespace zv::types
