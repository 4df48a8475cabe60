// Token estimates, error texts and debug forms, and the echo provider.
#include <gtest/gtest.h>

#include "llm/chat.hpp"
#include "llm/echo.hpp"
#include "llm/error.hpp"

using namespace zv::llm;
using namespace std::chrono_literals;

// The estimate is the byte count divided by 4, or by 3.5 once a text has three different code
// markers, rounded up.
TEST(EstimateTokens, CountsBytesWithACodeDivisor) {
    struct Case {
        std::string text;
        std::uint64_t tokens;
    };
    // Worked through: "hello world" is 11 bytes, 2.75, so 3. The code line has 24 bytes, and 24 /
    // 3.5 is 6.9, so 7, where the prose divisor would give 6. The run of braces has 101 bytes and
    // gives 26 at 4; at 3.5 it would be 29, so repeats of one marker do not turn prose into code.
    for (const auto& c : std::vector<Case>{
             {"", 0},
             {"a", 1},
             {"abcd", 1},
             {"abcde", 2},
             {"hello world", 3},
             {"h\xC3\xA9llo", 2},                // 6 bytes, not 5 characters
             {"{}", 1},                          // two markers: still prose
             {"fn main() { let x = 12 }", 7},    // 24 bytes, three markers: /3.5
             {"a->b::c xyz", 3},                 // two markers, /4
             {std::string(100, '{') + "}", 26},  // one marker counted once
         }) {
        EXPECT_EQ(estimate_tokens(c.text), c.tokens) << c.text;
    }
}

TEST(EstimateTokens, MessageAddsToolArgumentsAndFour) {
    EXPECT_EQ(ChatMessage::assistant("").estimate_tokens(), 4u);
    auto m = ChatMessage::assistant("");
    m.tool_calls =
        std::vector<ToolCall>{{"a", "function", {"read", "{}"}}, {"b", "function", {"ls", "{}"}}};
    // Four for the message plus one for each "{}". The two arguments are rounded up separately,
    // since joined they would be 4 bytes and one token; the tool names are not counted.
    EXPECT_EQ(m.estimate_tokens(), 6u);
}

TEST(LlmError, DisplayAndDebugForms) {
    struct Case {
        LlmError e;
        std::string display, debug;
    };
    // The display form keeps quotes and newlines raw, while the debug form escapes them and names
    // the kind. The provider of an auth error shows only in the debug form. A wait prints a
    // fraction only if it has one: 1.5 seconds, but 30 seconds.
    for (const auto& c : std::vector<Case>{
             {LlmError::http("connect failed"), "HTTP request failed: connect failed",
              R"(Http("connect failed"))"},
             {LlmError::json("bad \"x\""), "JSON serialization error: bad \"x\"",
              R"(Json("bad \"x\""))"},
             {LlmError::sse("t"), "SSE parse error: t", R"(Sse("t"))"},
             {LlmError::api(500, "oops\n"), "API returned error 500: oops\n",
              R"(Api { status: 500, body: "oops\n" })"},
             {LlmError::unexpected_end(), "Stream ended unexpectedly", "UnexpectedEnd"},
             {LlmError::cancelled(), "Request cancelled", "Cancelled"},
             {LlmError::rate_limited(), "Rate limited, retry later",
              "RateLimited { retry_after: None }"},
             {LlmError::rate_limited(1500ms), "Rate limited, retry after 1.5 seconds",
              "RateLimited { retry_after: Some(1.5s) }"},
             {LlmError::rate_limited(30s), "Rate limited, retry after 30 seconds",
              "RateLimited { retry_after: Some(30s) }"},
             {LlmError::auth("bad key", "openai"), "Authentication failed: bad key",
              R"(AuthError { message: "bad key", provider: "openai" })"},
             {LlmError::context_length_exceeded(130000, 128000),
              "Context length exceeded: 130000 > 128000",
              "ContextLengthExceeded { used: 130000, limit: 128000 }"},
         }) {
        EXPECT_EQ(c.e.to_string(), c.display);
        EXPECT_EQ(c.e.debug(), c.debug);
    }
}

TEST(EchoProvider, QuotesTheLastMessageWhateverItsRole) {
    const std::string tail =
        "\n\n_This is a Phase 1 placeholder \xE2\x80\x94 the engine is not yet connected. Set "
        "ZORVINTA_API_KEY to enable AI responses._";
    EchoProvider echo;
    EXPECT_EQ(echo.name(), "echo");
    EXPECT_EQ(echo.context_window(), 8192u);

    struct Case {
        std::vector<ChatMessage> messages;
        std::string quoted;
    };
    zv::CancelFlag cancelled;
    // Cancelled before the first call on purpose: this provider still has to give its full answer.
    cancelled.cancel();
    // The last message is quoted, be it a tool result or the assistant's own text, and an empty
    // history quotes nothing instead of failing.
    for (const auto& c : std::vector<Case>{
             {{}, ""},
             {{ChatMessage::user("hi"), ChatMessage::tool("t1", "result text")}, "result text"},
             {{ChatMessage::user("hi"), ChatMessage::assistant("answer")}, "answer"}}) {
        ChatRequest req;
        req.messages = c.messages;
        req.stream = false;
        auto s = echo.create_message(req, cancelled);
        ASSERT_TRUE(s.ok());
        // Even with streaming off the answer is pulled item by item: the text, then Done, then an
        // empty optional that marks the end.
        auto first = (*s)->next();
        ASSERT_TRUE(first && first->ok());
        EXPECT_EQ(std::get<TextDelta>(first->value()).text, "You said: " + c.quoted + tail);
        auto second = (*s)->next();
        ASSERT_TRUE(second && second->ok());
        EXPECT_TRUE(std::holds_alternative<Done>(second->value()));
        EXPECT_FALSE((*s)->next());
    }
}
