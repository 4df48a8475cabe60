// The secret check over a whole request, field by field, and over the body written from it.
#include "llm/request_guard.hpp"

#include <nlohmann/json.hpp>

#include "platform/known_secrets.hpp"
#include "platform/secret_door.hpp"
#include "runtime/json_bounded.hpp"

namespace zv::llm {
namespace {

using platform::holds_known_secret_remembered;
using platform::redact_in_place;

bool needs(const std::string& text) {
    return !text.empty() && holds_known_secret_remembered(text);
}

void redact_opt(std::optional<std::string>& text) {
    if (text && needs(*text)) redact_in_place(*text);
}

// A call's arguments stay JSON: each string of them is redacted, so the placeholder is a value
// and no escape is cut in two.
void redact_arguments(std::string& arguments) {
    if (!needs(arguments)) return;
    auto parsed = zv::parse_json_bounded(arguments);
    if (!parsed.is_discarded()) {
        platform::redact_json_texts(parsed);
        arguments = parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (!holds_known_secret_remembered(arguments)) return;
    }
    redact_in_place(arguments);
}

bool message_needs(const ChatMessage& m) {
    if (needs(m.content)) return true;
    if (m.reasoning_content && needs(*m.reasoning_content)) return true;
    if (m.tool_call_id && needs(*m.tool_call_id)) return true;
    if (m.tool_calls)
        for (const auto& c : *m.tool_calls)
            if (needs(c.function.arguments) || needs(c.function.name) || needs(c.id)) return true;
    return false;
}

void redact_message(ChatMessage& m) {
    if (needs(m.content)) redact_in_place(m.content);
    redact_opt(m.reasoning_content);
    redact_opt(m.tool_call_id);
    if (!m.tool_calls) return;
    for (auto& c : *m.tool_calls) {
        redact_arguments(c.function.arguments);
        if (needs(c.function.name)) redact_in_place(c.function.name);
        if (needs(c.id)) redact_in_place(c.id);
    }
}

void redact_tool(ToolDefinition& t) {
    if (needs(t.name)) redact_in_place(t.name);
    if (needs(t.description)) redact_in_place(t.description);
    if (t.input_schema.is_null()) return;
    const auto schema =
        t.input_schema.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (needs(schema)) platform::redact_json_texts(t.input_schema);
}

}  // namespace

bool message_holds_secret(const ChatMessage& message) {
    return platform::knows_secrets() && message_needs(message);
}

bool redact_message_texts(ChatMessage& message) {
    if (!platform::knows_secrets() || !message_needs(message)) return false;
    redact_message(message);
    return true;
}

void redact_request(ChatRequest& request) {
    if (!platform::knows_secrets()) return;
    if (needs(request.model)) redact_in_place(request.model);
    redact_opt(request.system_prompt);
    redact_opt(request.scope_prompt);
    redact_opt(request.context_prompt);
    if (request.tools)
        for (auto& t : *request.tools) redact_tool(t);
    // The history is shared with the engine: copied only when one of its messages must change.
    const auto& shared = request.messages.vector();
    for (std::size_t i = 0; i < shared.size(); ++i) {
        if (!message_needs(shared[i])) continue;
        auto& own = request.messages.own();
        for (std::size_t j = i; j < own.size(); ++j) redact_message(own[j]);
        break;
    }
}

}  // namespace zv::llm
