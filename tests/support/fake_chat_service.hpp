// A fake OpenAI-compatible chat service on 127.0.0.1 for tests: it tells each request's kind by
// its prompt (a turn, a classification, a compression, a turn or page summary, a project
// introduction, or a kind a test registers), answers it from that kind's script, can fail, stall
// or cut any kind, and checks that every conversation it receives is one a real service accepts.
//
// Use: point an `llm::OpenAiProvider` at `base_url()` (it posts to /v1/chat/completions), script
// answers with `push_answer`/`set_answer`/`set_responder`, run the code, then look at `calls()`
// and expect `problems()` to be empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"

namespace zv::test {

// The built-in kinds; a registered kind (`add_kind`) is named by the test.
namespace chat_kind {
inline constexpr const char* Turn = "turn";
inline constexpr const char* Classification = "classification";
inline constexpr const char* Compression = "compression";
inline constexpr const char* TurnSummary = "turn_summary";
inline constexpr const char* WebSummary = "web_summary";
inline constexpr const char* Introduction = "introduction";
}  // namespace chat_kind

struct WireToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // the JSON text as sent
};

struct WireMessage {
    std::string role;  // "system", "user", "assistant" or "tool"
    std::string content;
    std::string tool_call_id;              // tool messages
    std::vector<WireToolCall> tool_calls;  // assistant messages
};

// One request as the service read it.
struct ChatCall {
    std::string kind;
    std::string model;
    bool stream = false;
    std::uint64_t max_tokens = 0;
    bool thinking_disabled = false;
    std::vector<std::string> tool_names;  // the offered tools, in order
    std::vector<WireMessage> messages;
    // The first user message's text (the whole prompt of a background request).
    std::string first_user;
    // The last user message's text (the running turn's prompt in a turn request).
    std::string last_user;
    std::vector<std::string> problems;  // what makes this conversation invalid; empty when fine
    std::string body;                   // the raw request body
};

// What to send back for one request.
struct ChatAnswer {
    enum class Fault {
        None,       // a complete answer
        HttpError,  // `status` with `error_body`
        Stall,      // after the text chunks, nothing more until release_stalls() or the client
                    // goes away (a non-streamed answer sends its headers and no body)
        Cut,        // the connection drops after the text and tool-call chunks (a non-streamed
                    // answer after half of its body)
        Endless,    // streamed answers: the last text or tool-call chunk is sent again and again
                    // until the client goes away
    };

    std::string text;
    std::string reasoning;
    std::vector<WireToolCall> tool_calls;
    // Sent as the closing usage chunk; absent: estimated from the request and answer sizes.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> usage;  // {prompt, completion}
    // The usage record leaves out its total, as some services do.
    bool usage_without_total = false;
    std::string finish_reason;  // empty: "tool_calls" with calls, else "stop"
    // Streamed answers: SSE data payloads sent in place of the generated ones ("[DONE]" is not
    // added); for malformed or unusual streams.
    std::vector<std::string> raw_chunks;
    // Streamed answers: split the text into pieces of this many bytes (0: one piece).
    std::size_t text_piece = 0;
    std::chrono::milliseconds delay{0};  // before the first byte (and between streamed chunks)
    Fault fault = Fault::None;
    int status = 500;
    std::string error_body;  // empty: an OpenAI-style error object

    static ChatAnswer reply(std::string text);
    static ChatAnswer calls(std::vector<WireToolCall> calls, std::string text = {});
    static ChatAnswer http_error(int status, std::string body = {});
    static ChatAnswer stall(std::string partial_text = {});
    static ChatAnswer cut(std::string partial_text = {});
};

class FakeChatService {
  public:
    using Responder = std::function<ChatAnswer(const ChatCall&)>;
    using Matcher = std::function<bool(const ChatCall&)>;

    FakeChatService();
    ~FakeChatService();
    FakeChatService(const FakeChatService&) = delete;
    FakeChatService& operator=(const FakeChatService&) = delete;

    // The provider's base URL ("http://127.0.0.1:<port>").
    std::string base_url() const;
    FakeHttpServer& http() { return server_; }

    // Answers for a kind, taken in this order: one-off answers in the order pushed, then the
    // responder, then the standing answer, then the kind's default (below).
    void push_answer(const std::string& kind, ChatAnswer answer);
    void set_answer(const std::string& kind, ChatAnswer answer);
    void set_responder(const std::string& kind, Responder responder);
    // Shorthand for push_answer(chat_kind::Turn, …).
    void push_turn(ChatAnswer answer) { push_answer(chat_kind::Turn, std::move(answer)); }

    // A kind of the test's own: requests the matcher accepts get `kind` (registered kinds are
    // tried in order of registration, before the built-in ones). Answers as above.
    void add_kind(const std::string& kind, Matcher matcher);
    // Matchers on the first user message.
    static Matcher prompt_starts_with(std::string prefix);
    static Matcher prompt_contains(std::string text);

    std::vector<ChatCall> calls() const;
    std::vector<ChatCall> calls(const std::string& kind) const;
    std::size_t count(const std::string& kind) const;
    // Waits until `n` requests of `kind` have arrived; false when `timeout` passes first.
    bool wait_for(const std::string& kind, std::size_t n, std::chrono::milliseconds timeout) const;
    // Waits until `n` answers are stalled at once.
    bool wait_stalled(int n, std::chrono::milliseconds timeout) const;

    // Every problem found in any request so far, as "#<call> <kind>: <problem>".
    std::vector<std::string> problems() const;

    // Ends every stalled answer (as a cut connection), now and later.
    void release_stalls();

    // Defaults: a turn answers "Done."; a classification {"domain":"Coding","confidence":0.9}; a
    // compression one Coding fragment in a JSON array; a turn summary one Coding JSON object; a
    // page summary "Summary of the page."; an introduction a short paragraph; a registered kind
    // "OK.".
    static ChatAnswer default_answer(const std::string& kind);

    // The checks applied to every request (also usable on their own): the first non-system
    // message is a user message, every tool call is answered by a tool message in the block
    // right after its assistant message, no tool message lacks its call, tool call ids are
    // unique in the conversation, and call arguments are JSON objects.
    static std::vector<std::string> check_conversation(const std::vector<WireMessage>& messages);

  private:
    struct State;
    void handle(const httplib::Request& req, httplib::Response& res);

    std::shared_ptr<State> state_;
    FakeHttpServer server_;
};

}  // namespace zv::test
