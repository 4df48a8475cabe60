// The one door to a model service: every request a provider sends, whoever built it (a turn, a
// sub-agent, governance, a summary, a synthesis, the classifier), has the program's own secrets
// taken out of every text it carries; the HTTP client's own door then looks at the written body
// once more and sends nothing that still holds one.
#pragma once

#include <optional>
#include <string_view>

#include "llm/chat.hpp"

namespace zv::llm {

// Takes the program's secrets out of every text of `request`: each message's content, reasoning,
// tool calls (the strings of their arguments, their names and ids), the system, scope and context
// prompts, and the offered tools (names, descriptions, every string of their schemas). A text
// found clean before is not read again; shared messages are copied only when one changes.
void redact_request(ChatRequest& request);

// Takes the program's secrets out of one message's texts in place (as redact_request does);
// whether it held one. For a history that keeps the redacted form, so that the door never has to
// refuse what it holds.
bool redact_message_texts(ChatMessage& message);
// Whether one of a message's texts holds a secret of this program.
bool message_holds_secret(const ChatMessage& message);

}  // namespace zv::llm
