// The provider-neutral conversation records and the one interface through which everything talks
// to a language model: a ChatRequest goes in, a ChatStream of StreamEvents comes out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "llm/error.hpp"
#include "runtime/cancel.hpp"
#include "runtime/result.hpp"
#include "runtime/utf8.hpp"
#include "types/tool_call.hpp"

namespace zv::llm {

using types::FunctionCall;
using types::ToolCall;

enum class ChatRole : std::uint8_t { User = 0, Assistant = 1, System = 2, Tool = 3 };

// "user", "assistant", "system", "tool".
std::string_view role_name(ChatRole role);

struct ChatMessage {
    ChatRole role = ChatRole::User;
    std::string content;
    // Present (even empty) makes providers write the message in its tool-call form.
    std::optional<std::vector<ToolCall>> tool_calls;
    std::optional<std::string> tool_call_id;
    std::optional<std::string> reasoning_content;

    // The message's size as the engine counts the context.
    std::uint64_t estimate_tokens() const;

    static ChatMessage user(std::string text) { return make(ChatRole::User, std::move(text)); }
    static ChatMessage assistant(std::string text) {
        return make(ChatRole::Assistant, std::move(text));
    }
    static ChatMessage system(std::string text) { return make(ChatRole::System, std::move(text)); }
    static ChatMessage tool(std::string call_id, std::string result) {
        auto m = make(ChatRole::Tool, std::move(result));
        m.tool_call_id = std::move(call_id);
        return m;
    }
    // The one door into the history: whatever bytes a text came with (a file name, a paste, a
    // command's output), the history and every request hold UTF-8.
    static ChatMessage make(ChatRole role, std::string content) {
        ChatMessage m;
        m.role = role;
        m.content = std::move(content);
        make_valid_utf8(m.content);
        return m;
    }
};

// A list of messages that shares its elements when it is copied: a request carries the engine's
// history without copying it. Changing a list whose elements another list still holds copies
// them first, so no holder ever sees another's change. Reading is safe from any thread; a list
// is changed by one thread at a time, like a vector.
class ChatMessages {
  public:
    using value_type = ChatMessage;
    using const_iterator = std::vector<ChatMessage>::const_iterator;
    using const_reverse_iterator = std::vector<ChatMessage>::const_reverse_iterator;

    ChatMessages() = default;
    ChatMessages(std::vector<ChatMessage> messages)  // NOLINT(google-explicit-constructor)
        : p_(std::make_shared<std::vector<ChatMessage>>(std::move(messages))) {}
    ChatMessages(std::initializer_list<ChatMessage> messages)
        : p_(std::make_shared<std::vector<ChatMessage>>(messages)) {}

    const std::vector<ChatMessage>& vector() const { return p_ ? *p_ : empty_list(); }
    operator const std::vector<ChatMessage>&() const { return vector(); }  // NOLINT

    std::size_t size() const { return vector().size(); }
    bool empty() const { return vector().empty(); }
    const ChatMessage& operator[](std::size_t i) const { return vector()[i]; }
    const ChatMessage& front() const { return vector().front(); }
    const ChatMessage& back() const { return vector().back(); }
    const_iterator begin() const { return vector().begin(); }
    const_iterator end() const { return vector().end(); }
    const_reverse_iterator rbegin() const { return vector().rbegin(); }
    const_reverse_iterator rend() const { return vector().rend(); }

    // The messages to change in place; copied first while another list shares them.
    std::vector<ChatMessage>& own() {
        if (!p_) {
            p_ = std::make_shared<std::vector<ChatMessage>>();
        } else if (p_.use_count() != 1) {
            p_ = std::make_shared<std::vector<ChatMessage>>(*p_);
        } else {
            // The last other holder's reads come before its release of the elements.
            std::atomic_thread_fence(std::memory_order_acquire);
        }
        return *p_;
    }
    void push_back(ChatMessage m) { own().push_back(std::move(m)); }
    void clear() {
        if (p_ && p_.use_count() == 1)
            own().clear();
        else
            p_.reset();
    }

  private:
    static const std::vector<ChatMessage>& empty_list() {
        static const std::vector<ChatMessage> none;
        return none;
    }
    std::shared_ptr<std::vector<ChatMessage>> p_;
};

struct ToolDefinition {
    std::string name;
    std::string description;
    nlohmann::json input_schema;
};

struct ChatRequest {
    std::string model;
    ChatMessages messages;
    std::optional<std::vector<ToolDefinition>> tools;
    std::optional<std::string> system_prompt;
    std::optional<std::string> scope_prompt;
    std::optional<std::string> context_prompt;
    std::uint32_t max_tokens = 8192;
    bool stream = true;
    bool disable_thinking = false;
};

// The five kinds of StreamEvent.
struct TextDelta {
    std::string text;
    bool operator==(const TextDelta&) const = default;
};
struct ToolCallDelta {
    std::string arguments;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::uint64_t index = 0;
    bool operator==(const ToolCallDelta&) const = default;
};
struct ThinkingDelta {
    std::string text;
    bool operator==(const ThinkingDelta&) const = default;
};
struct Usage {
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
    bool operator==(const Usage&) const = default;
};
// The end of the answer, with the service's reason for stopping when it gave one ("stop",
// "length", "content_filter", "end_turn", "max_tokens", "refusal", ...).
struct Done {
    std::optional<std::string> stop_reason;
    bool operator==(const Done&) const = default;
};

using StreamEvent = std::variant<TextDelta, ToolCallDelta, ThinkingDelta, Usage, Done>;
using StreamItem = Result<StreamEvent, LlmError>;

// One answer as it arrives. Read by one thread; dropping it abandons the answer (its reader
// stops and the connection is closed).
class ChatStream {
  public:
    virtual ~ChatStream() = default;
    // The next item; nullopt once the stream has ended. Blocks until one is there.
    virtual std::optional<StreamItem> next() = 0;

    enum class Poll { Item, End, Timeout };
    struct Polled {
        Poll status = Poll::End;
        std::optional<StreamItem> item;
    };
    // Like next, but waits at most `timeout` (streams that are ready at once never time out).
    virtual Polled next_for(std::chrono::milliseconds timeout) {
        (void)timeout;
        auto item = next();
        if (!item) return {Poll::End, std::nullopt};
        return {Poll::Item, std::move(item)};
    }
};

// A stream over a fixed list of items (non-streamed answers, the echo provider).
class FixedChatStream final : public ChatStream {
  public:
    explicit FixedChatStream(std::vector<StreamEvent> events) : events_(std::move(events)) {}
    std::optional<StreamItem> next() override {
        if (pos_ >= events_.size()) return std::nullopt;
        return StreamItem(std::move(events_[pos_++]));
    }

  private:
    std::vector<StreamEvent> events_;
    std::size_t pos_ = 0;
};

using CreateResult = Result<std::unique_ptr<ChatStream>, LlmError>;

// A language-model provider: shared by many owners, safe to call from any thread, no state per
// request.
class LlmProvider {
  public:
    virtual ~LlmProvider() = default;
    // "echo", "anthropic", or the OpenAI-compatible vendor's name.
    virtual std::string name() const = 0;
    // Sends the request and waits for the response's status (for a streamed answer) or the whole
    // answer. Runs on the caller's thread; a streamed answer gets its own reader thread.
    // Setting `cancel` ends a streamed answer with LlmError::Cancelled within 100 ms, and
    // abandons a call still waiting for its answer with the same error.
    virtual CreateResult create_message(ChatRequest request, CancelFlag cancel) const = 0;
    // The context window in tokens of the model the provider was built with.
    virtual std::uint64_t context_window() const = 0;
};

// Quick token count of a text: bytes divided by 4, or by 3.5 when it looks like code.
std::uint64_t estimate_tokens(std::string_view text);

}  // namespace zv::llm
