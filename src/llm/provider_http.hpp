// What the two network providers share around one HTTP exchange: sending with cancellation,
// turning an error status into its LlmError, and starting the reader of a streamed answer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm/chat.hpp"
#include "llm/sse.hpp"
#include "platform/http_client.hpp"

namespace zv::llm {

// Sends the request and waits for the status. A transport failure is LlmError::Http; a call
// abandoned because `cancel` was set is LlmError::Cancelled.
Result<std::unique_ptr<platform::HttpResponse>, LlmError> send_request(
    platform::HttpClient& client, platform::HttpRequest request, const CancelFlag& cancel);

// The error for a status outside 200..299: 401/403 AuthError (body as message), 429
// RateLimited without a delay, any other Api {status, body}. Reads the body (empty when that
// fails). Through `answering_proxy` (HttpClient::answering_proxy), an answer that is the proxy's
// own (proxy_answered) is ProxyAnswered: the service never saw the request, so its key is not
// blamed.
LlmError error_for_status(platform::HttpResponse& response, std::string_view provider,
                          const std::optional<std::string>& answering_proxy = std::nullopt);

// The ChatStream of a streamed answer: the body read by a reader thread and mapped.
std::unique_ptr<ChatStream> open_sse_stream(std::unique_ptr<platform::HttpResponse> response,
                                            CancelFlag cancel, std::chrono::milliseconds idle,
                                            SseMapper map);

// The most an answer read whole (not streamed) may take for `max_tokens`: a token is a few bytes
// of text, which JSON may write in six a character, with room for the envelope around it. A
// service that sends more is not believed.
std::size_t whole_answer_limit(std::uint32_t max_tokens);

// One call of a provider, with `http` holding its url, headers (secret) and body: sent with
// cancellation, an error status turned into its LlmError, then a streamed answer read through
// `map` (no more than `idle` between pieces) or a collected one handed whole to `collect`.
CreateResult exchange(platform::HttpClient& client, platform::HttpRequest http, bool stream,
                      std::chrono::milliseconds idle, CancelFlag cancel, std::string_view provider,
                      SseMapper map,
                      const std::function<CreateResult(std::string_view body)>& collect);

}  // namespace zv::llm
